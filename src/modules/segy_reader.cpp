/*
 * Turns a byte source into SU traces in a single forward pass. open() consumes the headers and
 * settles byte order, format and, where the binary header gives it, trace length; next_trace()
 * then takes one header and one block of samples per call and converts both into the caller's
 * buffers. Every read goes through read_some(), which keeps the offset that messages quote. The
 * public calls pass their errors through fail(), whose stored copy is replayed by later calls, so
 * a failure is final.
 */
#include "modules/segy_reader.h"

#include <cstring>

#include "base/runtime.h"
#include "modules/segy_samples.h"
#include "modules/su_header.h"

namespace zemio {

namespace {

using ll = long long;

// SU offsets of the trace header words the conversion fills in.
constexpr int SAMPLE_COUNT_AT = SU_NS;
constexpr int INTERVAL_AT = SU_DT;

// Upper bound of extended textual headers: the count is a signed 2-byte
// field, so a larger one cannot be meant.
constexpr int MAX_EXTENDED_HEADERS = 32767;

}  // namespace

segy_reader::segy_reader(byte_source &source) : source_(source) {}

// The source reports failure as a negated errno value. Callers take a count below `length` as the
// end of the stream, so the source must fill the buffer unless the data runs out. The offset moves
// only on success.
int64_t segy_reader::read_some(void *buffer, size_t length, ErrorSlot &error) {
  const int64_t n = source_.read(buffer, length);
  if (n < 0) {
    set_system_error(error, "error reading the SEG-Y stream at offset %lld: %s",
                     static_cast<ll>(offset_), std::strerror(static_cast<int>(-n)));
    return -1;
  }
  offset_ += n;
  return n;
}

// Returning `result` lets callers record the error and leave in one statement. Later errors do not
// replace the stored one.
int segy_reader::fail(ErrorSlot &error, int result) {
  if (error && !failure_) failure_ = error;
  return result;
}

int segy_reader::open(ErrorSlot &error) {
  if (failure_) {
    set_error(error, failure_->domain.c_str(), failure_->code, "%s", failure_->message.c_str());
    return -1;
  }
  // A second open() is recorded like a read failure, so next_trace() fails after it too.
  if (opened_) {
    set_data_error(error, "programmer error: SEG-Y stream opened twice");
    return fail(error, -1);
  }

  unsigned char text[SEGY_TEXT_BYTES];
  int64_t n = read_some(text, sizeof text, error);
  if (n < 0) return fail(error, -1);
  if (n == 0) {
    set_data_error(error, "the SEG-Y stream is empty: no textual header");
    return fail(error, -1);
  }
  if (n < static_cast<int64_t>(sizeof text)) {
    set_data_error(error,
                   "the SEG-Y stream ends inside its textual header (%lld of %zu bytes)",
                   static_cast<ll>(n), sizeof text);
    return fail(error, -1);
  }
  encoding_ = segy_guess_text_encoding(text, sizeof text);
  text_ = segy_text_to_ascii(text, sizeof text, encoding_);

  unsigned char binary[SEGY_BINARY_BYTES];
  n = read_some(binary, sizeof binary, error);
  if (n < 0) return fail(error, -1);
  if (n < static_cast<int64_t>(sizeof binary)) {
    set_data_error(error,
                   "the SEG-Y stream ends inside its binary header (%lld of %zu bytes)",
                   static_cast<ll>(n), sizeof binary);
    return fail(error, -1);
  }
  const std::optional<segy_binary_header> decoded = segy_decode_binary_header(binary, error);
  if (!decoded) return fail(error, -1);
  binary_ = *decoded;

  // Needs no null check: decoding succeeds only for a code that segy_find_format knows.
  const segy_sample_format *format = segy_find_format(binary_.format);
  if (!format->readable) {
    set_data_error(error,
                   "SEG-Y sample format %d (%s) is not supported; supported are 1 (4-byte IBM "
                   "float), 5 (4-byte IEEE float) and 2, 3, 8 (signed integers of 4, 2, 1 bytes)",
                   format->code, format->name);
    return fail(error, -1);
  }
  bytes_per_sample_ = format->bytes;
  // Compared in 64 bits, before the narrowing to int below: an extended count can be as large as
  // 4294967295, which an int cannot hold.
  if (binary_.samples > MAX_TRACE_SAMPLES) {
    set_data_error(error,
                   "the SEG-Y binary header gives %lld samples per trace, more than the %d a "
                   "trace can hold",
                   static_cast<ll>(binary_.samples), MAX_TRACE_SAMPLES);
    return fail(error, -1);
  }
  // next_trace() expects samples right behind the 240 header bytes, so extra headers would be read
  // as samples.
  if (binary_.additional_trace_headers != 0) {
    set_data_error(error,
                   "the SEG-Y file has %d additional trace headers behind every trace header, "
                   "which are not supported",
                   binary_.additional_trace_headers);
    return fail(error, -1);
  }
  samples_ = static_cast<int>(binary_.samples);
  interval_ = binary_.interval;

  // The extended headers must be consumed first, so that the next read starts at the first trace
  // header.
  if (read_extended_headers(error) != 0) return fail(error, -1);
  opened_ = true;
  return 0;
}

int segy_reader::read_extended_headers(ErrorSlot &error) {
  const int count = binary_.extended_textual_headers;
  // The field is signed: stored as 0xFFFE it arrives as -2, which means neither a count nor "until
  // the end stanza".
  if (count < -1 || count > MAX_EXTENDED_HEADERS) {
    set_data_error(error, "the SEG-Y binary header gives %d extended textual headers", count);
    return -1;
  }
  // -1: as many as come up to and including the one with the end stanza.
  for (int k = 0; count == -1 || k < count; ++k) {
    unsigned char text[SEGY_TEXT_BYTES];
    const int64_t n = read_some(text, sizeof text, error);
    if (n < 0) return -1;
    if (n < static_cast<int64_t>(sizeof text)) {
      if (count == -1)
        set_data_error(error,
                       "the SEG-Y stream ends inside extended textual header %d (%lld of %zu "
                       "bytes) before the \"((SEG: EndText))\" stanza",
                       k + 1, static_cast<ll>(n), sizeof text);
      else
        set_data_error(error,
                       "the SEG-Y stream ends inside extended textual header %d of %d (%lld of "
                       "%zu bytes)",
                       k + 1, count, static_cast<ll>(n), sizeof text);
      return -1;
    }
    // The encoding is guessed anew for each header, so it may differ from the main one. Storing
    // comes before the stanza test, so the header holding the stanza is kept as well.
    extended_.push_back(
        segy_text_to_ascii(text, sizeof text, segy_guess_text_encoding(text, sizeof text)));
    // With an explicit count the stanza is ignored: a count of 2 reads two headers even if the
    // first one contains it.
    if (count == -1 && segy_text_has_end_stanza(text, sizeof text)) break;
  }
  return 0;
}

// Runs once, on the first complete trace header. That header's own count is kept even when the
// binary header already gave the length, because next_trace() compares later counts with it.
int segy_reader::start_traces(const unsigned char *first_header, ErrorSlot &error) {
  const segy_byte_order order = binary_.order;
  first_header_count_ = segy_load<uint16_t>(first_header + SAMPLE_COUNT_AT, order);
  if (samples_ == 0) {
    samples_ = first_header_count_;
    if (samples_ == 0) {
      set_data_error(error,
                     "the SEG-Y stream gives no sample count: 0 in the binary header and in the "
                     "first trace header");
      return -1;
    }
    if (samples_ > MAX_TRACE_SAMPLES) {
      set_data_error(error,
                     "the first SEG-Y trace header gives %d samples per trace (the binary header "
                     "none), more than the %d a trace can hold",
                     samples_, MAX_TRACE_SAMPLES);
      return -1;
    }
  }
  if (interval_ == 0) interval_ = segy_load<uint16_t>(first_header + INTERVAL_AT, order);
  // Sized once for the whole stream; next_trace() takes the buffer's size as the bytes to read per
  // trace. With 1000 samples of 2 bytes that is 2000.
  samples_in_.resize(static_cast<size_t>(samples_) * static_cast<size_t>(bytes_per_sample_));
  return 0;
}

int segy_reader::next_trace(unsigned char *su_header, float *samples, ErrorSlot &error) {
  if (failure_) {
    set_error(error, failure_->domain.c_str(), failure_->code, "%s", failure_->message.c_str());
    return -2;
  }
  if (!opened_) {
    set_data_error(error, "programmer error: SEG-Y trace read before the stream was opened");
    return fail(error, -2);
  }
  // Saved before the reads move offset_, so messages can point at the start of the trace.
  const int64_t trace_offset = offset_;
  const ll number = static_cast<ll>(traces_ + 1);

  unsigned char header[SEGY_TRACE_HEADER_BYTES];
  int64_t n = read_some(header, sizeof header, error);
  if (n < 0) return fail(error, -2);
  // No bytes at all on a trace boundary is the normal end and is not stored as a failure.
  if (n == 0) return -1;
  if (n < static_cast<int64_t>(sizeof header)) {
    set_data_error(error,
                   "the SEG-Y stream ends inside the header of trace %lld (%lld of %zu bytes at "
                   "offset %lld)",
                   number, static_cast<ll>(n), sizeof header, static_cast<ll>(trace_offset));
    return fail(error, -2);
  }
  // traces_ grows only after a complete trace, so this condition holds for the first one alone.
  if (traces_ == 0 && start_traces(header, error) != 0) return fail(error, -2);

  const segy_byte_order order = binary_.order;
  const int count = segy_load<uint16_t>(header + SAMPLE_COUNT_AT, order);
  if (count != samples_) {
    // With a stream length of 1000 and a first header count of 500, later counts of 500 or 0 pass
    // as stale and 750 stops the stream. If the length came from the first header, both values
    // agree and only 0 is tolerated.
    if (count != first_header_count_ && count != 0) {
      set_data_error(error,
                     "SEG-Y trace %lld (offset %lld) gives %d samples, the stream %d and the "
                     "first trace header %d: the traces are not all of the stream's length "
                     "(variable-length traces, or a wrong count in the binary header)",
                     number, static_cast<ll>(trace_offset), count, samples_,
                     first_header_count_);
      return fail(error, -2);
    }
    if (stale_++ == 0) first_stale_value_ = count;
  }

  const size_t sample_bytes = samples_in_.size();
  n = read_some(samples_in_.data(), sample_bytes, error);
  if (n < 0) return fail(error, -2);
  if (n < static_cast<int64_t>(sample_bytes)) {
    set_data_error(error,
                   "the SEG-Y stream ends inside the samples of trace %lld (%lld of %zu bytes at "
                   "offset %lld)",
                   number, static_cast<ll>(n), sample_bytes,
                   static_cast<ll>(trace_offset + static_cast<int64_t>(sizeof header)));
    return fail(error, -2);
  }

  // The caller's buffers are touched only from here on, after both reads succeeded, so a failed
  // call leaves them as they were.
  if (order != SEGY_HOST_ORDER)
    segy_swap_trace_header(header, su_header);
  else
    std::memcpy(su_header, header, sizeof header);
  // Has to follow the copy above, which would otherwise put the stale count back.
  su_set_u16(su_header, SAMPLE_COUNT_AT, static_cast<uint32_t>(samples_));
  if (su_get_u16(su_header, INTERVAL_AT) == 0)
    su_set_u16(su_header, INTERVAL_AT, static_cast<uint32_t>(interval_));
  segy_samples_to_float(binary_.format, order, samples_in_.data(), static_cast<size_t>(samples_),
                        samples);
  ++traces_;
  return 0;
}

}  // namespace zemio
