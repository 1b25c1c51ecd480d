// The byte layout of a SEG-Y file, shared by the stream reader and writer.
//
//   offset   size    what
//   0        3200    textual header: 40 card images of 80 characters, EBCDIC
//                    (or ASCII), each card starting "C 1 ", "C 2 ", ...
//   3200     400     binary header: 2- and 4-byte integers, big-endian by
//                    the standard; a file written little-endian shows it in
//                    its sample format code (bytes 3225-3226)
//   3600     3200*k  k extended textual headers, k from bytes 3505-3506
//                    (-1: as many as come before a "((SEG: EndText))" card)
//   then     traces  a 240-byte trace header and `samples` samples of the
//                    format code's size, the same length for every trace
//
// The trace header is the SU trace header in the file's byte order: the same
// fields at the same offsets (SEG-Y numbers bytes from 1, SU from 0, so
// SEG-Y's inline at 189 is SU's byte 188).  Converting between the two swaps
// each field on its own with `segy_trace_defn`, so every header word keeps
// its value.
//
// Binary header fields are read and written with segyio's segy_get_bfield /
// segy_set_bfield, which take big-endian bytes; a little-endian header is
// swapped into a big-endian copy first.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "base/byteorder.h"
#include "base/error.h"

namespace zemio {

inline constexpr size_t SEGY_TEXT_BYTES = 3200;
inline constexpr size_t SEGY_CARD_BYTES = 80;
inline constexpr size_t SEGY_CARDS = SEGY_TEXT_BYTES / SEGY_CARD_BYTES;
inline constexpr size_t SEGY_BINARY_BYTES = 400;
inline constexpr size_t SEGY_TRACE_HEADER_BYTES = 240;
// Offset of the first byte after the textual and binary headers.
inline constexpr size_t SEGY_FILE_HEADER_BYTES = SEGY_TEXT_BYTES + SEGY_BINARY_BYTES;

enum class segy_byte_order { big, little };

inline constexpr segy_byte_order SEGY_HOST_ORDER =
    std::endian::native == std::endian::big ? segy_byte_order::big : segy_byte_order::little;

// An integer with its bytes in the other order.
template <typename T>
inline T byte_swapped(T v) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  const U u = static_cast<U>(v);
  if constexpr (sizeof(T) == 1) return v;
  else if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(u));
  else if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(u));
  else return static_cast<T>(__builtin_bswap64(u));
}

// Unaligned loads and stores of integers kept in a given byte order.
template <typename T>
inline T segy_load(const unsigned char *p, segy_byte_order order) {
  const T v = load<T>(p);
  return order == SEGY_HOST_ORDER ? v : byte_swapped(v);
}
template <typename T>
inline void segy_store(unsigned char *p, T v, segy_byte_order order) {
  store<T>(p, order == SEGY_HOST_ORDER ? v : byte_swapped(v));
}

// Sample format codes.
inline constexpr int SEGY_FORMAT_IBM = 1;
inline constexpr int SEGY_FORMAT_INT32 = 2;
inline constexpr int SEGY_FORMAT_INT16 = 3;
inline constexpr int SEGY_FORMAT_IEEE = 5;
inline constexpr int SEGY_FORMAT_INT8 = 8;

struct segy_sample_format {
  int code;
  int bytes;         // per sample
  const char *name;  // for messages
  bool readable;     // this program converts it
};

// The format a code stands for, or null for a code no revision defines.
const segy_sample_format *segy_find_format(int code);

// The trace header's fields, one row each, in SEG-Y's widths (2- and 4-byte
// integers; SU byte offsets).  Up to byte 199 and from 204 to 209 it agrees
// with `su_defn`; it differs where SEG-Y has two 2-byte words at 200-203
// (shot-point scalar, trace value unit) and where `su_defn` leaves bytes
// 210-239 alone though SEG-Y defines fields there.  Swapping with this table
// is what makes a header read from a SEG-Y file equal, word for word, what
// segyio reports for it.
extern const defn segy_trace_defn[];

// Copies a trace header from `in` to `out`, every field of segy_trace_defn
// swapped: what zemio_swab_structure does in place, as one pass of byte
// moves, for the once-per-trace path.
void segy_swap_trace_header(const unsigned char *in, unsigned char *out);

// Binary header field positions (SEG-Y's 1-based byte numbers, as segyio's
// SEGY_BIN_* names).
inline constexpr int SEGY_BIN_FIELD_INTERVAL = 3217;
inline constexpr int SEGY_BIN_FIELD_SAMPLES = 3221;
inline constexpr int SEGY_BIN_FIELD_FORMAT = 3225;
inline constexpr int SEGY_BIN_FIELD_REVISION = 3501;
inline constexpr int SEGY_BIN_FIELD_FIXED_LENGTH = 3503;
inline constexpr int SEGY_BIN_FIELD_EXTENDED_HEADERS = 3505;
// Revision 2: additional 240-byte headers behind every trace header.
inline constexpr int SEGY_BIN_FIELD_ADDITIONAL_HEADERS = 3507;

// What a reader needs from the binary header.
struct segy_binary_header {
  segy_byte_order order = segy_byte_order::big;
  int format = 0;                    // sample format code
  // Per trace; 0 when the header gives none.  64 bits: revision 2's
  // extended count is an unsigned 4-byte field.
  int64_t samples = 0;
  int interval = 0;                  // sample interval; 0 when none
  int revision = 0;                  // major revision byte, then minor (0x0100 is 1.0)
  int fixed_length = 0;              // the fixed-length-trace flag
  int extended_textual_headers = 0;  // count, or -1 for "until EndText"
  int additional_trace_headers = 0;  // revision 2 and later only; else 0
};

// Decodes the 400 bytes of a binary header.  The byte order is the one in
// which the sample format code is a code some revision defines (a code read
// in the wrong order is the code times 256, which none is).  Null with
// `error` set when neither order gives one.
std::optional<segy_binary_header> segy_decode_binary_header(const unsigned char *bytes,
                                                            ErrorSlot &error);

// Swaps the binary header's fields in place, big- to little-endian or back.
void segy_swap_binary_header(unsigned char *bytes);

}  // namespace zemio
