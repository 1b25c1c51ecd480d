// Reading a brick volume's files straight from disk, for tests: the SQLite
// index rows, and tiles taken apart brick by brick with the layout worked
// out here from the stored header (independently of the engine's own
// geometry code, so that a wrong size or offset in the engine shows).
#pragma once

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "modules/sample_convert.h"

namespace zemio::testing {

struct stored_tile {
  int32_t D1 = 0, D2 = 0, D4 = 0, D5 = 0;
  uint32_t filenum = 0;
  uint64_t offset = 0;
};

struct stored_sizes {
  uint64_t offset = 0;
  uint32_t filenum = 0, start = 0, nr = 0;
  std::vector<uint32_t> sizes;
  uint64_t total() const {
    uint64_t t = 0;
    for (uint32_t s : sizes) t += s;
    return t;
  }
};

struct stored_index {
  std::map<std::string, int64_t> volume;  // the volume row, by column name
  std::vector<stored_tile> tiles;
  std::vector<stored_sizes> brick_sizes;
  std::map<std::string, std::string> metadata;

  int64_t operator[](const std::string &column) const {
    const auto found = volume.find(column);
    if (found == volume.end()) throw std::runtime_error("no volume column " + column);
    return found->second;
  }
  const stored_sizes *sizes_of(const stored_tile &t) const {
    for (const stored_sizes &s : brick_sizes)
      if (s.offset == t.offset && s.filenum == t.filenum) return &s;
    return nullptr;
  }
};

inline stored_index read_index(const std::string &db_path) {
  stored_index out;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + db_path);
  }
  auto each_row = [&](const char *sql, auto &&row) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  };
  each_row("select * from volume", [&](sqlite3_stmt *st) {
    for (int c = 0; c < sqlite3_column_count(st); ++c)
      out.volume[sqlite3_column_name(st, c)] = sqlite3_column_int64(st, c);
  });
  each_row("select D1, D2, D4, D5, filenum, offset from tile_index order by filenum, offset",
           [&](sqlite3_stmt *st) {
             stored_tile t;
             t.D1 = sqlite3_column_int(st, 0);
             t.D2 = sqlite3_column_int(st, 1);
             t.D4 = sqlite3_column_int(st, 2);
             t.D5 = sqlite3_column_int(st, 3);
             t.filenum = static_cast<uint32_t>(sqlite3_column_int64(st, 4));
             t.offset = static_cast<uint64_t>(sqlite3_column_int64(st, 5));
             out.tiles.push_back(t);
           });
  each_row("select offset, filenum, start, nr, sizes from brick_sizes_index",
           [&](sqlite3_stmt *st) {
             stored_sizes s;
             s.offset = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
             s.filenum = static_cast<uint32_t>(sqlite3_column_int64(st, 1));
             s.start = static_cast<uint32_t>(sqlite3_column_int64(st, 2));
             s.nr = static_cast<uint32_t>(sqlite3_column_int64(st, 3));
             const int bytes = sqlite3_column_bytes(st, 4);
             s.sizes.resize(static_cast<size_t>(bytes) / 4);
             if (bytes) std::memcpy(s.sizes.data(), sqlite3_column_blob(st, 4), bytes);
             out.brick_sizes.push_back(std::move(s));
           });
  each_row("select key, value from metadata", [&](sqlite3_stmt *st) {
    const auto *v = static_cast<const char *>(sqlite3_column_blob(st, 1));
    out.metadata[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))] =
        std::string(v ? v : "", static_cast<size_t>(sqlite3_column_bytes(st, 1)));
  });
  sqlite3_close(db);
  return out;
}

// Byte layout of the tiles of a tile-indexed volume of version 4 or later.
struct tile_layout {
  int64_t traces = 0, hdr_bytes = 0, sample_bytes = 0, spb = 0, ns = 0, version = 0;
  int64_t extra = 0, slice = 0, hdr_brick = 0, ns_brick = 0, bricks = 0;
  uint64_t tile_bytes = 0;

