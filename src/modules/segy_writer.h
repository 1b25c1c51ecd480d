// Writing SU traces as a SEG-Y file to a byte sink, front to back (standard
// output or a pipe will do).
//
// The file: an EBCDIC textual header that says what it holds (the volume,
// the query, the date, the layout), a binary header with the sample count,
// the interval, format 5 (4-byte IEEE float), revision 1 and fixed-length
// traces, then every trace big-endian as the standard wants: the SU header
// with each word swapped on its own (segy_layout.h) and the samples as IEEE
// floats.  Inline and crossline sit at bytes 189 and 193, where SU keeps
// them too, so segyio opens a rectangular answer with its defaults.  An
// answer whose headers carry no line numbers (a 2D line) can be given some
// per trace.
//
// Calling convention: every function returns 0, or -1 with `error` set
// (code 1041 for a call that does not fit the file, 1040 for a failed
// write).  The first failure sticks: later calls fail the same way, so a
// write loop may check once, at finish().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"

namespace zemio {

struct segy_writer_settings {
  int samples = 0;   // per trace, 1 to MAX_TRACE_SAMPLES
  int interval = 0;  // sample interval, as in the SU headers (0 to 65535)
  // For the textual header: where the traces come from and when.
  std::string volume;
  std::string query;
  std::string date;
};

struct segy_line_numbers {
  int32_t inline_number = 0;
  int32_t crossline_number = 0;
};

class segy_writer {
 public:
  // The sink is borrowed and must outlive the writer.
  segy_writer(byte_sink &sink, segy_writer_settings settings);

  // The textual and binary headers.  REQUIRES: called once, first.
  int write_file_header(ErrorSlot &error);

  // One trace: a 240-byte SU header in this machine's byte order and `ns`
  // samples, which must be the file's count.  The header's sample count is
  // set to it, and a zero interval to the file's; `line_numbers`, when
  // given, replace the header's inline and crossline.  The caller's header
  // is not changed.
  int write_trace(const unsigned char *su_header, const float *samples, int ns,
                  const std::optional<segy_line_numbers> &line_numbers, ErrorSlot &error);

  // Hands everything buffered to the sink's destination.
  int finish(ErrorSlot &error);

  int64_t traces_written() const { return traces_; }

  // The 40 lines of text the textual header is made from (without the
  // "C nn " card numbers).
  std::vector<std::string> text_lines() const;

 private:
  int fail(ErrorSlot &error);
  int write_bytes(const void *data, size_t length, const char *what, ErrorSlot &error);

  byte_sink &sink_;
  segy_writer_settings settings_;
  bool header_written_ = false;
  int64_t traces_ = 0;
  std::optional<Error> failure_;
  std::vector<unsigned char> trace_;  // one trace as written
};

}  // namespace zemio
