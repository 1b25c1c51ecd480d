/*
 * Converts between the bytes of an old binary index and the volume header, tile keys and entries
 * held in memory. Nothing here opens files, keeps state or reports errors: callers pass bytes in
 * and get values or bytes back. Decoding copies the file bytes, swaps the whole copy if the file
 * has the other byte order, then picks out fields by offset; encoding fills a zeroed buffer in
 * machine order and swaps it last. Checksums are taken over bytes in file order, so they come
 * before the swap when reading and after it when writing.
 */
#include "index/index_v6_format.h"

#include <algorithm>

#include "base/checksum.h"

namespace zemio {

namespace {

template <size_t N>
constexpr std::array<defn, N + 1> swap_table(const v6_field (&fields)[N]) {
  // One row more than there are fields: the last row has type 0, which is how the table's end is
  // recognised, since only a bare pointer to it is handed out.
  std::array<defn, N + 1> table{};
  for (size_t i = 0; i < N; ++i) table[i] = defn{'I', fields[i].width, fields[i].offset};
  table[N] = defn{0, 0, 0};
  return table;
}

constexpr auto HEADER_SWAP = swap_table(V6_HEADER_FIELDS);
constexpr auto ENTRY_SWAP = swap_table(V6_ENTRY_FIELDS);

// Fields are read from and written to a copy in this machine's order; the
// swap between that and the file's order happens once, on the whole copy.
uint32_t u32(const unsigned char *host, const v6_field &f) { return load<uint32_t>(host + f.offset); }
int32_t i32(const unsigned char *host, const v6_field &f) { return load<int32_t>(host + f.offset); }
uint64_t u64(const unsigned char *host, const v6_field &f) { return load<uint64_t>(host + f.offset); }

// The type of the value picks the overload and so the number of bytes stored; the width in the
// field is not consulted. The 8-byte fields max_file_size and offset must therefore be passed as
// uint64_t.
void put(unsigned char *host, const v6_field &f, uint32_t v) { store<uint32_t>(host + f.offset, v); }
void put(unsigned char *host, const v6_field &f, int32_t v) { store<int32_t>(host + f.offset, v); }
void put(unsigned char *host, const v6_field &f, uint64_t v) { store<uint64_t>(host + f.offset, v); }

bool is_2d(const idx_hdr &hdr) { return hdr.survey_type == 2; }

// Step of the fourth-dimension term.  Without a fourth field that term
// counts bins, one apart; a file that stores 0 there means the same.
int32_t fourth_step(const idx_hdr &hdr) {
  // With a fourth field set, a stored 0 is returned unchanged, and v6_tile_number would divide by
  // it.
  if (hdr.fourth_field == 0 && hdr.fourth_increment == 0) return 1;
  return hdr.fourth_increment;
}

// Wrapping 32-bit arithmetic, as the stored numbers were made with.
uint32_t u(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

}  // namespace

const defn *const idx_hdr_defn = HEADER_SWAP.data();
const defn *const idx_item_defn = ENTRY_SWAP.data();

// Left unswapped because the byte order is not known yet: comparing the result with V6_MAGIC and
// V6_MAGIC_SWAPPED is what settles `swapped` for the other functions.
uint32_t v6_magic_of(const v6_header_bytes &file_bytes) {
  return load<uint32_t>(file_bytes.data() + v6::magic.offset);
}

uint32_t v6_header_checksum(const v6_header_bytes &file_bytes) {
  // Works on a copy so that the caller's bytes keep their stored checksum for the comparison.
  v6_header_bytes summed = file_bytes;
  store<uint32_t>(summed.data() + v6::hdr_checksum.offset, 0);
  return zemio_csum(0, summed.data(), summed.size());
}

uint32_t v6_stored_header_checksum(const v6_header_bytes &file_bytes, bool swapped) {
  uint32_t stored = load<uint32_t>(file_bytes.data() + v6::hdr_checksum.offset);
  if (swapped) swab4(&stored, 1);
  return stored;
}

idx_hdr v6_decode_header(const v6_header_bytes &file_bytes, bool swapped) {
  v6_header_bytes host = file_bytes;
  // The swap has to precede every field read below, and the checksum has to be verified on
  // file_bytes, not on this copy.
  if (swapped) zemio_swab_structure(host.data(), idx_hdr_defn);
  const unsigned char *b = host.data();

  idx_hdr h;
  h.version = u32(b, v6::version);
  h.hdr_bytes = u32(b, v6::hdr_bytes);
  h.sample_bytes = u32(b, v6::sample_bytes);
  h.samples_per_brick = u32(b, v6::samples_per_brick);
  h.file_count = u32(b, v6::file_count);
  h.max_file_size = u64(b, v6::max_file_size);
  h.survey_type = u32(b, v6::survey_type);
  h.sg_il_min = i32(b, v6::sg_il_min);
  h.sg_il_max = i32(b, v6::sg_il_max);
  h.il_increment = i32(b, v6::il_increment);
  h.sg_cl_min = i32(b, v6::sg_cl_min);
  h.sg_cl_max = i32(b, v6::sg_cl_max);
  h.cl_increment = i32(b, v6::cl_increment);
  h.fourth_field = i32(b, v6::fourth_field);
  h.sg_fourth_min = i32(b, v6::sg_fourth_min);
  h.sg_fourth_max = i32(b, v6::sg_fourth_max);
  h.fourth_increment = i32(b, v6::fourth_increment);
  // Depends on fourth_field having been decoded already.
  h.max_bin_count = u32(b, h.fourth_field != 0 ? v6::bin_count_fourth : v6::bin_count_plain);
  h.il_min = i32(b, v6::il_min);
  h.il_max = i32(b, v6::il_max);
  h.cl_min = i32(b, v6::cl_min);
  h.cl_max = i32(b, v6::cl_max);
  h.fourth_min = i32(b, v6::fourth_min);
  h.fourth_max = i32(b, v6::fourth_max);
  h.trace_ns = u32(b, v6::trace_ns);
  h.trace_dt = u32(b, v6::trace_dt);
  h.trace_delrt = i32(b, v6::trace_delrt);
  h.il_tile_width = u32(b, v6::il_tile_width);
  h.hdr_checksum = u32(b, v6::hdr_checksum);
  h.entries_checksum = u32(b, v6::entries_checksum);
  // Widened from unsigned, so a word of 0xFFFFFFFF becomes 4294967295 and not -1.
  h.trace_count = static_cast<int64_t>(u32(b, v6::trace_count));
  h.data_format = u32(b, v6::data_format);
  if (h.data_format == 0) h.data_format = V6_SU_BRICK_DATA_FORMAT;
  h.cl_tile_width = u32(b, v6::cl_tile_width);
  h.vertical_dimension = u32(b, v6::vertical_dimension);

  h.il_anchor = h.sg_il_min;
  h.cl_anchor = h.sg_cl_min;
  h.fourth_anchor = h.sg_fourth_min;
  // Overrides the two widths read above. With 64 in the word at 120, a version 4 volume gets 64 by
  // 64 in 3D, and inline 1 by crossline 64 in 2D.
  if (h.version <= 4) {
    h.cl_tile_width = u32(b, v6::il_tile_width);
    if (is_2d(h)) h.il_tile_width = 1;
  }
  // For example, trace_dt 500 gives 2, while 1000 and 4000 give 1. With trace_dt 0 the stored word
  // is kept.
  if (h.version <= 5 && h.trace_dt != 0) h.vertical_dimension = h.trace_dt < 1000 ? 2 : 1;
  return h;
}

v6_header_bytes v6_encode_header(const idx_hdr &h, bool swapped) {
  // Zeroing covers the reserved bytes, the unused bin count word and the checksum word, none of
  // which is written before the sum is taken.
  v6_header_bytes bytes{};
  unsigned char *b = bytes.data();
  put(b, v6::magic, V6_MAGIC);
  put(b, v6::version, h.version);
  put(b, v6::hdr_bytes, h.hdr_bytes);
  put(b, v6::sample_bytes, h.sample_bytes);
  put(b, v6::samples_per_brick, h.samples_per_brick);
  put(b, v6::file_count, h.file_count);
  put(b, v6::max_file_size, h.max_file_size);
  put(b, v6::survey_type, h.survey_type);
  put(b, v6::sg_il_min, h.sg_il_min);
  put(b, v6::sg_il_max, h.sg_il_max);
  put(b, v6::il_increment, h.il_increment);
  put(b, v6::sg_cl_min, h.sg_cl_min);
  put(b, v6::sg_cl_max, h.sg_cl_max);
  put(b, v6::cl_increment, h.cl_increment);
  put(b, v6::fourth_field, h.fourth_field);
  put(b, v6::sg_fourth_min, h.sg_fourth_min);
  put(b, v6::sg_fourth_max, h.sg_fourth_max);
  put(b, v6::fourth_increment, h.fourth_increment);
  put(b, h.fourth_field != 0 ? v6::bin_count_fourth : v6::bin_count_plain, h.max_bin_count);
  put(b, v6::il_min, h.il_min);
  put(b, v6::il_max, h.il_max);
  put(b, v6::cl_min, h.cl_min);
  put(b, v6::cl_max, h.cl_max);
  put(b, v6::fourth_min, h.fourth_min);
  put(b, v6::fourth_max, h.fourth_max);
  put(b, v6::trace_ns, h.trace_ns);
  put(b, v6::trace_dt, h.trace_dt);
  put(b, v6::trace_delrt, h.trace_delrt);
  // Up to version 4 this word is the one width of both dimensions.  A 2D
  // volume holds 1 as its inline width in memory; storing that would shrink
  // its tiles to one trace at the next open.
  put(b, v6::il_tile_width, h.version <= 4 ? h.cl_tile_width : h.il_tile_width);
  put(b, v6::entries_checksum, h.entries_checksum);
  // Only the low 32 bits fit: a count of 4294967301 is stored as 5.
  put(b, v6::trace_count, static_cast<uint32_t>(static_cast<uint64_t>(h.trace_count)));
  put(b, v6::data_format, h.data_format);
  put(b, v6::cl_tile_width, h.cl_tile_width);
  put(b, v6::vertical_dimension, h.vertical_dimension);

  if (swapped) zemio_swab_structure(b, idx_hdr_defn);
  // Summed after the swap, over the bytes as they will lie in the file. The structure swap has
  // already run, so the checksum itself must be swapped separately before it is stored.
  uint32_t checksum = v6_header_checksum(bytes);
  if (swapped) swab4(&checksum, 1);
  store<uint32_t>(b + v6::hdr_checksum.offset, checksum);
  return bytes;
}

// Example: minima 100 (D1), 200 (D2) and 0 (D4), D1 and D2 increments 2, fourth step 1, widths 10,
// counts 5, 20 and 40. Key D1 140, D2 260, D4 1, D5 1 gives 20 + 40 + 30/10 + (20/10)*5 = 73.
int32_t v6_tile_number(const idx_hdr &hdr, const v6_tile_counts &counts, const tile_t &key) {
  // Steps from the subgrid minimum, exact in 64 bits and truncating; the
  // sum wraps in 32 bits.
  const int64_t fourth_steps = (int64_t{key.D4} - hdr.sg_fourth_min) / fourth_step(hdr);
  const int64_t cl_steps = (int64_t{key.D2} - hdr.sg_cl_min) / hdr.cl_increment;
  // Steps become unsigned before the width divides them, so a step of -1 divides as 4294967295.
  // Dividing in 64 bits first would give different numbers for such keys.
  uint32_t n = u(fourth_steps) * u(counts.tiles3d) + u(counts.tiles4d) * u(key.D5) +
               u(cl_steps) / hdr.cl_tile_width;
  // A 2D volume's tiles all have D1 0 and are told apart by the rest.
  if (!is_2d(hdr)) {
    const int64_t il_steps = (int64_t{key.D1} - hdr.sg_il_min) / hdr.il_increment;
    n += u(il_steps) / hdr.il_tile_width * u(counts.tiles2d);
  }
  return static_cast<int32_t>(n);
}

// Undoes the sum by remainders and quotients, giving the tile's first position. With the example
// of v6_tile_number, 73 % 20 = 13 yields D1 2*10*(13/5) + 100 = 140 and D2 2*10*(13%5) + 200 =
// 260; D4 is (73%40)/20 = 1 and D5 is 73/40 = 1.
tile_t v6_tile_key(const idx_hdr &hdr, const v6_tile_counts &counts, int32_t number) {
  const int32_t in_grid = number % counts.tiles3d;
  tile_t key;
  if (!is_2d(hdr))
    key.D1 = static_cast<int32_t>(u(hdr.il_increment) * hdr.il_tile_width * u(in_grid / counts.tiles2d) +
                                  u(hdr.sg_il_min));
  // Unsigned arithmetic also handles a negative increment: -2 with width 10 and column 3 wraps
  // back to 200 - 60 = 140.
  key.D2 = static_cast<int32_t>(u(hdr.cl_increment) * hdr.cl_tile_width * u(in_grid % counts.tiles2d) +
                                u(hdr.sg_cl_min));
  key.D4 = static_cast<int32_t>(u((number % counts.tiles4d) / counts.tiles3d) * u(fourth_step(hdr)) +
                                u(hdr.sg_fourth_min));
  key.D5 = number / counts.tiles4d;
  return key;
}

v6_entry_bytes v6_encode_entry(int32_t number, uint32_t filenum, uint64_t offset, bool swapped) {
  v6_entry_bytes bytes{};
  put(bytes.data(), v6::tile_number, number);
  put(bytes.data(), v6::filenum, filenum);
  put(bytes.data(), v6::offset, offset);
  if (swapped) zemio_swab_structure(bytes.data(), idx_item_defn);
  return bytes;
}

v6_entry v6_decode_entry(const unsigned char *file_bytes, bool swapped) {
  v6_entry_bytes host;
  // The caller must supply at least V6_ENTRY_BYTES bytes; copying them keeps its buffer in file
  // order, as the entries checksum needs.
  std::copy(file_bytes, file_bytes + V6_ENTRY_BYTES, host.begin());
  if (swapped) zemio_swab_structure(host.data(), idx_item_defn);
  v6_entry e;
  e.number = i32(host.data(), v6::tile_number);
  e.filenum = u32(host.data(), v6::filenum);
  e.offset = u64(host.data(), v6::offset);
  return e;
}

}  // namespace zemio
