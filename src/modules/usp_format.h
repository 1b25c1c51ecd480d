// USP trace data: a big-endian format whose files begin with a line header.
//
// A file is a 4-byte length L of the line header (1004 + extra), the
// 1004-byte line header, L - 1004 bytes of extra line header data kept as
// they are, then traces: a 260-byte trace header and the line header's
// sample count of 4-byte floats each.  In memory every header is in this
// machine's byte order; the swap tables convert at the file boundary.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/byteorder.h"
#include "base/error.h"
#include "base/file_handle.h"
#include "modules/module.h"

namespace zemio {

inline constexpr int USP_LINE_HEADER_BYTES = 1004;
inline constexpr int USP_TRACE_HEADER_BYTES = 260;
inline constexpr uint32_t USP_MAX_LINE_HEADER_LENGTH = 1048576;  // L, extra data included
inline constexpr int USP_DISK_SIZE = USP_TRACE_HEADER_BYTES + MAX_TRACE_SAMPLES * 4;
inline constexpr int16_t USP_DEAD_TRACE = 30000;  // StaCor of a dead trace
inline constexpr uint32_t USP_VOL_HEADER_MAGIC = 0x82827171u;

// Line header fields.
inline constexpr size_t USP_NUM_TRC = 48;    // i32 traces per record
inline constexpr size_t USP_NUM_REC = 52;    // i32 records
inline constexpr size_t USP_INTERVAL = 56;   // i32 sample interval, ms
inline constexpr size_t USP_NS = 60;         // i32 samples per trace
inline constexpr size_t USP_DELAY = 160;     // f32 first sample (ms or depth); never swapped
// Trace header fields.
inline constexpr size_t USP_SIZE = 0;        // i32 record size
inline constexpr size_t USP_DP_PT_LT = 204;  // i32 inline
inline constexpr size_t USP_DP_PT_LN = 208;  // i32 crossline (second value)
inline constexpr size_t USP_FOURTH = 240;    // i16 fourth-dimension value
inline constexpr size_t USP_STA_COR = 252;   // i16; 30000 marks a dead trace

// The swap tables: 105 rows for the line header, 112 for trace headers.
const defn *usp_line_defn();
const defn *usp_defn();
size_t usp_line_defn_rows();
size_t usp_defn_rows();

using usp_line_header = std::array<unsigned char, USP_LINE_HEADER_BYTES>;

// What one USP module hands another: the line header and the extra bytes
// (shared, not copied).
struct usp_vol_header {
  uint32_t magic = USP_VOL_HEADER_MAGIC;
  usp_line_header line_header{};
  std::shared_ptr<const std::vector<unsigned char>> extra;
};

// The line header state both USP modules keep.  `line_header_changed` lets
// a module store a header it was handed (the brick module's side file).
struct usp_line_state {
  virtual ~usp_line_state() = default;
  usp_line_header line_header{};
  std::vector<unsigned char> extra;
  bool line_header_set = false;
  virtual int line_header_changed(ErrorSlot &error) { return 0; }
};

// Native-order field access.
inline int32_t usp_i32(const unsigned char *h, size_t at) { return load<int32_t>(h + at); }
inline int16_t usp_i16(const unsigned char *h, size_t at) { return load<int16_t>(h + at); }
inline float usp_f32(const unsigned char *h, size_t at) { return load<float>(h + at); }
inline void usp_set_i32(unsigned char *h, size_t at, int32_t v) { store<int32_t>(h + at, v); }
inline void usp_set_i16(unsigned char *h, size_t at, int16_t v) { store<int16_t>(h + at, v); }
inline void usp_set_f32(unsigned char *h, size_t at, float v) { store<float>(h + at, v); }

// Reads the length word, the line header and the extra bytes at the
// handle's position; `swab`: the file is in the other byte order.
int usp_read_headers(zemio_fh *fh, bool swab, usp_line_header &line_header,
                     std::vector<unsigned char> &extra, ErrorSlot &error);
// Writes them.
int usp_write_headers(zemio_fh *fh, bool swab, const usp_line_header &line_header,
                      const std::vector<unsigned char> &extra, ErrorSlot &error);

// The line header of a USP module instance; nothing for other modules.
std::optional<usp_vol_header> usp_get_vol_header(module_instance *m);
// Hands a line header to a USP module instance.  -1 with `error` set for
// another module, a record without the tag, or a header that could not be
// stored.
int usp_set_vol_header(module_instance *m, const usp_vol_header &header, ErrorSlot &error);

}  // namespace zemio