  static int64_t up4(int64_t v) { return (v + 3) / 4 * 4; }

  explicit tile_layout(const stored_index &ix) {
    version = ix["version"];
    hdr_bytes = ix["hdr_bytes"];
    sample_bytes = ix["sample_bytes"];
    spb = ix["samples_per_brick"];
    ns = ix["trace_ns"];
    if (ix["optimize_gathers"])
      traces = ix["fourth_field"]
                   ? (ix["sg_fourth_max"] - ix["sg_fourth_min"]) / ix["fourth_increment"] + 1
                   : ix["max_bin_count"];
    else
      traces = ix["il_tile_width"] * ix["cl_tile_width"];
    extra = (traces + 7) / 8 + 4;
    slice = sample_bytes == 4 ? spb * 4 : spb * sample_bytes + 8;
    hdr_brick = hdr_bytes ? up4(traces * hdr_bytes + extra) : 0;
    ns_brick = up4(traces * slice + extra);
    bricks = (ns + spb - 1) / spb;
    tile_bytes = static_cast<uint64_t>(bricks * ns_brick + hdr_brick);
  }

  // Offsets of brick k (the header brick is -1) inside the tile.
  int64_t brick_offset(int64_t k) const { return k < 0 ? 0 : hdr_brick + k * ns_brick; }
  int64_t brick_length(int64_t k) const { return k < 0 ? hdr_brick : ns_brick; }
  int64_t first_brick() const { return hdr_brick ? -1 : 0; }

  bool bit(const unsigned char *tile, int64_t k, int64_t i) const {
    const unsigned char *map = tile + brick_offset(k) + brick_length(k) - extra;
    return (map[i / 8] >> (i % 8)) & 1;
  }
  uint32_t stored_checksum(const unsigned char *tile, int64_t k) const {
    uint32_t v;
    std::memcpy(&v, tile + brick_offset(k) + brick_length(k) - 4, 4);
    return v;
  }
  uint32_t computed_checksum(const unsigned char *tile, int64_t k) const {
    return zemio_csum(0, tile + brick_offset(k), static_cast<size_t>(brick_length(k) - 4));
  }
  // The stored header of the trace at inside offset i.
  const unsigned char *header(const unsigned char *tile, int64_t i) const {
    return tile + i * hdr_bytes;
  }
  // The samples of the trace at inside offset i, decoded to floats.
  std::vector<float> samples(const unsigned char *tile, int64_t i) const {
    std::vector<float> out(static_cast<size_t>(ns));
    for (int64_t k = 0; k < bricks; ++k) {
      const int64_t n = std::min(spb, ns - k * spb);
      convert_samples(static_cast<int>(version), tile + brick_offset(k) + i * slice,
                      out.data() + k * spb, static_cast<int>(n), static_cast<int>(spb),
                      static_cast<int>(sample_bytes), 4);
    }
    return out;
  }
  // Largest decoding error allowed for samples spanning [lo, hi].
  double tolerance(double lo, double hi) const {
    if (sample_bytes == 4) return 0;
    return (hi - lo) / (sample_bytes == 2 ? 65530.0 : 253.0) * 0.51 + 1e-6 * std::fabs(hi);
  }
};

inline std::string read_bytes(const std::string &path, uint64_t offset, uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(length, '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  if (static_cast<uint64_t>(in.gcount()) != length)
    throw std::runtime_error("short read of " + path);
  return out;
}

// Whether bytes [offset, offset + length) of a tile still hold the quiet-NaN
// words a new tile is filled with.  The words are aligned to the tile's
// start, which slices of 1- and 2-byte samples need not be.
inline bool is_nan_fill(const unsigned char *tile, int64_t offset, int64_t length) {
  const uint32_t word = 0x7FC00000u;
  unsigned char pattern[4];
  std::memcpy(pattern, &word, 4);
  for (int64_t i = offset; i < offset + length; ++i)
    if (tile[i] != pattern[i % 4]) return false;
  return true;
}

}  // namespace zemio::testing
