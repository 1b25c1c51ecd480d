// Binary index files of old volumes, built byte by byte for tests.
//
// The layout is written out here on its own (not taken from the code under
// test), so that a wrong offset or width in the reader shows.  A fixture is
// a map of field values plus a list of entries; bytes() lays them out in the
// chosen byte order, with both checksums taken over the file's own bytes
// unless a test overrides them.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/checksum.h"

namespace zemio::testing {

enum class ByteOrder { little, big };

inline const char *order_name(ByteOrder o) { return o == ByteOrder::little ? "little" : "big"; }

struct V6LayoutField {
  const char *name;
  size_t offset;
  size_t width;
};

inline constexpr size_t V6_FIXTURE_HEADER = 388;
inline constexpr size_t V6_FIXTURE_ENTRY = 16;

inline const V6LayoutField V6_LAYOUT[] = {
    {"magic", 0, 4},           {"version", 4, 4},          {"hdr_bytes", 8, 4},
    {"sample_bytes", 12, 4},   {"samples_per_brick", 16, 4}, {"file_count", 20, 4},
    {"max_file_size", 24, 8},  {"survey_type", 32, 4},     {"sg_il_min", 36, 4},
    {"sg_il_max", 40, 4},      {"il_increment", 44, 4},    {"sg_cl_min", 48, 4},
    {"sg_cl_max", 52, 4},      {"cl_increment", 56, 4},    {"fourth_field", 60, 4},
    {"sg_fourth_min", 64, 4},  {"sg_fourth_max", 68, 4},   {"fourth_increment", 72, 4},
    {"bins_plain", 76, 4},     {"bins_fourth", 80, 4},     {"il_min", 84, 4},
    {"il_max", 88, 4},         {"cl_min", 92, 4},          {"cl_max", 96, 4},
    {"fourth_min", 100, 4},    {"fourth_max", 104, 4},     {"trace_ns", 108, 4},
    {"trace_dt", 112, 4},      {"trace_delrt", 116, 4},    {"tile_width_120", 120, 4},
    {"hdr_checksum", 124, 4},  {"entries_checksum", 128, 4}, {"trace_count", 132, 4},
    {"data_format", 136, 4},   {"cl_tile_width_140", 140, 4}, {"vertical_dimension", 144, 4},
};

inline const V6LayoutField &v6_layout_field(const std::string &name) {
  for (const V6LayoutField &f : V6_LAYOUT)
    if (name == f.name) return f;
  throw std::invalid_argument("no such header field: " + name);
}

inline void put_number(std::string &bytes, size_t offset, size_t width, uint64_t value,
                       ByteOrder order) {
  for (size_t i = 0; i < width; ++i) {
    const size_t shift = order == ByteOrder::little ? i : width - 1 - i;
    bytes[offset + i] = static_cast<char>((value >> (8 * shift)) & 0xFF);
  }
}

inline uint64_t get_number(const std::string &bytes, size_t offset, size_t width, ByteOrder order) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    const size_t shift = order == ByteOrder::little ? i : width - 1 - i;
    value |= uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * shift);
  }
  return value;
}

struct V6FixtureEntry {
  int32_t number;
  uint32_t filenum;
  uint64_t offset;
};

inline std::string v6_entry_bytes(const V6FixtureEntry &e, ByteOrder order) {
  std::string bytes(V6_FIXTURE_ENTRY, '\0');
  put_number(bytes, 0, 4, static_cast<uint32_t>(e.number), order);
  put_number(bytes, 4, 4, e.filenum, order);
  put_number(bytes, 8, 8, e.offset, order);
  return bytes;
}

inline uint32_t csum_of(const std::string &bytes, uint32_t seed = 0) {
  return zemio_csum(seed, bytes.data(), bytes.size());
}

// Header checksum of file bytes: the checksum word counts as 0.
inline uint32_t v6_fixture_header_checksum(std::string header) {
  header.resize(V6_FIXTURE_HEADER);
  put_number(header, 124, 4, 0, ByteOrder::little);
  return csum_of(header);
}

