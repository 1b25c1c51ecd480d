// libFuzzer target: reads of small volumes whose tiles and brick sizes were
// damaged the way disks and broken tools damage them.
//
// Two sound volumes are written once through the core (12 x 11 traces of
// 50 samples in tiles of 5 x 4; one stored plainly, one with zlib).  Each
// input restores them, then applies its edits:
//   byte 0, bit 0     which volume (1: zlib)
//   then 8 bytes per edit, at most 8 edits:
//     kind    0 flip: XOR one byte of the data file with `value`
//             1 zero `value` bytes of the data file from `at`
//             2 cut the data file at `at`
//             3 store `at` as the size of brick `value` >> 8 of the brick
//               sizes row `value` & 0xff (rows of the zlib volume only)
//             4 point the tile row `value` at offset `at` of the data file
//     at      4 bytes (modulo the data file's length where it is a place)
//     value   3 bytes
// and reads every trace back under the default (checking) policy.  The
// read must end with the traces or with an error, never a crash, a leak or
// an exit.  After a single edit, a read without an error must return every
// trace exactly as written: one changed byte is always seen by a brick's
// checksum, and zeros, cut files and wrong rows by the checks of what is
// loaded.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "brick/builtin_modules.h"
#include "library_volume.h"

namespace {

using namespace zemio;
using namespace zemio::testing;

const char *const DATA = "/3dvolume.0";
const char *const INDEX = "/3D-3dvolume.single.idx";

small_grid grid_of(bool zlib) {
  small_grid g;
  g.il0 = 1, g.il1 = 12, g.cl0 = 10, g.cl1 = 30, g.cl_step = 2, g.ns = 50;
  g.tile = {5, 4};
  g.compression = zlib ? 1 : 0;
  return g;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spill(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) __builtin_trap();
}

struct pristine {
  std::string dir;
  std::string data, index;
};

// The sound volumes, written once; kept for the whole run.
const pristine &sound(bool zlib) {
  static pristine *made[2] = {nullptr, nullptr};
  pristine *&p = made[zlib ? 1 : 0];
  if (!p) {
    static const bool registered = [] {
      register_builtin_modules();
      return true;
    }();
    (void)registered;
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/zemio-damaged-tile-fuzz-XXXXXX";
    if (!mkdtemp(dir.data())) __builtin_trap();
    p = new pristine{dir + "/vol", "", ""};
    const write_result w = write_small_volume(p->dir, grid_of(zlib));
    if (w.error) __builtin_trap();
    p->data = slurp(p->dir + DATA);
    p->index = slurp(p->dir + INDEX);
    if (check_whole_grid(grid_of(zlib), read_small_volume(p->dir, "il:1-12+cl:10-30")) != "")
      __builtin_trap();
  }
  return *p;
}

void run_sql(const std::string &index, const std::string &sql, const void *blob = nullptr,
             int blob_bytes = 0) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(index.c_str(), &db) != SQLITE_OK) __builtin_trap();
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    if (blob) sqlite3_bind_blob(st, 1, blob, blob_bytes, SQLITE_TRANSIENT);
    (void)sqlite3_step(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Brick `brick` of the sizes row number `row` gets `size`.
void set_brick_size(const std::string &index, uint32_t row, uint32_t brick, uint32_t size) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(index.c_str(), &db) != SQLITE_OK) __builtin_trap();
  sqlite3_stmt *st = nullptr;
  std::vector<uint32_t> sizes;
  int64_t rowid = -1;
  const std::string pick = "SELECT rowid, sizes FROM brick_sizes_index ORDER BY rowid LIMIT 1 "
                           "OFFSET " + std::to_string(row);
  if (sqlite3_prepare_v2(db, pick.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    rowid = sqlite3_column_int64(st, 0);
    sizes.resize(static_cast<size_t>(sqlite3_column_bytes(st, 1)) / 4);
    if (!sizes.empty()) std::memcpy(sizes.data(), sqlite3_column_blob(st, 1), sizes.size() * 4);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (rowid < 0 || sizes.empty()) return;
  sizes[brick % sizes.size()] = size;
  run_sql(index, "UPDATE brick_sizes_index SET sizes = ?1 WHERE rowid = " + std::to_string(rowid),
          sizes.data(), static_cast<int>(sizes.size() * 4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size == 0) return 0;
  const bool zlib = input[0] & 1;
  const pristine &p = sound(zlib);
  std::string data = p.data;
  spill(p.dir + INDEX, p.index);

  size_t edits = 0;
  for (size_t at = 1; at + 8 <= size && edits < 8; at += 8, ++edits) {
    const uint8_t kind = input[at] % 5;
    uint32_t where;
    std::memcpy(&where, input + at + 1, 4);
    const uint32_t value = input[at + 5] | input[at + 6] << 8 | input[at + 7] << 16;
    const size_t place = data.empty() ? 0 : where % data.size();
    switch (kind) {
      case 0:
        if (!data.empty()) data[place] = static_cast<char>(data[place] ^ (value ? value : 1));
        break;
      case 1:
        std::memset(data.data() + place, 0, std::min<size_t>(value, data.size() - place));
        break;
      case 2:
        data.resize(place);
        break;
      case 3:
        // The size is `where`; the row and brick come from `value`.
        set_brick_size(p.dir + INDEX, value & 0xff, value >> 8, where);
        break;
      case 4:
        run_sql(p.dir + INDEX,
                "UPDATE tile_index SET offset = " + std::to_string(where % (p.data.size() + 1)) +
                    " WHERE rowid = " + std::to_string(value % 16 + 1));
        break;
    }
  }
  spill(p.dir + DATA, data);

  const read_result r = read_small_volume(p.dir, "il:1-12+cl:10-30");
  if (r.error && r.stage.empty()) __builtin_trap();
  if (!r.error && edits == 1) {
    // One edit that the read did not refuse changed nothing that is read.
    if (check_whole_grid(grid_of(zlib), r) != "") __builtin_trap();
  }
  for (const read_trace_result &t : r.traces)
    if (t.il < 1 || t.il > 12 || t.cl < 10 || t.cl > 30) __builtin_trap();
  return 0;
}
