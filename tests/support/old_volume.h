// Old volumes made from new ones, for tests: a volume written by this
// zemio turned into the one an old zemio would have left, indexed by a
// binary index file in either byte order.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "base/checksum.h"
#include "modules/su_header.h"
#include "test_support.h"
#include "v6_fixture.h"

namespace zemio::testing {

inline constexpr ByteOrder HOST_ORDER =
    std::endian::native == std::endian::little ? ByteOrder::little : ByteOrder::big;

// Rows of a query on a SQLite file, each a map from column name to value.
inline std::vector<std::map<std::string, int64_t>> sql_rows(const std::string &path,
                                                     const std::string &query) {
  std::vector<std::map<std::string, int64_t>> rows;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::map<std::string, int64_t> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c)
        row[sqlite3_column_name(stmt, c)] = sqlite3_column_int64(stmt, c);
      rows.push_back(row);
    }
  } else {
    ADD_FAILURE() << query << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Turns an uncompressed 3D volume written by this zemio (whose tiles are
// laid out as those of versions 5 and 6, and of version 4 when the tiles are
// square) into the volume an old zemio on a
// machine of byte order `order` would have left: its header and tiles in a
// binary index file, every number in its data files in that order, and no
// SQLite index.  Samples must be 32-bit.
inline void make_old_volume(const std::string &vol, uint32_t version, ByteOrder order) {
  const std::string sqlite_index = vol + "/3D-3dvolume.single.idx";
  const auto volume_rows = sql_rows(sqlite_index, "SELECT * FROM volume");
  ASSERT_EQ(volume_rows.size(), 1u);
  const std::map<std::string, int64_t> &h = volume_rows[0];
  ASSERT_EQ(h.at("sample_bytes"), 4);
  ASSERT_EQ(h.at("compression"), 0);
  ASSERT_EQ(h.at("fourth_field"), 0);

  V6Fixture f;
  f.order = order;
  for (const char *name :
       {"hdr_bytes", "sample_bytes", "samples_per_brick", "file_count", "max_file_size",
        "survey_type", "sg_il_min", "sg_il_max", "il_increment", "sg_cl_min", "sg_cl_max",
        "cl_increment", "fourth_field", "sg_fourth_min", "sg_fourth_max", "fourth_increment",
        "il_min", "il_max", "cl_min", "cl_max", "fourth_min", "fourth_max", "trace_ns",
        "trace_dt", "trace_delrt", "trace_count", "data_format", "vertical_dimension"})
    f.set(name, h.at(name));
  f.set("magic", 0xD1358008).set("version", version).set("bins_plain", h.at("max_bin_count"));
  f.set("tile_width_120", h.at("il_tile_width")).set("cl_tile_width_140", h.at("cl_tile_width"));

  // Tile numbers, from the grid.
  const int64_t ilw = h.at("il_tile_width"), clw = h.at("cl_tile_width");
  const int64_t t2 = (clw + (h.at("sg_cl_max") - h.at("sg_cl_min")) / h.at("cl_increment")) / clw;
  const int64_t t3 =
      t2 * ((ilw + (h.at("sg_il_max") - h.at("sg_il_min")) / h.at("il_increment")) / ilw);
  const int64_t t4 = t3 * h.at("max_bin_count");
  const auto tiles = sql_rows(sqlite_index, "SELECT D1, D2, D4, D5, filenum, offset FROM tile_index");
  ASSERT_FALSE(tiles.empty());
  for (const auto &t : tiles) {
    const int64_t n = t.at("D4") * t3 + t4 * t.at("D5") +
                      (t.at("D2") - h.at("sg_cl_min")) / h.at("cl_increment") / clw +
                      (t.at("D1") - h.at("sg_il_min")) / h.at("il_increment") / ilw * t2;
    f.entries.push_back({static_cast<int32_t>(n), static_cast<uint32_t>(t.at("filenum")),
                         static_cast<uint64_t>(t.at("offset"))});
  }

  if (order != HOST_ORDER) {
    // Tile layout: a header brick, then the sample bricks; each brick ends
    // in the present-trace bitmap and a checksum over everything before it.
    const int64_t traces = ilw * clw;
    const int64_t extra = (traces + 7) / 8 + 4;
    const int64_t spb = h.at("samples_per_brick");
    const auto round4 = [](int64_t v) { return (v + 3) / 4 * 4; };
    const int64_t hdr_brick = round4(traces * h.at("hdr_bytes") + extra);
    const int64_t ns_brick = round4(traces * spb * 4 + extra);
    const int64_t bricks = (h.at("trace_ns") + spb - 1) / spb;
    for (const auto &t : tiles) {
      const std::string data = vol + "/3dvolume." + std::to_string(t.at("filenum"));
      std::string bytes = read_file(data);
      auto swap_brick = [&](int64_t start, int64_t length, int64_t slot_bytes, bool header) {
        unsigned char *brick = reinterpret_cast<unsigned char *>(bytes.data()) + start;
        const unsigned char *bitmap = brick + length - extra;
        for (int64_t i = 0; i < traces; ++i) {
          if (!((bitmap[i / 8] >> (i % 8)) & 1)) continue;
          unsigned char *slot = brick + i * slot_bytes;
          if (header)
            zemio_swab_structure(slot, su_defn);
          else
            swab4(slot, static_cast<size_t>(spb));
        }
        uint32_t sum = zemio_csum(0, brick, static_cast<size_t>(length - 4));
        swab4(&sum, 1);
        std::memcpy(brick + length - 4, &sum, 4);
      };
      const int64_t tile = t.at("offset");
      swap_brick(tile, hdr_brick, h.at("hdr_bytes"), true);
      for (int64_t k = 0; k < bricks; ++k)
        swap_brick(tile + hdr_brick + k * ns_brick, ns_brick, spb * 4, false);
      write_file(data, bytes);
    }
  }
  write_file(vol + "/3dvolume.idx", f.bytes());
  std::filesystem::remove(sqlite_index);
}

}  // namespace zemio::testing
