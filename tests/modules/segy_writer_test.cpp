// The SEG-Y writer: its files read back through our reader and through
// segyio (which must open them with inline at 189 and crossline at 193),
// the textual header, and the calls that do not fit the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "base/runtime.h"
#include "modules/segy_reader.h"
#include "modules/segy_text.h"
#include "modules/segy_writer.h"
#include "test_support.h"

namespace zemio {
namespace {

using testing::read_file;
using testing::real_data;
using testing::run_program;
using testing::ScratchDir;

// Splits SU data into traces, writes them through segy_writer and checks the SEG-Y bytes that come
// out. su_traces supplies the traces, settings_for the settings, and write_segy makes the calls in
// the order the writer needs: file header, traces, finish. The result is read back by segy_reader
// from memory, or by segyio in a Python process from a file on disk. The remaining tests drive the
// writer directly to check its text lines and how it refuses calls.
struct SuTrace {
  std::vector<unsigned char> header;
  std::vector<float> samples;
};

// Each trace is a 240-byte header followed by ns four-byte samples, ns being the 16-bit count at
// offset 114 in the host's byte order. With ns = 75 a trace takes 240 + 300 = 540 bytes, so the
// second header starts at 540. A remainder shorter than a header is ignored.
std::vector<SuTrace> su_traces(const std::string &bytes) {
  std::vector<SuTrace> out;
  size_t at = 0;
  while (at + 240 <= bytes.size()) {
    uint16_t ns;
    std::memcpy(&ns, bytes.data() + at + 114, 2);
    SuTrace t;
    t.header.assign(bytes.data() + at, bytes.data() + at + 240);
    t.samples.resize(ns);
    std::memcpy(t.samples.data(), bytes.data() + at + 240, 4u * ns);
    out.push_back(std::move(t));
    // Steps by ns rather than by t.samples.size(), because t has already been moved from.
    at += 240 + 4u * ns;
  }
  return out;
}

// Passes the numbers on unchecked, so a test can hand the writer values it must refuse, such as 0
// samples. The three texts are searched for in the read-back test's textual header, so change them
// in both places.
segy_writer_settings settings_for(int samples, int interval) {
  segy_writer_settings s;
  s.samples = samples;
  s.interval = interval;
  s.volume = "/data/volumes/f3";
  s.query = "il:111-133+cl:875-892";
  s.date = "2026-12-16 12:00:00";
  return s;
}

// Writes `traces` (all of one length), optionally numbering the lines.
std::string write_segy(const std::vector<SuTrace> &traces, int interval, bool number_lines,
                       byte_sink &sink) {
  // The first trace fixes the sample count for the whole file, so `traces` must not be empty.
  segy_writer writer(sink, settings_for(static_cast<int>(traces[0].samples.size()), interval));
  ErrorSlot error;
  EXPECT_EQ(writer.write_file_header(error), 0);
  int32_t k = 0;
  for (const SuTrace &t : traces) {
    std::optional<segy_line_numbers> numbers;
    // Every trace gets inline 1 and the crosslines count from 1, as k is raised before use: {1,
    // 1}, {1, 2} and so on. Without numbering the optional stays empty.
    if (number_lines) numbers = segy_line_numbers{1, ++k};
    EXPECT_EQ(writer.write_trace(t.header.data(), t.samples.data(),
                                 static_cast<int>(t.samples.size()), numbers, error),
              0);
  }
  EXPECT_EQ(writer.finish(error), 0);
  EXPECT_EQ(writer.traces_written(), static_cast<int64_t>(traces.size()));
  // The EXPECTs above do not stop a test, so the message is returned for the caller to ASSERT that
  // it is empty.
  return error ? error->message : "";
}

TEST(SegyWriter, ReadsBackAsTheSameSuTraces) {
  const std::string su_path = real_data("f3_cube.su");
  if (su_path.empty()) GTEST_SKIP() << "real data folder not found";
  const std::vector<SuTrace> traces = su_traces(read_file(su_path));
  memory_byte_sink sink;
  ASSERT_EQ(write_segy(traces, 4000, false, sink), "");
  const std::string &bytes = sink.bytes();
  // 3600 is the 3200-byte textual header plus the 400-byte binary header; two traces of 75 samples
  // would give 3600 + 2 * 540 = 4680.
  ASSERT_EQ(bytes.size(), 3600 + traces.size() * (240 + 4 * 75));

  memory_byte_source source(bytes.data(), bytes.size());
  segy_reader reader(source);
  ErrorSlot error;
  ASSERT_EQ(reader.open(error), 0) << error->message;
  EXPECT_EQ(reader.byte_order(), segy_byte_order::big);
  EXPECT_EQ(reader.format(), 5);
  EXPECT_EQ(reader.binary_header().revision, 0x0100);
  EXPECT_EQ(reader.binary_header().fixed_length, 1);
  EXPECT_EQ(reader.text_encoding(), segy_text_encoding::ebcdic);
  const std::string &text = reader.textual_header();
  for (const char *expected : {"C 1 SEG-Y FILE WRITTEN BY ZEMIO", "C 2 VOLUME /data/volumes/f3",
                               "C 3 QUERY  il:111-133+cl:875-892", "C 4 DATE   2026-12-16 12:00:00",
                               "C 5 SAMPLES PER TRACE 75, SAMPLE INTERVAL 4000", "C39 SEG-Y REV1",
                               "C40 END TEXTUAL HEADER"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected;

  unsigned char header[240];
  // next_trace is not told the size of this buffer, so it is made large enough for the longest
  // trace.
  std::vector<float> samples(MAX_TRACE_SAMPLES);
  for (const SuTrace &t : traces) {
    ASSERT_EQ(reader.next_trace(header, samples.data(), error), 0) << error->message;
    EXPECT_EQ(std::memcmp(header, t.header.data(), 240), 0);
    // Comparing bytes instead of floats also tells 0.0 from -0.0 and lets equal NaNs match.
    EXPECT_EQ(std::memcmp(samples.data(), t.samples.data(), 4 * t.samples.size()), 0);
  }
  EXPECT_EQ(reader.next_trace(header, samples.data(), error), -1);
  EXPECT_EQ(reader.stale_sample_counts(), 0);
}

TEST(SegyWriter, LongVolumeAndQueryTextsWrapAndAreCut) {
  memory_byte_sink sink;
  segy_writer_settings s = settings_for(10, 4000);
  s.volume = std::string(100, 'v');
  s.query = std::string(5000, 'q') + "\x01";
  segy_writer writer(sink, s);
  const std::vector<std::string> lines = writer.text_lines();
  ASSERT_EQ(lines.size(), 40u);
  // A line holds 76 characters, which leaves 80 with the "C 2 " prefix. The label takes 7, so 69
  // of the 100 characters fit here and the other 31 go to the next line, indented by 7.
  EXPECT_EQ(lines[1], "VOLUME " + std::string(69, 'v'));
  EXPECT_EQ(lines[2], "       " + std::string(31, 'v'));
  EXPECT_EQ(lines[3].substr(0, 8), "QUERY  q");
  // Even all 35 lines from index 3 to 37, at 69 characters each, hold only 2415 of the 5000, so
  // the text must be cut. The dots at 73 to 75 fill the line to exactly 76.
  EXPECT_EQ(lines[37].substr(73), "...");
  EXPECT_EQ(lines[38], "SEG-Y REV1");
  for (const std::string &line : lines) EXPECT_LE(line.size(), 76u);
}

// Calls that do not fit the file fail with a message, and the first failure
// sticks.
TEST(SegyWriter, MisfitCallsAndFailingSinks) {
  // Succeeds writes_left times, then returns a negative errno on every later call, since the
  // counter keeps falling below zero.
  struct failing_sink : byte_sink {
    int writes_left = 0;
    int write(const void *, size_t) override { return writes_left-- > 0 ? 0 : -28; }  // ENOSPC
  };
  const std::vector<unsigned char> header(240, 0);
  const std::vector<float> samples(20, 1.0f);
  ErrorSlot error;

  {
    memory_byte_sink sink;
    segy_writer writer(sink, settings_for(0, 4000));
    EXPECT_EQ(writer.write_file_header(error), -1);
    EXPECT_NE(error->message.find("cannot write SEG-Y traces of 0 samples"), std::string::npos);
    // A fresh slot shows that the writer itself remembers the first failure and reports it again
    // from finish.
    ErrorSlot later;
    EXPECT_EQ(writer.finish(later), -1);
    EXPECT_EQ(later->message, error->message);
  }
  {
    error.reset();
    memory_byte_sink sink;
    // 70000 does not fit the two-byte interval field of the binary header, whose largest value is
    // 65535.
    segy_writer writer(sink, settings_for(10, 70000));
    EXPECT_EQ(writer.write_file_header(error), -1);
    EXPECT_NE(error->message.find("sample interval of 70000"), std::string::npos);
  }
  {
    error.reset();
    memory_byte_sink sink;
    segy_writer writer(sink, settings_for(10, 4000));
    EXPECT_EQ(writer.write_trace(header.data(), samples.data(), 10, std::nullopt, error), -1);
    EXPECT_NE(error->message.find("before the file header"), std::string::npos);
  }
  {
    error.reset();
    memory_byte_sink sink;
    segy_writer writer(sink, settings_for(10, 4000));
    ASSERT_EQ(writer.write_file_header(error), 0);
    EXPECT_EQ(writer.write_trace(header.data(), samples.data(), 20, std::nullopt, error), -1);
    EXPECT_NE(error->message.find("trace 1 has 20 samples; the SEG-Y file holds traces of 10"),
              std::string::npos)
        << error->message;
    // Only the file header is there: the misfit trace was refused before any of its bytes reached
    // the sink.
    EXPECT_EQ(sink.bytes().size(), 3600u);
  }
  {
    error.reset();
    failing_sink sink;
    // Counts calls to write, not bytes, so it has to follow if the writer splits the file header
    // differently.
    sink.writes_left = 2;  // both file headers, then the disk is full
    segy_writer writer(sink, settings_for(10, 4000));
    ASSERT_EQ(writer.write_file_header(error), 0);
    EXPECT_EQ(writer.write_trace(header.data(), samples.data(), 10, std::nullopt, error), -1);
    EXPECT_EQ(error->code, 1040);
    EXPECT_NE(error->message.find("error writing the SEG-Y trace: No space left on device"),
              std::string::npos)
        << error->message;
    ErrorSlot later;
    EXPECT_EQ(writer.write_trace(header.data(), samples.data(), 10, std::nullopt, later), -1);
    // A trace whose write failed is not counted.
    EXPECT_EQ(writer.traces_written(), 0);
  }
}

// segyio opens what we write with its defaults (inline at 189, crossline at
// 193) and finds the SU answer's geometry, headers and samples: the 3D cube
// as it is, a 2D stacked line (no line numbers in its headers) numbered as
// one inline.  Checked by Debian's
// python3-segyio; skipped where it is missing.
TEST(SegyWriter, SegyioOpensTheFilesWithItsDefaults) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0 ||
      run_program(python, {"-c", "import segyio, numpy"}).status != 0)
    GTEST_SKIP() << "python3-segyio is not installed";

  struct Case {
    const char *su;
    bool number_lines;
    int inlines, crosslines;
  };
  // The cube's counts agree with the query in settings_for: 111 to 133 is 23 inlines, 875 to 892
  // is 18 crosslines. The stacked line is numbered by write_segy, so its crossline count equals
  // its number of traces.
  const Case cases[] = {
      {"f3_cube.su", false, 23, 18},
      {"alaska_31_81_stack.su", true, 1, 534},
  };
  // Reads the SU file independently of su_traces, as little-endian rows of 240 + 4 * ns bytes,
  // which needs all traces to be of one length. Slices are 0-based, so 188:192 is the inline field
  // at byte 189. A failed assert ends Python with a nonzero status and its message on stderr.
  const char *check = R"(
import sys, numpy as np, segyio
sgy, su, inlines, crosslines, numbered = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
raw = open(su, "rb").read()
ns = int(np.frombuffer(raw, "<u2", 1, 114)[0])
tr = np.frombuffer(raw, np.uint8).reshape(-1, 240 + 4 * ns)
samples = tr[:, 240:].copy().view("<f4")
with segyio.open(sgy) as f:
    assert len(f.ilines) == inlines and len(f.xlines) == crosslines, (len(f.ilines), len(f.xlines))
    assert len(f.samples) == ns and f.bin[segyio.BinField.Format] == 5
    assert np.array_equal(f.trace.raw[:], samples), "samples differ"
    il = tr[:, 188:192].copy().view("<i4")[:, 0]
    cdp = tr[:, 20:24].copy().view("<i4")[:, 0]
    offset = tr[:, 36:40].copy().view("<i4")[:, 0]
    for i in range(len(tr)):
        h = f.header[i]
        assert h[segyio.TraceField.CDP] == cdp[i] and h[segyio.TraceField.offset] == offset[i]
        assert h[segyio.TraceField.TRACE_SAMPLE_COUNT] == ns
        if numbered:
            assert h[segyio.TraceField.INLINE_3D] == 1 and h[segyio.TraceField.CROSSLINE_3D] == i + 1
        else:
            assert h[segyio.TraceField.INLINE_3D] == il[i]
print("ok")
)";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.su);
    const std::string su_path = real_data(c.su);
    if (su_path.empty()) GTEST_SKIP() << "real data folder not found";
    const std::vector<SuTrace> traces = su_traces(read_file(su_path));
    ScratchDir dir;
    const std::string out = dir.file("out.sgy");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    {
      // The inner scope destroys the sink while the descriptor is still open; the file is then
      // closed before Python opens it.
      fd_byte_sink sink(fd, 4096);
      ASSERT_EQ(write_segy(traces, 4000, c.number_lines, sink), "");
    }
    ::close(fd);
    // With -c, sys.argv[0] is "-c" itself, so these arguments arrive as sys.argv[1] to [5] and
    // must keep the order the script unpacks.
    const auto run = run_program(python, {"-c", check, out, su_path, std::to_string(c.inlines),
                                          std::to_string(c.crosslines), c.number_lines ? "1" : "0"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ok\n");
  }
}

}  // namespace
}  // namespace zemio
