// libFuzzer target: arbitrary bytes as a SEG-Y stream -- textual header,
// binary header, extended textual headers, traces.
//
// The first input byte chooses how the rest is used: bit 0 puts a fixed
// valid textual header in front (so that the fuzzer spends its effort on the
// binary header and the traces), and the detector judges the stream's first
// bytes either way.  Every input must end in traces, the end of the stream
// or an error record -- never a crash, a leak or an exit.  The traces that
// were read are then written with the SEG-Y writer and read back: they must
// come back bit for bit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "base/runtime.h"
#include "modules/segy_detect.h"
#include "modules/segy_reader.h"
#include "modules/segy_text.h"
#include "modules/segy_writer.h"

namespace {

using namespace zemio;

constexpr int MAX_TRACES = 16;

struct Trace {
  std::vector<unsigned char> header;
  std::vector<unsigned char> samples;  // float bytes, compared bit for bit
};

// Reads up to MAX_TRACES traces; false when the stream failed.
bool read_traces(const std::string &bytes, std::vector<Trace> &out, int &samples, int &interval) {
  memory_byte_source source(bytes.data(), bytes.size());
  segy_reader reader(source);
  ErrorSlot error;
  if (reader.open(error) != 0) {
    if (!error) __builtin_trap();  // a failure without its record
    return false;
  }
  static std::vector<float> buffer(MAX_TRACE_SAMPLES);
  unsigned char header[240];
  int rc = 0;
  while (out.size() < MAX_TRACES && (rc = reader.next_trace(header, buffer.data(), error)) == 0) {
    if (reader.samples() < 1 || reader.samples() > MAX_TRACE_SAMPLES) __builtin_trap();
    Trace t;
    t.header.assign(header, header + 240);
    const auto *p = reinterpret_cast<const unsigned char *>(buffer.data());
    t.samples.assign(p, p + 4 * static_cast<size_t>(reader.samples()));
    out.push_back(std::move(t));
  }
  if (rc == -2 && !error) __builtin_trap();
  if (rc != -2 && error) __builtin_trap();  // an error record without a failure
  samples = reader.samples();
  interval = reader.interval();
  return rc != -2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::string bytes;
  if (selector & 1) bytes = segy_encode_text_header({"FUZZ"});
  bytes.append(reinterpret_cast<const char *>(data + 1), size - 1);

  (void)looks_like_segy(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());

  std::vector<Trace> traces;
  int samples = 0, interval = 0;
  (void)read_traces(bytes, traces, samples, interval);
  if (traces.empty() || interval > 0xFFFF) return 0;

  // Round trip through the writer.
  segy_writer_settings settings;
  settings.samples = samples;
  settings.interval = interval;
  settings.volume = "fuzz";
  memory_byte_sink sink;
  segy_writer writer(sink, settings);
  ErrorSlot error;
  if (writer.write_file_header(error) != 0) __builtin_trap();
  std::vector<float> buffer(static_cast<size_t>(samples));
  for (const Trace &t : traces) {
    std::memcpy(buffer.data(), t.samples.data(), t.samples.size());
    if (writer.write_trace(t.header.data(), buffer.data(), samples, std::nullopt, error) != 0)
      __builtin_trap();
  }
  if (writer.finish(error) != 0) __builtin_trap();

  std::vector<Trace> again;
  int samples_again = 0, interval_again = 0;
  if (!read_traces(sink.bytes(), again, samples_again, interval_again)) __builtin_trap();
  if (again.size() != traces.size() || samples_again != samples) __builtin_trap();
  for (size_t i = 0; i < traces.size(); ++i)
    if (again[i].header != traces[i].header || again[i].samples != traces[i].samples)
      __builtin_trap();
  return 0;
}
