/*
 * Turns SU traces into a big-endian SEG-Y stream, written strictly forwards to a sink. The file
 * header has to be written first, because that step checks the settings and sizes the one buffer
 * in which every trace is then assembled, header and samples together, for a single write. Errors
 * found along the way go through one function that remembers the first of them; each later step
 * repeats it without touching the sink.
 */
#include "modules/segy_writer.h"

#include <segyio/segy.h>

#include <cstring>

#include "base/runtime.h"
#include "modules/segy_layout.h"
#include "modules/segy_samples.h"
#include "modules/segy_text.h"
#include "modules/su_header.h"

namespace zemio {

namespace {

constexpr int REVISION_1 = 0x0100;
constexpr size_t TEXT_COLUMNS = SEGY_CARD_BYTES - 4;  // after "C nn "
// The last two cards name the revision and close the header.
constexpr size_t FREE_LINES = SEGY_CARDS - 2;

// `label` and `value` on as many lines as the value needs, continuation
// lines indented under the value.
void add_wrapped(std::vector<std::string> &lines, const std::string &label,
                 const std::string &value) {
  // With a 7-character label such as "VOLUME " 69 columns are left, so a 150-character value takes
  // three lines of 69, 69 and 12. The label must be shorter than TEXT_COLUMNS, or this unsigned
  // difference is no usable width. An empty value still gives its label line, since the loop tests
  // at the end.
  const size_t width = TEXT_COLUMNS - label.size();
  size_t at = 0;
  do {
    const std::string piece = value.substr(at, width);
    lines.push_back((at == 0 ? label : std::string(label.size(), ' ')) + piece);
    at += width;
  } while (at < value.size());
}

}  // namespace

segy_writer::segy_writer(byte_sink &sink, segy_writer_settings settings)
    : sink_(sink), settings_(std::move(settings)) {}

// Keeps a copy of the first error and returns -1, so that callers can end with `return
// fail(error)`. A later error does not replace the stored one.
int segy_writer::fail(ErrorSlot &error) {
  if (error && !failure_) failure_ = error;
  return -1;
}

int segy_writer::write_bytes(const void *data, size_t length, const char *what,
                             ErrorSlot &error) {
  const int rc = sink_.write(data, length);
  if (rc == 0) return 0;
  // The sink reports failure as a negated errno value, hence the sign change.
  set_system_error(error, "error writing the SEG-Y %s: %s", what, std::strerror(-rc));
  return fail(error);
}

std::vector<std::string> segy_writer::text_lines() const {
  std::vector<std::string> lines;
  lines.push_back("SEG-Y FILE WRITTEN BY ZEMIO: TRACES READ FROM A BRICK VOLUME");
  add_wrapped(lines, "VOLUME ", settings_.volume);
  add_wrapped(lines, "QUERY  ", settings_.query);
  add_wrapped(lines, "DATE   ", settings_.date);
  lines.push_back(format("SAMPLES PER TRACE %d, SAMPLE INTERVAL %d", settings_.samples,
                         settings_.interval));
  lines.push_back("SAMPLE FORMAT 5: 4-BYTE IEEE FLOAT, BIG-ENDIAN; FIXED-LENGTH TRACES");
  lines.push_back("TRACE HEADERS: THE VOLUME'S HEADERS, SEG-Y REV 1 LAYOUT");
  lines.push_back("INLINE IN BYTES 189-192, CROSSLINE IN BYTES 193-196");
  if (lines.size() > FREE_LINES) {
    // A very long path or query: keep the start, and say it was cut.
    lines.resize(FREE_LINES);
    // 73 characters and the dots fill the 76 columns exactly.
    lines.back() = lines.back().substr(0, TEXT_COLUMNS - 3) + "...";
  }
  // Pads with blank lines up to 38, which puts the two closing lines on cards 39 and 40.
  lines.resize(FREE_LINES);
  lines.push_back("SEG-Y REV1");
  lines.push_back("END TEXTUAL HEADER");
  return lines;
}

int segy_writer::write_file_header(ErrorSlot &error) {
  if (failure_) {
    // The stored message goes in as an argument, not as the format, so a percent sign from a path
    // or query is printed as it stands.
    set_error(error, failure_->domain.c_str(), failure_->code, "%s", failure_->message.c_str());
    return -1;
  }
  if (header_written_) {
    set_data_error(error, "programmer error: SEG-Y file header written twice");
    return fail(error);
  }
  if (settings_.samples < 1 || settings_.samples > MAX_TRACE_SAMPLES) {
    set_data_error(error, "cannot write SEG-Y traces of %d samples (1 to %d)", settings_.samples,
                   MAX_TRACE_SAMPLES);
    return fail(error);
  }
  if (settings_.interval < 0 || settings_.interval > 0xFFFF) {
    set_data_error(error, "cannot write a SEG-Y sample interval of %d (0 to 65535)",
                   settings_.interval);
    return fail(error);
  }

  const std::string text = segy_encode_text_header(text_lines());
  if (write_bytes(text.data(), text.size(), "textual header", error) != 0) return -1;

  char binary[SEGY_BINARY_BYTES] = {};
  // The values were checked above; each fits its field.
  (void)segy_set_bfield(binary, SEGY_BIN_INTERVAL, settings_.interval);
  (void)segy_set_bfield(binary, SEGY_BIN_INTERVAL_ORIG, settings_.interval);
  (void)segy_set_bfield(binary, SEGY_BIN_SAMPLES, settings_.samples);
  (void)segy_set_bfield(binary, SEGY_BIN_SAMPLES_ORIG, settings_.samples);
  (void)segy_set_bfield(binary, SEGY_BIN_FORMAT, SEGY_FORMAT_IEEE);
  (void)segy_set_bfield(binary, SEGY_BIN_SEGY_REVISION, REVISION_1);
  (void)segy_set_bfield(binary, SEGY_BIN_TRACE_FLAG, 1);
  (void)segy_set_bfield(binary, SEGY_BIN_EXT_HEADERS, 0);
  if (write_bytes(binary, sizeof binary, "binary header", error) != 0) return -1;

  // Sized once for all traces: 1000 samples need 240 + 4000 bytes. The flag is set after both
  // headers went out, so write_trace() can rely on the buffer whenever it sees the flag.
  trace_.resize(SEGY_TRACE_HEADER_BYTES + 4 * static_cast<size_t>(settings_.samples));
  header_written_ = true;
  return 0;
}

int segy_writer::write_trace(const unsigned char *su_header, const float *samples, int ns,
                             const std::optional<segy_line_numbers> &line_numbers,
                             ErrorSlot &error) {
  if (failure_) {
    set_error(error, failure_->domain.c_str(), failure_->code, "%s", failure_->message.c_str());
    return -1;
  }
  if (!header_written_) {
    set_data_error(error, "programmer error: SEG-Y trace written before the file header");
    return fail(error);
  }
  // This also guards the buffer, which has room for exactly settings_.samples samples.
  if (ns != settings_.samples) {
    set_data_error(error, "trace %lld has %d samples; the SEG-Y file holds traces of %d",
                   static_cast<long long>(traces_ + 1), ns, settings_.samples);
    return fail(error);
  }

  // The edits below are made in host byte order on a copy; the swap comes last and lands directly
  // in the output buffer.
  unsigned char header[SEGY_TRACE_HEADER_BYTES];
  std::memcpy(header, su_header, sizeof header);
  su_set_u16(header, SU_NS, static_cast<uint32_t>(ns));
  if (su_get_u16(header, SU_DT) == 0)
    su_set_u16(header, SU_DT, static_cast<uint32_t>(settings_.interval));
  if (line_numbers) {
    su_set_i32(header, SU_INLINE, line_numbers->inline_number);
    su_set_i32(header, SU_CROSSLINE, line_numbers->crossline_number);
  }
  if (SEGY_HOST_ORDER != segy_byte_order::big)
    segy_swap_trace_header(header, trace_.data());
  else
    std::memcpy(trace_.data(), header, sizeof header);
  segy_float_to_ieee(samples, static_cast<size_t>(ns), trace_.data() + SEGY_TRACE_HEADER_BYTES,
                     segy_byte_order::big);
  if (write_bytes(trace_.data(), trace_.size(), "trace", error) != 0) return -1;
  // Counted once the sink has accepted the whole trace, so the number in the message above,
  // traces_ + 1, is that of the trace being written.
  ++traces_;
  return 0;
}

int segy_writer::finish(ErrorSlot &error) {
  if (failure_) {
    set_error(error, failure_->domain.c_str(), failure_->code, "%s", failure_->message.c_str());
    return -1;
  }
  // Writes that succeeded may still sit in the sink's buffer, so an error can first show up here.
  const int rc = sink_.flush();
  if (rc == 0) return 0;
  set_system_error(error, "error writing the SEG-Y file: %s", std::strerror(-rc));
  return fail(error);
}

}  // namespace zemio
