// Byte layout of the binary index file of old volumes (index versions 1 to
// 6), shared by its reader and its writer.
//
// The file is a 388-byte header followed by 16-byte entries, one per tile,
// up to the end of the file.  Every number is in the byte order of the
// machine that wrote the volume; the magic number tells which.
//
// Header:
//   offset size  field
//        0    4  magic 0xD1358008 (0x088035D1 when read in the other order)
//        4    4  version, 1..6
//        8    4  hdr_bytes
//       12    4  sample_bytes
//       16    4  samples_per_brick
//       20    4  file_count
//       24    8  max_file_size (MB)
//       32    4  survey_type (2 or 3)
//       36    4  sg_il_min        40  sg_il_max        44  il_increment
//       48    4  sg_cl_min        52  sg_cl_max        56  cl_increment
//       60    4  fourth_field (0 = none)
//       64    4  sg_fourth_min    68  sg_fourth_max    72  fourth_increment
//       76    4  max_bin_count of a volume without a fourth field, else 0
//       80    4  max_bin_count of a volume with a fourth field, else 0
//       84    4  il_min   88 il_max   92 cl_min   96 cl_max
//      100    4  fourth_min      104  fourth_max
//      108    4  trace_ns        112  trace_dt        116  trace_delrt
//      120    4  il_tile_width; up to version 4 the one width of both dimensions
//      124    4  header checksum
//      128    4  entries checksum
//      132    4  trace_count, low 32 bits
//      136    4  data_format (0 stands for SU bricks, 0x11112222)
//      140    4  cl_tile_width
//      144    4  vertical_dimension (0 in files before version 6)
//      148  240  reserved, zero
// There are no separate anchors (they are the subgrid minima), and no
// second_field, brick_indexed, compression, optimize_gathers or dct_target:
// those stay 0 in memory, and a second_field of 0 marks an old volume whose
// second dimension the geometry settles (cmp in 2D, cl in 3D).
//
// Entry:
//   offset size  field
//        0    4  tile number (i32, see v6_tile_number)
//        4    4  filenum
//        8    8  offset of the tile in that data file
//
// Checksums.  Both are zemio_csum sums seeded with 0, taken over the bytes
// as they lie in the file: the header with its checksum word counted as 0,
// and the entries chained in file order.  A file from a machine of the other
// byte order is therefore verified against the very bytes its writer summed
// (summing the swapped copy would give a different value, and such files
// would never open), and entries appended here to such a file are summed in
// the file's order too, so that the file stays valid on either kind of
// machine.  For a file in this machine's order this is the same as summing
// the numbers in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/byteorder.h"
#include "index/tile_index.h"

