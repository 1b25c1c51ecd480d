// Reading a SEG-Y stream front to back, without seeking: standard input, a
// pipe, or a file read as one.  Each trace comes out as the SU trace a
// field-by-field conversion gives: the 240-byte header in this machine's
// byte order (every SEG-Y header word swapped on its own, segy_layout.h) and
// the samples as floats.
//
// Calling convention: open() reads the file headers and returns 0, or -1
// with `error` set; next_trace() returns 0 for a trace, -1 at the end of the
// stream (between two traces), or -2 with `error` set.  Once a call failed
// the stream cannot be trusted any further and every later call fails the
// same way.  Nothing is printed: what went wrong is in the error record
// (domain zemio, code 1041 for bad data, 1040 for a failed read).
//
// Trace length.  A SEG-Y file of revision 0 or 1 holds traces of one length,
// and the binary header gives it (the first trace header's count stands in
// when the binary header gives 0).  Some writers leave a stale count in the
// trace headers: the F3 cube says 462 samples in every trace header, and its
// traces hold 75.  So the binary header's count decides, and each SU header
// gets it (an SU reader takes a trace's length from its header).  A trace
// header that gives another count is accepted when it agrees with the first
// trace header (the same stale value throughout) or gives 0 (never filled
// in); these are counted (stale_sample_counts).  Any other count means the
// traces are not where the binary header puts them -- a file of
// variable-length traces, or a wrong binary header -- and every trace from
// there on would be read from the wrong bytes, so the stream stops there
// with an error instead of producing traces of garbage.
//
// Sample interval: a trace header's own interval is kept; one that gives 0
// gets the binary header's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"
#include "modules/segy_layout.h"
#include "modules/segy_text.h"

namespace zemio {

class segy_reader {
 public:
  // The source is borrowed and must outlive the reader.
  explicit segy_reader(byte_source &source);

  // Reads the textual header, the binary header and the extended textual
  // headers.  REQUIRES: called once, before next_trace.
  int open(ErrorSlot &error);

  // The next trace: 240 bytes of SU header into `su_header`, samples() floats
  // into `samples` (which must hold MAX_TRACE_SAMPLES).
  int next_trace(unsigned char *su_header, float *samples, ErrorSlot &error);

  // After open():
  const segy_binary_header &binary_header() const { return binary_; }
  segy_byte_order byte_order() const { return binary_.order; }
  int format() const { return binary_.format; }
  // The textual header's encoding, the header as ASCII (3200 characters),
  // and each extended one as ASCII.
  segy_text_encoding text_encoding() const { return encoding_; }
  const std::string &textual_header() const { return text_; }
  const std::vector<std::string> &extended_textual_headers() const { return extended_; }

  // Samples per trace and the sample interval of the stream; 0 until known
  // (the first trace fixes them when the binary header gives 0).
  int samples() const { return samples_; }
  int interval() const { return interval_; }

  int64_t traces_read() const { return traces_; }
  // Trace headers whose sample count was not the stream's, and the first
  // such count.
  int64_t stale_sample_counts() const { return stale_; }
  int first_stale_sample_count() const { return first_stale_value_; }
  // Bytes of the stream consumed so far.
  int64_t offset() const { return offset_; }

 private:
  // Reads up to `length` bytes; the count, or -1 with `error` set on a
  // failed read.
  int64_t read_some(void *buffer, size_t length, ErrorSlot &error);
  // Keeps the first failure for later calls; returns `result`.
  int fail(ErrorSlot &error, int result);
  int read_extended_headers(ErrorSlot &error);
  // Fixes the trace length and interval from the first trace header.
  int start_traces(const unsigned char *first_header, ErrorSlot &error);

  byte_source &source_;
  segy_binary_header binary_;
  segy_text_encoding encoding_ = segy_text_encoding::ebcdic;
  std::string text_;
  std::vector<std::string> extended_;
  int samples_ = 0;
  int interval_ = 0;
  int bytes_per_sample_ = 0;
  int first_header_count_ = -1;  // the first trace header's own count
  int64_t traces_ = 0;
  int64_t stale_ = 0;
  int first_stale_value_ = 0;
  int64_t offset_ = 0;
  bool opened_ = false;
  std::optional<Error> failure_;  // repeated by every call after a failure
  std::vector<unsigned char> samples_in_;  // one trace's samples as stored
};

}  // namespace zemio
