/*
 * Defines which bytes of the USP line and trace headers are swapped, and moves line headers
 * between files, modules and callers. In a file, a 4-byte length comes first, then the fixed line
 * header, then extra bytes up to that length. In memory the line header is kept in machine byte
 * order, while the extra bytes are carried as they came. usp_get_vol_header and usp_set_vol_header
 * pass both parts from one module to another through their common usp_line_state base.
 */
#include "modules/usp_format.h"

#include <cstring>

#include "base/runtime.h"

namespace zemio {

namespace {

// A run of `n` rows of one type, `step` bytes apart from `first`.
struct defn_run {
  int32_t type;
  int32_t count;
  int32_t first;
  int n;
};

// Expands runs into single rows: {'s', 0, 64, 3} gives offsets 64, 66 and 68, and {'I', 4, 204, 2}
// gives 204 and 208. The closing row of type 0 marks the end, since the swap routine receives only
// a pointer and no row count.
std::vector<defn> build_table(std::initializer_list<defn_run> runs) {
  std::vector<defn> rows;
  for (const defn_run &r : runs) {
    const int32_t step = r.type == 's' ? 2 : 4;
    for (int i = 0; i < r.n; ++i) rows.push_back({r.type, r.count, r.first + i * step});
  }
  rows.push_back({0, 0, 0});
  return rows;
}

// Built on the first call and kept for the life of the program, so pointers from usp_line_defn
// stay valid. The runs leave gaps, such as bytes 70 to 73, which have no row.
const std::vector<defn> &line_table() {
  static const std::vector<defn> rows = build_table({
      {'i', 4, 48, 4},  {'s', 0, 64, 3},  {'s', 0, 74, 1},   {'i', 4, 80, 1},  {'s', 0, 84, 8},
      {'i', 4, 104, 1}, {'s', 0, 108, 2}, {'s', 0, 116, 2},  {'i', 4, 120, 1}, {'s', 0, 124, 14},
      {'i', 4, 152, 2}, {'i', 4, 164, 1}, {'s', 0, 168, 6},  {'s', 0, 188, 2}, {'s', 0, 204, 1},
      {'s', 0, 208, 1}, {'i', 4, 224, 1}, {'s', 0, 600, 30}, {'s', 0, 680, 1}, {'I', 4, 682, 3},
      {'s', 0, 694, 1}, {'I', 4, 696, 5}, {'s', 0, 716, 10}, {'I', 4, 736, 2}, {'s', 0, 1000, 2},
  });
  return rows;
}

// Serves both directions: usp_next_trace swaps a header after reading and usp_write_trace before
// writing, so a changed row affects both. Bytes 40 to 43 are in no row.
const std::vector<defn> &trace_table() {
  static const std::vector<defn> rows = build_table({
      {'i', 4, 0, 1},
      {'s', 0, 4, 2},
      {'I', 4, 8, 1},
      {'s', 0, 12, 14},
      {'s', 0, 44, 2},
      {'I', 4, 48, 9},
      {'s', 0, 84, 60},
      {'I', 4, 204, 2},
      {'s', 0, 212, 8},
      {'I', 4, 228, 2},
      {'s', 0, 236, 11},
  });
  return rows;
}

// Turns every nonzero read result into -1 with `what` as the message. The end of input is
// therefore an error inside the headers, unlike at a trace header in usp_next_trace.
int read_exactly(zemio_fh *fh, void *buffer, size_t length, const char *what, ErrorSlot &error) {
  if (zemio_fh_read(fh, buffer, length, -1) == 0) return 0;
  set_system_error(error, "%s", what);
  return -1;
}

int write_exactly(zemio_fh *fh, const void *buffer, size_t length, const char *what,
                  ErrorSlot &error) {
  if (zemio_fh_write(fh, buffer, length, -1) == 0) return 0;
  set_system_error(error, "%s", what);
  return -1;
}

}  // namespace

const defn *usp_line_defn() { return line_table().data(); }
const defn *usp_defn() { return trace_table().data(); }
// The closing row of type 0 is not counted.
size_t usp_line_defn_rows() { return line_table().size() - 1; }
size_t usp_defn_rows() { return trace_table().size() - 1; }

int usp_read_headers(zemio_fh *fh, bool swab, usp_line_header &line_header,
                     std::vector<unsigned char> &extra, ErrorSlot &error) {
  uint32_t length = 0;
  if (read_exactly(fh, &length, 4, "Failed reading USP line header size.", error) != 0) return -1;
  if (swab) swab4(&length, 1);
  if (read_exactly(fh, line_header.data(), line_header.size(), "Failed reading USP line header.",
                   error) != 0)
    return -1;
  if (swab) zemio_swab_structure(line_header.data(), usp_line_defn());
  const int32_t ns = usp_i32(line_header.data(), USP_NS);
  if (verbose()) {
    print_plain("\n********************************\nusp Line Header\n"
                "********************************\n");
    print_plain("ns   : %d\n", ns);
    print_plain("dt   : %d\n", usp_i32(line_header.data(), USP_INTERVAL));
    print_plain("delrt: %f\n", usp_f32(line_header.data(), USP_DELAY));
  }
  // This bound also protects later reads: usp_next_trace sizes its sample reads and copies by this
  // count without checking it again.
  if (ns < 0 || ns > MAX_TRACE_SAMPLES) {
    set_data_error(error, "usp line header error: sample count too high (%d)", ns);
    return -1;
  }
  if (length > USP_MAX_LINE_HEADER_LENGTH) {
    set_data_error(error, "USP line header is larger than 1 MB?  Are you certain that this is a "
                          "USP volume?");
    return -1;
  }
  // The length counts the line header itself: anything shorter cannot be
  // a USP file.
  if (length < static_cast<uint32_t>(USP_LINE_HEADER_BYTES)) {
    set_data_error(error, "USP line header length (%u) is shorter than the %d-byte line header",
                   length, USP_LINE_HEADER_BYTES);
    return -1;
  }
  // Both limits on `length` must be tested before this line. The subtraction is unsigned, so a
  // length one byte too short would wrap to a huge size, and the upper limit caps the allocation.
  // A length equal to the line header leaves `extra` empty.
  extra.assign(length - USP_LINE_HEADER_BYTES, 0);
  return read_exactly(fh, extra.data(), extra.size(), "Failed reading extra USP line header data.",
                      error);
}

int usp_write_headers(zemio_fh *fh, bool swab, const usp_line_header &line_header,
                      const std::vector<unsigned char> &extra, ErrorSlot &error) {
  // The length covers the line header and the extra bytes but not its own 4 bytes, matching the
  // subtraction in usp_read_headers.
  uint32_t length = static_cast<uint32_t>(USP_LINE_HEADER_BYTES + extra.size());
  if (swab) swab4(&length, 1);
  if (write_exactly(fh, &length, 4, "Failed writing USP line header size.", error) != 0) return -1;
  // A copy is swapped because the caller goes on using its line header; usp_write_trace reads the
  // sample count from it for each trace.
  usp_line_header swapped = line_header;
  if (swab) zemio_swab_structure(swapped.data(), usp_line_defn());
  if (write_exactly(fh, swapped.data(), swapped.size(), "Failed writing USP line header.", error) !=
      0)
    return -1;
  return write_exactly(fh, extra.data(), extra.size(), "Failed writing extra USP line header data.",
                       error);
}

// The cast goes sideways from module_instance to usp_line_state, so a module without that base, or
// a null pointer, yields no header. The extra bytes are copied into a buffer of their own, so
// later changes in the module don't reach the returned header.
std::optional<usp_vol_header> usp_get_vol_header(module_instance *m) {
  const auto *state = dynamic_cast<const usp_line_state *>(m);
  if (!state) return std::nullopt;
  usp_vol_header header;
  header.line_header = state->line_header;
  header.extra = std::make_shared<const std::vector<unsigned char>>(state->extra);
  return header;
}

int usp_set_vol_header(module_instance *m, const usp_vol_header &header, ErrorSlot &error) {
  auto *state = dynamic_cast<usp_line_state *>(m);
  if (!state) {
    set_data_error(error, "Programmer error: a USP line header handed to a module that is not USP");
    return -1;
  }
  if (header.magic != USP_VOL_HEADER_MAGIC) {
    set_data_error(error, "Programmer error: hdr->magic == USP_VOL_HEADER_MAGIC failed");
    return -1;
  }
  state->line_header = header.line_header;
  // A header without extra data is accepted and clears whatever extra bytes the module held
  // before.
  state->extra = header.extra ? *header.extra : std::vector<unsigned char>{};
  // usp_write_trace refuses to write until this is set. It is set before the hook runs, so the new
  // header stays in place even if the hook reports a failure.
  state->line_header_set = true;
  return state->line_header_changed(error);
}

}  // namespace zemio