struct V6Fixture {
  ByteOrder order = ByteOrder::little;
  std::map<std::string, uint64_t> fields;  // absent fields are 0
  std::vector<V6FixtureEntry> entries;
  std::optional<uint32_t> entries_checksum;  // else the sum over the entries
  std::optional<uint32_t> header_checksum;   // else the sum over the header

  V6Fixture &set(const std::string &name, int64_t value) {
    v6_layout_field(name);
    fields[name] = static_cast<uint64_t>(value);
    return *this;
  }

  std::string entry_bytes() const {
    std::string bytes;
    for (const V6FixtureEntry &e : entries) bytes += v6_entry_bytes(e, order);
    return bytes;
  }

  std::string header_bytes() const {
    std::string header(V6_FIXTURE_HEADER, '\0');
    for (const auto &[name, value] : fields) {
      const V6LayoutField &f = v6_layout_field(name);
      put_number(header, f.offset, f.width, value, order);
    }
    put_number(header, 128, 4, entries_checksum.value_or(csum_of(entry_bytes())), order);
    put_number(header, 124, 4, header_checksum.value_or(v6_fixture_header_checksum(header)), order);
    return header;
  }

  std::string bytes() const { return header_bytes() + entry_bytes(); }
};

// A 3D grid: inlines 100..298 step 2 and crosslines 1..50 step 1, in tiles
// 10 grid steps wide (so 5 tiles across the crosslines and 50 in all), no
// fourth field, two bins per location.
inline V6Fixture v6_3d_fixture(uint32_t version, ByteOrder order) {
  V6Fixture f;
  f.order = order;
  f.set("magic", 0xD1358008).set("version", version).set("hdr_bytes", 240);
  f.set("sample_bytes", 2).set("samples_per_brick", 32).set("file_count", 2);
  f.set("max_file_size", 0x100000FFFll).set("survey_type", 3);
  f.set("sg_il_min", 100).set("sg_il_max", 298).set("il_increment", 2);
  f.set("sg_cl_min", 1).set("sg_cl_max", 50).set("cl_increment", 1);
  f.set("fourth_field", 0).set("sg_fourth_min", 0).set("sg_fourth_max", 0);
  f.set("fourth_increment", 1).set("bins_plain", 2).set("bins_fourth", 0);
  f.set("il_min", 100).set("il_max", 296).set("cl_min", 2).set("cl_max", 49);
  f.set("fourth_min", 0).set("fourth_max", 1);
  f.set("trace_ns", 100).set("trace_dt", 4000).set("trace_delrt", -8000);
  f.set("tile_width_120", 10).set("trace_count", 0xFFFFFFF0ll);
  f.set("data_format", 0x11112222);
  if (version >= 5) f.set("cl_tile_width_140", 10);
  if (version >= 6) f.set("vertical_dimension", 1);
  return f;
}

// A 2D line: cmps 1000..1197 in tiles of 11 (18 tiles), inline grid left
// open, one bin per location.
inline V6Fixture v6_2d_fixture(uint32_t version, ByteOrder order) {
  V6Fixture f;
  f.order = order;
  f.set("magic", 0xD1358008).set("version", version).set("hdr_bytes", 240);
  f.set("sample_bytes", 4).set("samples_per_brick", 50).set("file_count", 1);
  f.set("max_file_size", 4095).set("survey_type", 2);
  f.set("sg_il_min", INT_MIN).set("sg_il_max", INT_MAX).set("il_increment", 1);
  f.set("sg_cl_min", 1000).set("sg_cl_max", 1197).set("cl_increment", 1);
  f.set("fourth_field", 0).set("fourth_increment", 1).set("bins_plain", 1);
  f.set("il_min", 0).set("il_max", 0).set("cl_min", 1000).set("cl_max", 1197);
  f.set("trace_ns", 50).set("trace_dt", 500).set("trace_delrt", 50);
  f.set("trace_count", 198).set("data_format", 0x11112222);
  // Up to version 4 the word at 120 is the line's one tile width.
  f.set("tile_width_120", version <= 4 ? 11 : 1);
  if (version >= 5) f.set("cl_tile_width_140", 11);
  if (version >= 6) f.set("vertical_dimension", 2);
  return f;
}

}  // namespace zemio::testing
