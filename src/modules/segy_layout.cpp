#include "modules/segy_layout.h"

#include <segyio/segy.h>

#include <array>
#include <cstring>

namespace zemio {

namespace {

// Every code some revision of the standard defines.  Readable are the ones
// segyio converts: the floats and the signed integers of 1, 2 and 4 bytes.
// Format 4 (fixed point with a gain code in every sample) was withdrawn in
// revision 1; the rest came with revision 2.
constexpr segy_sample_format FORMATS[] = {
    {1, 4, "4-byte IBM float", true},
    {2, 4, "4-byte signed integer", true},
    {3, 2, "2-byte signed integer", true},
    {4, 4, "4-byte fixed point with gain", false},
    {5, 4, "4-byte IEEE float", true},
    {6, 8, "8-byte IEEE float", false},
    {7, 3, "3-byte signed integer", false},
    {8, 1, "1-byte signed integer", true},
    {9, 8, "8-byte signed integer", false},
    {10, 4, "4-byte unsigned integer", false},
    {11, 2, "2-byte unsigned integer", false},
    {12, 8, "8-byte unsigned integer", false},
    {15, 3, "3-byte unsigned integer", false},
    {16, 1, "1-byte unsigned integer", false},
};

// The binary header's multi-byte fields (offsets within the 400 bytes).
// Revision 2 put 4-byte fields into the range revision 1 left unassigned;
// swapping them in an older file only moves bytes nobody reads.
constexpr defn BINARY_DEFN[] = {
    {'I', 4, 0},   {'I', 4, 4},   {'I', 4, 8},              // job, line, reel
    {'s', 0, 12},  {'s', 0, 14},  {'s', 0, 16},  {'s', 0, 18},  {'s', 0, 20},
    {'s', 0, 22},  {'s', 0, 24},  {'s', 0, 26},  {'s', 0, 28},  {'s', 0, 30},
    {'s', 0, 32},  {'s', 0, 34},  {'s', 0, 36},  {'s', 0, 38},  {'s', 0, 40},
    {'s', 0, 42},  {'s', 0, 44},  {'s', 0, 46},  {'s', 0, 48},  {'s', 0, 50},
    {'s', 0, 52},  {'s', 0, 54},  {'s', 0, 56},  {'s', 0, 58},
    {'I', 4, 60},  {'I', 4, 64},  {'I', 4, 68},             // extended counts
    // 300 and 301 are the major and minor revision, a byte each (revision
    // 1's 0x0100 word has the same bytes), so they are not swapped.
    {'s', 0, 302}, {'s', 0, 304},                           // fixed-length flag, extended headers
    {'I', 4, 306},                                          // additional trace headers
    {0, 0, 0},
};

// Revision 2 only: extended samples per trace (a 4-byte count for traces
// longer than the 2-byte field holds).
constexpr size_t EXTENDED_SAMPLES_OFFSET = 68;

int field(const unsigned char *big_endian_header, int position) {
  int32_t value = 0;
  // Cannot fail: every position asked for here is a field segyio knows.
  (void)segy_get_bfield(reinterpret_cast<const char *>(big_endian_header), position, &value);
  return value;
}

int format_code_in(const unsigned char *bytes, segy_byte_order order) {
  return segy_load<uint16_t>(bytes + (SEGY_BIN_FIELD_FORMAT - 3201), order);
}

}  // namespace

const defn segy_trace_defn[] = {
    {'I', 4, 0},   {'I', 4, 4},   {'I', 4, 8},   {'I', 4, 12},  {'I', 4, 16},
    {'I', 4, 20},  {'I', 4, 24},  {'s', 0, 28},  {'s', 0, 30},  {'s', 0, 32},
    {'s', 0, 34},  {'I', 4, 36},  {'I', 4, 40},  {'I', 4, 44},  {'I', 4, 48},
    {'I', 4, 52},  {'I', 4, 56},  {'I', 4, 60},  {'I', 4, 64},  {'s', 0, 68},
    {'s', 0, 70},  {'I', 4, 72},  {'I', 4, 76},  {'I', 4, 80},  {'I', 4, 84},
    {'s', 0, 88},  {'s', 0, 90},  {'s', 0, 92},  {'s', 0, 94},  {'s', 0, 96},
    {'s', 0, 98},  {'s', 0, 100}, {'s', 0, 102}, {'s', 0, 104}, {'s', 0, 106},
    {'s', 0, 108}, {'s', 0, 110}, {'s', 0, 112}, {'S', 0, 114}, {'S', 0, 116},
    {'s', 0, 118}, {'s', 0, 120}, {'s', 0, 122}, {'s', 0, 124}, {'s', 0, 126},
    {'s', 0, 128}, {'s', 0, 130}, {'s', 0, 132}, {'s', 0, 134}, {'s', 0, 136},
    {'s', 0, 138}, {'s', 0, 140}, {'s', 0, 142}, {'s', 0, 144}, {'s', 0, 146},
    {'s', 0, 148}, {'s', 0, 150}, {'s', 0, 152}, {'s', 0, 154}, {'s', 0, 156},
    {'s', 0, 158}, {'s', 0, 160}, {'s', 0, 162}, {'s', 0, 164}, {'s', 0, 166},
    {'s', 0, 168}, {'s', 0, 170}, {'s', 0, 172}, {'s', 0, 174}, {'s', 0, 176},
    {'s', 0, 178},
    {'I', 4, 180},  // CDP X
    {'I', 4, 184},  // CDP Y
    {'I', 4, 188},  // inline
    {'I', 4, 192},  // crossline
    {'I', 4, 196},  // shot point
    {'s', 0, 200},  // shot point scalar
    {'s', 0, 202},  // trace value measurement unit
    {'I', 4, 204},  // transduction constant mantissa
    {'s', 0, 208},  // ... exponent
    {'s', 0, 210},  // transduction units
    {'s', 0, 212},  // device identifier
    {'s', 0, 214},  // time scalar
    {'s', 0, 216},  // source type
    {'I', 4, 218},  // source energy direction mantissa
    {'s', 0, 222},  // ... exponent
    {'I', 4, 224},  // source measurement mantissa
    {'s', 0, 228},  // ... exponent
    {'s', 0, 230},  // source measurement unit
    {'I', 4, 232},  // unassigned
    {'I', 4, 236},  // unassigned
    {0, 0, 0},
};

void segy_swap_trace_header(const unsigned char *in, unsigned char *out) {
  // Where each output byte comes from, worked out once from the table.
  static const auto source = [] {
    std::array<uint8_t, SEGY_TRACE_HEADER_BYTES> from{};
    for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<uint8_t>(i);
    for (const defn *row = segy_trace_defn; row->type != 0; ++row) {
      const int width = row->count == 4 ? 4 : 2;
      for (int b = 0; b < width; ++b)
        from[static_cast<size_t>(row->offset + b)] = static_cast<uint8_t>(row->offset + width - 1 - b);
    }
    return from;
  }();
  for (size_t i = 0; i < SEGY_TRACE_HEADER_BYTES; ++i) out[i] = in[source[i]];
}

const segy_sample_format *segy_find_format(int code) {
  for (const segy_sample_format &f : FORMATS)
    if (f.code == code) return &f;
  return nullptr;
}

void segy_swap_binary_header(unsigned char *bytes) { zemio_swab_structure(bytes, BINARY_DEFN); }

std::optional<segy_binary_header> segy_decode_binary_header(const unsigned char *bytes,
                                                            ErrorSlot &error) {
  segy_binary_header h;
  unsigned char big[SEGY_BINARY_BYTES];
  std::memcpy(big, bytes, sizeof big);
  if (segy_find_format(format_code_in(bytes, segy_byte_order::big))) {
    h.order = segy_byte_order::big;
  } else if (segy_find_format(format_code_in(bytes, segy_byte_order::little))) {
    h.order = segy_byte_order::little;
    segy_swap_binary_header(big);
  } else {
    set_data_error(error,
                   "SEG-Y binary header: sample format code %d (bytes 3225-3226) is not a SEG-Y "
                   "format code in either byte order",
                   format_code_in(bytes, segy_byte_order::big));
    return std::nullopt;
  }
  h.format = field(big, SEGY_BIN_FIELD_FORMAT);
  // 2-byte counts are unsigned; segyio hands them over sign-extended.
  h.samples = field(big, SEGY_BIN_FIELD_SAMPLES) & 0xFFFF;
  h.interval = field(big, SEGY_BIN_FIELD_INTERVAL) & 0xFFFF;
  h.revision = field(big, SEGY_BIN_FIELD_REVISION) & 0xFFFF;
  h.fixed_length = field(big, SEGY_BIN_FIELD_FIXED_LENGTH);
  h.extended_textual_headers = field(big, SEGY_BIN_FIELD_EXTENDED_HEADERS);
  if ((h.revision >> 8) >= 2) {  // the major revision byte
    h.additional_trace_headers = segy_load<int32_t>(
        big + (SEGY_BIN_FIELD_ADDITIONAL_HEADERS - 3201), segy_byte_order::big);
    // Traces longer than 65535 samples give their count here instead.
    if (h.samples == 0)
      h.samples = segy_load<uint32_t>(big + EXTENDED_SAMPLES_OFFSET, segy_byte_order::big);
  }
  return h;
}

}  // namespace zemio
