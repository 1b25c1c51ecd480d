// The SEG-Y stream reader: the real files against their SU twins, every
// sample format in both byte orders, stale and inconsistent sample counts,
// extended textual headers, and streams that end too early or say too much.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_stream.h"
#include "base/runtime.h"
#include "modules/segy_reader.h"
#include "segy_test_streams.h"
#include "test_support.h"

namespace zemio {
namespace {

using testing::HeaderField;
using testing::read_file;
using testing::real_data;
using testing::SegyFile;

struct Trace {
  std::vector<unsigned char> header;
  std::vector<uint32_t> bits;  // samples, compared bit for bit
  float sample(size_t i) const { return std::bit_cast<float>(bits[i]); }
};

struct ReadResult {
  std::vector<Trace> traces;
  int last = 0;  // what the last next_trace returned (-1 end, -2 error)
  ErrorSlot error;
  int samples = 0, interval = 0, format = 0;
  int64_t stale = 0;
  int first_stale = 0;
  segy_text_encoding encoding = segy_text_encoding::ebcdic;
  std::string text;
  std::vector<std::string> extended;
};

ReadResult read_all(byte_source &source) {
  ReadResult r;
  segy_reader reader(source);
  if (reader.open(r.error) != 0) {
    r.last = -2;
    return r;
  }
  r.format = reader.format();
  r.encoding = reader.text_encoding();
  r.text = reader.textual_header();
  r.extended = reader.extended_textual_headers();
  std::vector<float> samples(MAX_TRACE_SAMPLES);
  unsigned char header[240];
  while ((r.last = reader.next_trace(header, samples.data(), r.error)) == 0) {
    Trace t;
    t.header.assign(header, header + 240);
    for (int i = 0; i < reader.samples(); ++i) t.bits.push_back(std::bit_cast<uint32_t>(samples[i]));
    r.traces.push_back(std::move(t));
  }
  // A failed stream keeps failing.
  if (r.last == -2) {
    ErrorSlot again;
    EXPECT_EQ(reader.next_trace(header, samples.data(), again), -2);
    EXPECT_TRUE(again && again->message == r.error->message);
  }
  r.samples = reader.samples();
  r.interval = reader.interval();
  r.stale = reader.stale_sample_counts();
  r.first_stale = reader.first_stale_sample_count();
  return r;
}

ReadResult read_bytes(const std::string &bytes) {
  memory_byte_source source(bytes.data(), bytes.size());
  return read_all(source);
}

// Reads `bytes` the way standard input would deliver them: through a pipe,
// fed by another thread, with a source buffer that splits requests.
ReadResult read_through_pipe(const std::string &bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread feeder([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fds[1], bytes.data() + done, std::min<size_t>(bytes.size() - done, 7777));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  fd_byte_source source(fds[0], 1000);
  ReadResult r = read_all(source);
  // Drain what the reader left, so the feeder can finish.
  char sink[4096];
  while (::read(fds[0], sink, sizeof sink) > 0) {
  }
  feeder.join();
  ::close(fds[0]);
  return r;
}

// The traces of a little-endian SU file.
std::vector<Trace> su_traces(const std::string &bytes) {
  std::vector<Trace> out;
  size_t at = 0;
  while (at + 240 <= bytes.size()) {
    uint16_t ns;
    std::memcpy(&ns, bytes.data() + at + 114, 2);
    Trace t;
    t.header.assign(bytes.data() + at, bytes.data() + at + 240);
    t.bits.resize(ns);
    std::memcpy(t.bits.data(), bytes.data() + at + 240, 4u * ns);
    out.push_back(std::move(t));
    at += 240 + 4u * ns;
  }
  return out;
}

int16_t i16(const std::vector<unsigned char> &h, int at) {
  int16_t v;
  std::memcpy(&v, h.data() + at, 2);
  return v;
}
int32_t i32(const std::vector<unsigned char> &h, int at) {
  int32_t v;
  std::memcpy(&v, h.data() + at, 4);
  return v;
}

// ---------------------------------------------------------------------------
// The real files: each read through a pipe equals its SU twin, made by a
// separate field-by-field converter.  That converter, like the reader, puts
// the binary header's sample count into every trace header (F3 and Viking
// carry a stale one) and fills a zero interval from the binary header;
// nothing else may differ.

struct RealCase {
  const char *segy;
  const char *su;
  int format;
  int samples;
  segy_text_encoding encoding;
  int64_t stale;       // trace headers with a stale sample count
  int stale_value;
};

TEST(SegyReader, RealFilesEqualTheirSuTwinsWordForWordAndFloatForFloat) {
  const RealCase cases[] = {
      {"f3_cube.sgy", "f3_cube.su", 3, 75, segy_text_encoding::ebcdic, 414, 462},
      {"f3_cube_ibm.sgy", "f3_cube_ibm.su", 1, 75, segy_text_encoding::ebcdic, 414, 462},
      {"viking_shots.sgy", "viking_shots.su", 1, 600, segy_text_encoding::ebcdic, 480, 1500},
      {"alaska_31_81_stack.sgy", "alaska_31_81_stack.su", 1, 1501, segy_text_encoding::ebcdic, 0, 0},
      {"penobscot_xl1155.sgy", "penobscot_xl1155.su", 1, 1501, segy_text_encoding::ascii, 0, 0},
  };
  for (const RealCase &c : cases) {
    SCOPED_TRACE(c.segy);
    const std::string segy_path = real_data(c.segy), su_path = real_data(c.su);
    if (segy_path.empty() || su_path.empty()) GTEST_SKIP() << "real data folder not found";
    const ReadResult r = read_through_pipe(read_file(segy_path));
    ASSERT_EQ(r.last, -1) << (r.error ? r.error->message : "");
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.samples, c.samples);
    EXPECT_EQ(r.interval, 4000);
    EXPECT_EQ(r.encoding, c.encoding);
    EXPECT_EQ(r.text.substr(3120, 3), "C40");  // decoded: the last card's number
    EXPECT_EQ(r.stale, c.stale);
    EXPECT_EQ(r.first_stale, c.stale_value);

    const std::vector<Trace> twin = su_traces(read_file(su_path));
    ASSERT_EQ(r.traces.size(), twin.size());
    // The first difference of each kind is enough to see what went wrong.
    bool headers_equal = true, samples_equal = true;
    for (size_t t = 0; t < twin.size(); ++t) {
      const Trace &got = r.traces[t], &want = twin[t];
      for (int at = 0; at < 240 && headers_equal; ++at)
        if (got.header[at] != want.header[at]) {
          ADD_FAILURE() << "trace " << t + 1 << ": header byte " << at << " is "
                        << int(got.header[at]) << ", the SU twin has " << int(want.header[at]);
          headers_equal = false;
        }
      if (samples_equal && got.bits != want.bits) {
        ADD_FAILURE() << "samples of trace " << t + 1 << " differ";
        samples_equal = false;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Every readable format in both byte orders, from bytes laid out by hand.
// The header carries words in the places where SEG-Y and the SU table
// disagree on widths (200-203) or where the SU table stops (210-239).

struct FormatCase {
  int format;
  int width;
  std::vector<uint64_t> raw;
  std::vector<float> expected;
};

TEST(SegyReader, EveryFormatInBothByteOrders) {
  const FormatCase cases[] = {
      {1, 4, {0x42640000, 0xC2640000, 0x41100000, 0x00000000}, {100.0f, -100.0f, 1.0f, 0.0f}},
      {2, 4, {100000, uint32_t(-7), 0x7FFFFFFF, 0x80000000}, {100000.0f, -7.0f, 2147483648.0f, -2147483648.0f}},
      {3, 2, {uint16_t(-32768), 12345, 0, uint16_t(-1)}, {-32768.0f, 12345.0f, 0.0f, -1.0f}},
      {5, 4, {std::bit_cast<uint32_t>(1.5f), std::bit_cast<uint32_t>(-0.25f), 0x7F800000, 0x00000001},
       {1.5f, -0.25f, std::bit_cast<float>(0x7F800000u), std::bit_cast<float>(1u)}},
      {8, 1, {0x80, 0x7F, 0xFF, 0}, {-128.0f, 127.0f, -1.0f, 0.0f}},
  };
  const std::vector<HeaderField> fields = {
      {0, 4, 7},        {28, 2, 1},      {70, 2, -10},    {108, 2, -4},   {188, 4, 111},
      {192, 4, 875},    {196, 4, -5},    {200, 2, -100},  {202, 2, 3},    {204, 4, 123456},
      {208, 2, -2},     {210, 2, 9},     {218, 4, -77},   {222, 2, 6},    {232, 4, 0x01020304},
      {236, 4, -1},
  };
  for (const FormatCase &c : cases)
    for (const bool big : {true, false}) {
      SCOPED_TRACE("format " + std::to_string(c.format) + (big ? " big-endian" : " little-endian"));
      SegyFile f;
      f.big = big;
      f.format = c.format;
      const std::string bytes = f.file_header() + f.trace(fields, f.raw(c.raw, c.width)) +
                                f.trace({{188, 4, 112}}, f.raw(c.raw, c.width));
      const ReadResult r = read_bytes(bytes);
      ASSERT_EQ(r.last, -1) << (r.error ? r.error->message : "");
      ASSERT_EQ(r.traces.size(), 2u);
      const Trace &t = r.traces[0];
      for (size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(t.sample(i)), std::bit_cast<uint32_t>(c.expected[i]))
            << "sample " << i;
      for (const HeaderField &h : fields) {
        const int64_t got = h.width == 2 ? i16(t.header, h.offset) : i32(t.header, h.offset);
        EXPECT_EQ(got, h.value) << "header word at " << h.offset;
      }
      EXPECT_EQ(i32(r.traces[1].header, 188), 112);
      EXPECT_EQ(i16(t.header, 114), 4);
      EXPECT_EQ(i16(t.header, 116), 4000);  // filled from the binary header
    }
}

// ---------------------------------------------------------------------------
// Sample counts and intervals: the binary header decides; a stale count in
// the trace headers is tolerated when it is the same throughout (or 0); any
// other disagreement means the traces are not where the count puts them.

struct CountCase {
  const char *name;
  int binary_samples;
  std::vector<int> header_counts;  // one per trace
  size_t traces_before_error;      // SIZE_MAX: no error
  int64_t stale;
  const char *message;  // part of the error, when there is one
};

TEST(SegyReader, TraceHeaderSampleCounts) {
  const CountCase cases[] = {
      {"all agree", 3, {3, 3, 3}, SIZE_MAX, 0, ""},
      {"one stale value throughout", 3, {7, 7, 7}, SIZE_MAX, 3, ""},
      {"stale, then agreeing", 3, {7, 3, 7}, SIZE_MAX, 2, ""},
      {"never filled in", 3, {0, 3, 0}, SIZE_MAX, 2, ""},
      {"binary header gives none: the first trace's count", 0, {3, 3}, SIZE_MAX, 0, ""},
      {"a second disagreeing value", 3, {7, 8}, 1, 1, "SEG-Y trace 2 (offset 3852) gives 8 samples"},
      {"agreeing, then disagreeing", 3, {3, 5}, 1, 0, "the traces are not all of the stream's length"},
      {"no count anywhere", 0, {0}, 0, 0, "gives no sample count"},
      {"first trace header too long", 0, {40000}, 0, 0, "more than the 32768 a trace can hold"},
  };
  for (const CountCase &c : cases) {
    SCOPED_TRACE(c.name);
    SegyFile f;
    f.samples = c.binary_samples;
    std::string bytes = f.file_header();
    for (size_t k = 0; k < c.header_counts.size(); ++k)
      bytes += f.trace({{0, 4, int64_t(k + 1)}}, f.raw({0, 0, 0}, 4), c.header_counts[k]);
    const ReadResult r = read_bytes(bytes);
    if (c.traces_before_error == SIZE_MAX) {
      ASSERT_EQ(r.last, -1) << (r.error ? r.error->message : "");
      EXPECT_EQ(r.traces.size(), c.header_counts.size());
      EXPECT_EQ(r.samples, 3);
      for (const Trace &t : r.traces) EXPECT_EQ(i16(t.header, 114), 3);
    } else {
      ASSERT_EQ(r.last, -2);
      EXPECT_EQ(r.traces.size(), c.traces_before_error);
      EXPECT_NE(r.error->message.find(c.message), std::string::npos) << r.error->message;
      EXPECT_EQ(r.error->code, 1041);
    }
    EXPECT_EQ(r.stale, c.stale);
  }
}

TEST(SegyReader, IntervalFromTheBinaryHeaderOrTheFirstTrace) {
  SegyFile f;
  f.interval = 0;
  const std::string bytes = f.file_header() + f.trace({{116, 2, 2000}}, f.raw({0, 0, 0, 0}, 4)) +
                            f.trace({{116, 2, 0}}, f.raw({0, 0, 0, 0}, 4));
  const ReadResult r = read_bytes(bytes);
  ASSERT_EQ(r.last, -1);
  EXPECT_EQ(r.interval, 2000);
  EXPECT_EQ(i16(r.traces[1].header, 116), 2000);
}

// ---------------------------------------------------------------------------
// Extended textual headers are skipped, by count or up to the end stanza.

TEST(SegyReader, ExtendedTextualHeaders) {
  struct Case {
    const char *name;
    int count;
    std::vector<std::string> texts;
    size_t kept;
  };
  const std::string end_ascii = "((SEG: EndText))";
  std::string end_ebcdic;
  for (char c : end_ascii) end_ebcdic += static_cast<char>(segy_ascii_to_ebcdic(c));
  const Case cases[] = {
      {"two by count", 2, {"FIRST", "SECOND"}, 2},
      {"until an ASCII end stanza", -1, {"FIRST", "SECOND " + end_ascii}, 2},
      {"until an EBCDIC end stanza", -1, {end_ebcdic}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SegyFile f;
    f.extended = c.count;
    f.extended_texts = c.texts;
    const std::string bytes = f.file_header() + f.trace({{188, 4, 5}}, f.raw({1, 2, 3, 4}, 4));
    const ReadResult r = read_bytes(bytes);
    ASSERT_EQ(r.last, -1) << (r.error ? r.error->message : "");
    ASSERT_EQ(r.traces.size(), 1u);
    EXPECT_EQ(i32(r.traces[0].header, 188), 5);
    ASSERT_EQ(r.extended.size(), c.kept);
    EXPECT_EQ(r.extended[0].size(), 3200u);
  }
}

// ---------------------------------------------------------------------------
// Streams that end too early, and headers that cannot be read: a clear
// error, after every complete trace before it.

struct BadCase {
  const char *name;
  std::string bytes;
  size_t traces;  // complete traces before the error
  const char *message;
};

TEST(SegyReader, TruncatedAndUnreadableStreams) {
  SegyFile f;
  const std::string head = f.file_header();
  const std::string trace = f.trace({{188, 4, 1}}, f.raw({1, 2, 3, 4}, 4));
  SegyFile ext = f;
  ext.extended = 1;
  ext.extended_texts = {"MORE TEXT"};
  auto with_binary = [](SegyFile g, std::vector<HeaderField> fields) {
    g.binary_extra = std::move(fields);
    return g.file_header();
  };
  SegyFile rev2 = f;
  rev2.revision = 0x0200;

  const BadCase cases[] = {
      {"empty", "", 0, "the SEG-Y stream is empty"},
      {"inside the textual header", head.substr(0, 1000), 0,
       "ends inside its textual header (1000 of 3200 bytes)"},
      {"at the binary header", head.substr(0, 3200), 0,
       "ends inside its binary header (0 of 400 bytes)"},
      {"inside the binary header", head.substr(0, 3300), 0,
       "ends inside its binary header (100 of 400 bytes)"},
      {"inside an extended header", ext.file_header().substr(0, 3700), 0,
       "ends inside extended textual header 1 of 1 (100 of 3200 bytes)"},
      {"inside a trace header", head + trace + trace.substr(0, 100), 1,
       "ends inside the header of trace 2 (100 of 240 bytes at offset 3856)"},
      {"inside the samples", head + trace + trace.substr(0, 250), 1,
       "ends inside the samples of trace 2 (10 of 16 bytes at offset 4096)"},
      {"format code 0", with_binary(f, {{24, 2, 0}}), 0,
       "sample format code 0 (bytes 3225-3226) is not a SEG-Y format code"},
      {"format 4", with_binary(f, {{24, 2, 4}}), 0,
       "SEG-Y sample format 4 (4-byte fixed point with gain) is not supported"},
      {"format 6", with_binary(f, {{24, 2, 6}}), 0,
       "SEG-Y sample format 6 (8-byte IEEE float) is not supported"},
      {"too many samples", with_binary(f, {{20, 2, 40000}}), 0,
       "gives 40000 samples per trace, more than the 32768"},
      {"negative extended header count", with_binary(f, {{304, 2, uint16_t(-2)}}), 0,
       "gives -2 extended textual headers"},
      {"additional trace headers", with_binary(rev2, {{306, 4, 2}}), 0,
       "2 additional trace headers behind every trace header"},
      {"revision 2 extended sample count beyond 32 bits signed",
       with_binary(rev2, {{20, 2, 0}, {68, 4, 0xFFFFFFFF}}), 0,
       "gives 4294967295 samples per trace, more than the 32768"},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = read_bytes(c.bytes);
    ASSERT_EQ(r.last, -2);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.traces.size(), c.traces);
    EXPECT_NE(r.error->message.find(c.message), std::string::npos) << r.error->message;
    EXPECT_EQ(r.error->code, 1041);
  }
}

// Revision 2 gives long traces' sample counts in a 4-byte field of its own.
// The revision's major and minor numbers are single bytes, in the same
// place in a little-endian file.
TEST(SegyReader, RevisionTwoExtendedSampleCount) {
  for (const bool big : {true, false}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    SegyFile f;
    f.big = big;
    f.revision = 0x0200;
    f.samples = 0;
    f.binary_extra = {{68, 4, 3}};
    const ReadResult r = read_bytes(f.file_header() + f.trace({}, f.raw({1, 2, 3}, 4), 0));
    ASSERT_EQ(r.last, -1) << (r.error ? r.error->message : "");
    EXPECT_EQ(r.samples, 3);
    ASSERT_EQ(r.traces.size(), 1u);
  }
}

// Additional trace headers only mean something from revision 2 on: in an
// older file those bytes are unassigned, and may hold anything.
TEST(SegyReader, RevisionOneIgnoresTheRevisionTwoFields) {
  SegyFile f;
  f.binary_extra = {{306, 4, 2}, {68, 4, 99}};
  const ReadResult r = read_bytes(f.file_header() + f.trace({}, f.raw({1, 2, 3, 4}, 4)));
  ASSERT_EQ(r.last, -1) << (r.error ? r.error->message : "");
  EXPECT_EQ(r.samples, 4);
}

TEST(SegyReader, ReadErrorsOfTheSourceAreReported) {
  struct failing_source : byte_source {
    int64_t read(void *, size_t) override { return -5; }  // EIO
  } source;
  const ReadResult r = read_all(source);
  ASSERT_EQ(r.last, -2);
  EXPECT_EQ(r.error->code, 1040);
  EXPECT_NE(r.error->message.find("error reading the SEG-Y stream at offset 0"), std::string::npos)
      << r.error->message;
}

}  // namespace
}  // namespace zemio