namespace zemio {

inline constexpr size_t V6_HEADER_BYTES = 388;
inline constexpr size_t V6_ENTRY_BYTES = 16;
inline constexpr uint32_t V6_MAGIC = 0xD1358008u;
inline constexpr uint32_t V6_MAGIC_SWAPPED = 0x088035D1u;
inline constexpr uint32_t V6_LAST_VERSION = 6;
// Code of SU brick volumes, which files of the first versions store as 0.
inline constexpr uint32_t V6_SU_BRICK_DATA_FORMAT = 0x11112222u;
// What a file begins with when the name led to a SQLite database instead.
inline constexpr unsigned char SQLITE_FILE_START[4] = {'S', 'Q', 'L', 'i'};

// One field of an on-disk layout.
struct v6_field {
  const char *name;
  uint16_t offset;
  uint16_t width;  // bytes: 4 or 8
};

namespace v6 {
inline constexpr v6_field magic{"magic", 0, 4};
inline constexpr v6_field version{"version", 4, 4};
inline constexpr v6_field hdr_bytes{"hdr_bytes", 8, 4};
inline constexpr v6_field sample_bytes{"sample_bytes", 12, 4};
inline constexpr v6_field samples_per_brick{"samples_per_brick", 16, 4};
inline constexpr v6_field file_count{"file_count", 20, 4};
inline constexpr v6_field max_file_size{"max_file_size", 24, 8};
inline constexpr v6_field survey_type{"survey_type", 32, 4};
inline constexpr v6_field sg_il_min{"sg_il_min", 36, 4};
inline constexpr v6_field sg_il_max{"sg_il_max", 40, 4};
inline constexpr v6_field il_increment{"il_increment", 44, 4};
inline constexpr v6_field sg_cl_min{"sg_cl_min", 48, 4};
inline constexpr v6_field sg_cl_max{"sg_cl_max", 52, 4};
inline constexpr v6_field cl_increment{"cl_increment", 56, 4};
inline constexpr v6_field fourth_field{"fourth_field", 60, 4};
inline constexpr v6_field sg_fourth_min{"sg_fourth_min", 64, 4};
inline constexpr v6_field sg_fourth_max{"sg_fourth_max", 68, 4};
inline constexpr v6_field fourth_increment{"fourth_increment", 72, 4};
inline constexpr v6_field bin_count_plain{"max_bin_count (no fourth field)", 76, 4};
inline constexpr v6_field bin_count_fourth{"max_bin_count (fourth field)", 80, 4};
inline constexpr v6_field il_min{"il_min", 84, 4};
inline constexpr v6_field il_max{"il_max", 88, 4};
inline constexpr v6_field cl_min{"cl_min", 92, 4};
inline constexpr v6_field cl_max{"cl_max", 96, 4};
inline constexpr v6_field fourth_min{"fourth_min", 100, 4};
inline constexpr v6_field fourth_max{"fourth_max", 104, 4};
inline constexpr v6_field trace_ns{"trace_ns", 108, 4};
inline constexpr v6_field trace_dt{"trace_dt", 112, 4};
inline constexpr v6_field trace_delrt{"trace_delrt", 116, 4};
inline constexpr v6_field il_tile_width{"il_tile_width", 120, 4};
inline constexpr v6_field hdr_checksum{"hdr_checksum", 124, 4};
inline constexpr v6_field entries_checksum{"entries_checksum", 128, 4};
inline constexpr v6_field trace_count{"trace_count", 132, 4};
inline constexpr v6_field data_format{"data_format", 136, 4};
inline constexpr v6_field cl_tile_width{"cl_tile_width", 140, 4};
inline constexpr v6_field vertical_dimension{"vertical_dimension", 144, 4};

inline constexpr v6_field tile_number{"tile number", 0, 4};
inline constexpr v6_field filenum{"filenum", 4, 4};
inline constexpr v6_field offset{"offset", 8, 8};
}  // namespace v6

// Every numeric field of the header, in file order; the reserved bytes
// behind them are never swapped.
inline constexpr v6_field V6_HEADER_FIELDS[] = {
    v6::magic,         v6::version,        v6::hdr_bytes,        v6::sample_bytes,
    v6::samples_per_brick, v6::file_count, v6::max_file_size,    v6::survey_type,
    v6::sg_il_min,     v6::sg_il_max,      v6::il_increment,     v6::sg_cl_min,
    v6::sg_cl_max,     v6::cl_increment,   v6::fourth_field,     v6::sg_fourth_min,
    v6::sg_fourth_max, v6::fourth_increment, v6::bin_count_plain, v6::bin_count_fourth,
    v6::il_min,        v6::il_max,         v6::cl_min,           v6::cl_max,
    v6::fourth_min,    v6::fourth_max,     v6::trace_ns,         v6::trace_dt,
    v6::trace_delrt,   v6::il_tile_width,  v6::hdr_checksum,     v6::entries_checksum,
    v6::trace_count,   v6::data_format,    v6::cl_tile_width,    v6::vertical_dimension,
};
inline constexpr v6_field V6_ENTRY_FIELDS[] = {v6::tile_number, v6::filenum, v6::offset};

// Swap tables derived from the field lists (ended by a row of type 0).
extern const defn *const idx_hdr_defn;
extern const defn *const idx_item_defn;

using v6_header_bytes = std::array<unsigned char, V6_HEADER_BYTES>;
using v6_entry_bytes = std::array<unsigned char, V6_ENTRY_BYTES>;

// The magic word as this machine reads it.
uint32_t v6_magic_of(const v6_header_bytes &file_bytes);

// Header checksum of a header as it lies in the file, its checksum word
// counted as 0.
uint32_t v6_header_checksum(const v6_header_bytes &file_bytes);

// The stored header checksum of file bytes, as a number.
uint32_t v6_stored_header_checksum(const v6_header_bytes &file_bytes, bool swapped);

// Maps a header (file bytes; `swapped` when written in the other byte
// order) onto the volume header, with what older versions imply:
//   - anchors are the subgrid minima;
//   - max_bin_count comes from the word matching fourth_field;
//   - data_format 0 is SU bricks; trace_count is the 32-bit word;
//   - versions 1-4: the word at 120 is the one tile width of both
//     dimensions (a 2D volume's inline width is 1);
//   - versions 1-5: the vertical dimension follows trace_dt (below 1000:
//     depth, else time) unless trace_dt is 0.
// The remaining version rules (no bitmaps before 3, 4096-byte brick padding
// before 4, bitmaps sized from the squared crossline width in 3 and 4, the
// 16-bit sample coding of 1) follow from `version` in the geometry and the
// sample conversion.
idx_hdr v6_decode_header(const v6_header_bytes &file_bytes, bool swapped);

// File bytes of a volume header, checksum included (see the top of this
// file); the reverse of v6_decode_header for every field the file holds.
v6_header_bytes v6_encode_header(const idx_hdr &hdr, bool swapped);

// Tiles across the grid, from brick_precalculate: tiles2d across the second
// dimension, tiles3d across the 2D/3D grid, tiles4d with the bins.
struct v6_tile_counts {
  int32_t tiles2d = 0;
  int32_t tiles3d = 0;
  int32_t tiles4d = 0;
  bool usable() const { return tiles2d > 0 && tiles3d > 0 && tiles4d > 0; }
};

// Tile number of a key:
//   n = ((D4 - sg_fourth_min) / fourth_increment) * tiles3d + tiles4d * D5
//     + ((D2 - sg_cl_min) / cl_increment) / cl_tile_width
//     + (((D1 - sg_il_min) / il_increment) / il_tile_width) * tiles2d
// (the last term only in 3D), wrapping in 32 bits as stored files do.
// Requires usable counts and non-zero increments and widths.
int32_t v6_tile_number(const idx_hdr &hdr, const v6_tile_counts &counts, const tile_t &key);

// The key of a tile number (location fields left 0).  D4 is taken from the
// number modulo tiles4d, so that a bin number D5 above 0 does not shift it.
// Requires usable counts.
tile_t v6_tile_key(const idx_hdr &hdr, const v6_tile_counts &counts, int32_t number);

// Entry file bytes of a tile, and back.
v6_entry_bytes v6_encode_entry(int32_t number, uint32_t filenum, uint64_t offset, bool swapped);
struct v6_entry {
  int32_t number = 0;
  uint32_t filenum = 0;
  uint64_t offset = 0;
};
v6_entry v6_decode_entry(const unsigned char *file_bytes, bool swapped);

}  // namespace zemio
