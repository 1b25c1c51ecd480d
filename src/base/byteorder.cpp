/*
 * Reverses the bytes of 2-, 4- and 8-byte values in place, either as plain runs or field by field
 * as a table directs. The structure swapper walks the rows, finds each field by its offset and
 * hands it to the run swapper of matching width with a count of one.
 */
#include "base/byteorder.h"

#include "base/runtime.h"

namespace zemio {

void swab2(void *data, size_t n) {
  auto *p = static_cast<uint16_t *>(data);
  // Going through load and store, which copy bytes, lets the data start at an unaligned address.
  for (size_t i = 0; i < n; ++i) store<uint16_t>(p + i, __builtin_bswap16(load<uint16_t>(p + i)));
}

void swab4(void *data, size_t n) {
  auto *p = static_cast<uint32_t *>(data);
  for (size_t i = 0; i < n; ++i) store<uint32_t>(p + i, __builtin_bswap32(load<uint32_t>(p + i)));
}

void swab8(void *data, size_t n) {
  auto *p = static_cast<uint64_t *>(data);
  for (size_t i = 0; i < n; ++i) store<uint64_t>(p + i, __builtin_bswap64(load<uint64_t>(p + i)));
}

int zemio_swab_structure(void *structure, const defn *table) {
  auto *base = static_cast<unsigned char *>(structure);
  for (const defn *row = table; row->type != 0; ++row) {
    unsigned char *field = base + row->offset;
    switch (row->type) {
      case 'S':
      case 's':
        // Here the row's count is ignored: one 2-byte value is swapped whatever it says.
        swab2(field, 1);
        break;
      case 'I':
      case 'i':
        switch (row->count) {
          case 1: break;
          case 2: swab2(field, 1); break;
          case 4: swab4(field, 1); break;
          case 8: swab8(field, 1); break;
          case 3: programmer_abort("don't know how to swab 3-byte int?\n");
          default: programmer_abort("invalid count=%d\n", row->count);
        }
        break;
      case 'C':
      case 'c':
        break;
      default:
        programmer_abort("Programmer error: unsupported data type\n");
    }
  }
  return 0;
}

}  // namespace zemio
