// The "su" trace module: reading SU streams in either byte order, the
// vertical unit rule, bad headers, the key mapping, and writing traces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../base/io_test_helpers.h"
#include "base/file_handle.h"
#include "base/runtime.h"
#include "modules/su.h"
#include "modules/su_header.h"
#include "test_support.h"

namespace zemio {
namespace {

using testing::read_file;
using testing::real_data;
using testing::regex_literal;
using testing::ScratchDir;
using testing::write_file;

// ---------------------------------------------------------------------------
// Building SU streams byte by byte, in a chosen byte order, independently of
// the module's own swapping.

struct Field {
  // Byte position counted from the start of the trace header, used directly as an index into the
  // header string.
  int offset;
  // Size in bytes, 2 or 4 for the fields used here; put keeps just this many low bytes of the
  // value.
  int width;
  // Signed and wider than any field, so negative numbers can be given as they are: -100 in a
  // 2-byte field is stored as 0xFF9C.
  int64_t value;
};

// The description of one trace, from which su_trace builds the same trace in either byte order.
// Two streams built from one spec therefore differ in nothing but byte order.
struct TraceSpec {
  std::vector<Field> fields;   // any header fields; ns is set from samples
  std::vector<float> samples;
  int ns = -1;                 // header ns when it must differ from samples
};

// Overwrites width bytes in place, so s must already reach at + width. The bytes are cut out of
// the value by shifting, which makes the result independent of the byte order of the machine
// running the test.
void put(std::string &s, size_t at, int width, uint64_t v, bool big) {
  for (int i = 0; i < width; ++i) {
    // For 2000 (0x07D0) in two bytes, big-endian shifts by 8 and then 0, giving 07 D0;
    // little-endian shifts by 0 and then 8, giving D0 07.
    const int shift = 8 * (big ? width - 1 - i : i);
    s[at + i] = static_cast<char>((v >> shift) & 0xFF);
  }
}

// Returns a header of 240 bytes followed by 4 bytes per sample, so ten samples make 280 bytes.
// Streams of several traces are made by joining the results.
std::string su_trace(const TraceSpec &t, bool big = false) {
  std::string h(SU_HDR_BYTES, '\0');
  // Each of these bytes holds its own position, so a reader that swapped or moved any of them
  // would be noticed. Positions above 127 need an unsigned char to compare equal again.
  for (int i = 210; i < 240; ++i) h[i] = static_cast<char>(i);  // passed through as is
  // The fields go in after the fill and before the sample count, so a field listed twice takes its
  // last value and a listed SU_NS would be overwritten.
  for (const Field &f : t.fields) put(h, f.offset, f.width, static_cast<uint64_t>(f.value), big);
  // The count is an unsigned 16-bit number: 32769 is stored as 0x8001, which a signed reading
  // would turn negative. The tests of over-long traces depend on this.
  put(h, SU_NS, 2, static_cast<uint64_t>(t.ns >= 0 ? t.ns : static_cast<int>(t.samples.size())),
      big);
  std::string samples(4 * t.samples.size(), '\0');
  // The float goes through its bit pattern because put shifts integers; no value is converted, so
  // NaNs and exact bits survive.
  for (size_t i = 0; i < t.samples.size(); ++i)
    put(samples, 4 * i, 4, std::bit_cast<uint32_t>(t.samples[i]), big);
  return h + samples;
}

// Steps of 0.25 are exact in a float at the sizes used here, even at 32769 samples, so the tests
// can compare samples with equality and need no tolerance.
std::vector<float> ramp(int n, float start = 0.5f) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = start + static_cast<float>(i) * 0.25f;
  return v;
}

// Lets samples be compared as integers, since a NaN is not equal to itself as a float.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// What a read gave, without the record's room for 32768 samples.
struct Record {
  // The delay and the unit are kept as the reader converted them; the stream's own delay is still
  // in the header bytes.
  int il, second, fourth, trid, ns, dt, delrt, is_time;
  std::vector<unsigned char> header;
  std::vector<uint32_t> sample_bits;  // compared bit for bit, NaNs included
  // Copies everything out of the trace, because read_all hands the same trace to the next read,
  // which overwrites it.
  explicit Record(const trace_record &t)
      : il(t.il), second(t.second), fourth(t.fourth), trid(t.trid), ns(t.ns), dt(t.dt),
        delrt(t.delrt), is_time(t.is_time), header(t.header, t.header + SU_HDR_BYTES) {
    // The first ns samples alone are taken; what lies beyond them in the trace may be left from a
    // longer one.
    for (int i = 0; i < t.ns; ++i) sample_bits.push_back(bits(t.samples[i]));
  }
  // Turns the stored bits back into a float; i must be below ns, as there is no bounds check.
  float sample(int i) const { return std::bit_cast<float>(sample_bits[static_cast<size_t>(i)]); }
};

// Common ground for the tests. A test changes settings or context first and then calls reader or
// writer, which hand them to a fresh module. Settings are assigned at that moment, so a later
// change reaches just the modules made after it, while context is passed by address and is shared
// by them all.
class Su : public ::testing::Test {
 protected:
  // What the streams of a test are opened with.
  su_settings settings;
  // Failures of reads and writes that a test does not look at.
  ErrorSlot error_;

  // Opens an existing file, or standard input for "-", for reading. A failed open is recorded as a
  // test failure but the module is still returned, so the test goes on.
  module_ptr reader_of_file(const std::string &path) {
    module_ptr m = io_module_get("su");
    // Settings and field context are put in place before the open, so that nothing the module does
    // from then on sees the defaults.
    as_su_instance(m.get()).settings = settings;
    m->field_context = &context;
    ErrorSlot error;
    EXPECT_EQ(zemio_module_open(m.get(), path, O_RDONLY, error), 0)
        << (error ? error->message : "");
    return m;
  }
  // Writes the bytes to a new scratch file and opens that. The counter gives each call its own
  // name, so a test can hold several readers at once without one overwriting the other's input.
  module_ptr reader(const std::string &bytes) {
    const std::string path = dir.file("in" + std::to_string(++files_) + ".su");
    write_file(path, bytes);
    return reader_of_file(path);
  }
  // The file must not exist yet: O_EXCL makes the open fail on a name already used, so tests that
  // write in a loop need a new name each time round.
  module_ptr writer(const std::string &path) {
    module_ptr m = io_module_get("su");
    as_su_instance(m.get()).settings = settings;
    m->field_context = &context;
    ErrorSlot error;
    EXPECT_EQ(zemio_module_open(m.get(), path, O_WRONLY | O_CREAT | O_EXCL, error), 0)
        << (error ? error->message : "");
    return m;
  }
  // Closes first and returns the path after, so that buffered output has reached the file before
  // the caller reads it. The module keeps its path after the close.
  static std::string close_output(module_ptr &m) {
    ErrorSlot error;
    EXPECT_EQ(zemio_module_close(m.get(), error), 0);
    return m->path;
  }
  // Every trace of a stream, until the end (anything else fails the test).
  std::vector<Record> read_all(module_instance *m) {
    // Return code 0 is a trace and -1 the end of input. A rejected trace (-2) or a fatal error
    // also leaves the loop, and then the check on rc fails, so streams with expected rejections
    // need their own loop.
    std::vector<Record> out;
    auto t = zemio_alloc_trace();
    int rc;
    while ((rc = zemio_module_next_trace(m, t.get(), error_)) == 0) out.emplace_back(*t);
    EXPECT_EQ(rc, -1);
    return out;
  }

  ScratchDir dir;
  // The second value comes from the crossline field and the fourth from no field at all; tests
  // that need an offset or a 2D line assign another pair.
  field_context_t context{2, 0};
  // Numbers the scratch files of one test; reader advances it, and tests that write without
  // reading advance it themselves.
  int files_ = 0;
};

// Uses EXPECT throughout, so one run shows all the fields that differ in a trace, and the trace
// number is attached to each failure.
void expect_same_record(const Record &a, const Record &b, size_t index) {
  SCOPED_TRACE("trace " + std::to_string(index));
  EXPECT_EQ(a.il, b.il);
  EXPECT_EQ(a.second, b.second);
  EXPECT_EQ(a.fourth, b.fourth);
  EXPECT_EQ(a.trid, b.trid);
  EXPECT_EQ(a.ns, b.ns);
  EXPECT_EQ(a.dt, b.dt);
  EXPECT_EQ(a.delrt, b.delrt);
  EXPECT_EQ(a.is_time, b.is_time);
  EXPECT_EQ(a.header, b.header);
  EXPECT_EQ(a.sample_bits, b.sample_bits);
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(Su, BigEndianStreamEqualsItsLittleEndianTwin) {
  context = {2, 3};  // inline/crossline, offset as the fourth value
  std::vector<TraceSpec> traces;
  // The values are chosen to expose swapping mistakes: negative 2-byte and 4-byte numbers need
  // sign extension, 70000 does not fit in 16 bits, and the samples start at a different value in
  // each trace.
  for (int i = 0; i < 3; ++i)
    traces.push_back({{{SU_TRACL, 4, 1000 + i},
                       {SU_TRID, 2, 1},
                       {SU_OFFSET, 4, -250 * i},
                       {SU_SCALCO, 2, -100},
                       {SU_DELRT, 2, -8},
                       {SU_DT, 2, 2000},
                       {SU_INLINE, 4, 70000 + i},
                       {SU_CROSSLINE, 4, 123456},
                       {SU_MARK, 2, 7}},
                      ramp(9, static_cast<float>(i) - 1000.f)});
  std::string little, big;
  for (const auto &t : traces) {
    little += su_trace(t, false);
    big += su_trace(t, true);
  }
  // If the two streams were the same, the comparison below would pass without any swapping being
  // tested.
  ASSERT_NE(little, big);

  module_ptr le = reader(little);
  const auto le_records = read_all(le.get());
  // Set after the little-endian reader was opened, which has its own settings by now and is not
  // affected.
  settings.input_byte_order = 4321;
  module_ptr be = reader(big);
  const auto be_records = read_all(be.get());
  ASSERT_EQ(le_records.size(), 3u);
  ASSERT_EQ(be_records.size(), 3u);
  EXPECT_TRUE(be->swab);
  EXPECT_FALSE(le->swab);
  for (size_t i = 0; i < 3; ++i) expect_same_record(le_records[i], be_records[i], i);

  // Equal records could still be wrong in the same way, so the last trace is also checked against
  // known numbers. Its offset is -250 * 2 = -500, and its delay of -8 milliseconds comes out as
  // -8000 because an interval of 2000 means time.
  const Record &r = be_records[2];
  EXPECT_EQ(r.il, 70002);
  EXPECT_EQ(r.second, 123456);
  EXPECT_EQ(r.fourth, -500);
  EXPECT_EQ(r.delrt, -8000);
  EXPECT_EQ(su_get_i32(r.header.data(), SU_TRACL), 1002);
  EXPECT_EQ(su_get_i16(r.header.data(), SU_SCALCO), -100);
  for (int i = 210; i < 240; ++i) EXPECT_EQ(r.header[i], i) << "byte " << i;  // never swapped
  // The third ramp starts at 2 - 1000 = -998, and eight steps of 0.25 bring it to -996.
  EXPECT_EQ(r.sample(8), 2.f - 1000.f + 8 * 0.25f);
  // The little-endian record's header is the stream's header, byte for byte.
  EXPECT_EQ(0, std::memcmp(le_records[0].header.data(), little.data(), SU_HDR_BYTES));
}

// The reader multiplies the header's delay by 1000 for time or by 10 for depth. The choice between
// them falls to the settings first and to the sample interval when those leave the unit
// unspecified.
TEST_F(Su, VerticalUnitFollowsTheIntervalUnlessTold) {
  struct Case {
    int dt, delrt, write_time, write_depth;
    // Expected values are in the trace's units, not the header's; the product needs more than 16
    // bits, as -32768 * 1000 shows.
    int expected_delrt, expected_is_time;
  };
  const std::vector<Case> cases = {
      {4000, 100, 0, 0, 100000, 1},  // milliseconds: a time interval in microseconds
      {500, 100, 0, 0, 1000, 0},     // below 1000: depth, in decimetres
      {1000, 100, 0, 0, 100000, 1},  // the boundary is time
      {999, 100, 0, 0, 1000, 0},
      {500, 100, 1, 0, 100000, 1},   // write_time wins over the interval
      {4000, 100, 0, 1, 1000, 0},    // write_depth wins over the interval
      {4000, -30, 0, 0, -30000, 1},  // negative delays sign-extended
      {4000, -32768, 0, 0, -32768000, 1},
      {12, -7, 0, 0, -70, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("dt " + std::to_string(c.dt) + " delrt " + std::to_string(c.delrt) +
                 " time " + std::to_string(c.write_time) + " depth " +
                 std::to_string(c.write_depth));
    // Turns the two flags into the single setting. With neither flag set the unit stays
    // unspecified, which is what leaves the decision to the interval.
    settings.unit = c.write_time    ? vertical_unit::time
                    : c.write_depth ? vertical_unit::depth
                                    : vertical_unit::unspecified;
    const std::string in = su_trace({{{SU_DT, 2, c.dt}, {SU_DELRT, 2, c.delrt}}, ramp(4)});
    module_ptr m = reader(in);
    auto t = zemio_alloc_trace();
    ASSERT_EQ(zemio_module_next_trace(m.get(), t.get(), error_), 0);
    EXPECT_EQ(t->dt, c.dt);
    EXPECT_EQ(t->delrt, c.expected_delrt);
    EXPECT_EQ(t->is_time, c.expected_is_time);

    // Written back, the delay is the stream's again.
    module_ptr out = writer(dir.file("out" + std::to_string(files_) + ".su"));
    // The writer has to divide by the factor the reader used: 100000 as time and 1000 as depth
    // must both become 100 again. The output name borrows the number the reader just took, so it
    // is new in each case.
    ASSERT_EQ(zemio_module_write_trace(out.get(), t.get(), error_), 0);
    const std::string written = read_file(close_output(out));
    // Comparing the whole trace also shows that no other header byte was disturbed on the way
    // through.
    EXPECT_EQ(written, in);
  }
}

// A rejected header still says how long its trace is: its samples are
// skipped, so the traces after it are read whole.  What was lost is
// counted for the run to report, and a stream that ends inside a trace
// says where and how much of it was there.
TEST_F(Su, RejectedTracesAreSkippedByTheirOwnLengthAndCounted) {
  // The offsets and byte counts below follow from these sizes: 1500 samples make 240 + 6000 = 6240
  // bytes, 1000 make 4240, 32768 make 131312, 32769 make 131316, and a trace without samples is
  // 240.
  const std::string good = su_trace({{{SU_INLINE, 4, 5}, {SU_DT, 2, 4000}}, ramp(1500)});
  const std::string other_count = su_trace({{{SU_INLINE, 4, 6}}, ramp(1000)});
  const std::string next = su_trace({{{SU_INLINE, 4, 77}}, ramp(1500)});
  const std::string longest = su_trace({{}, ramp(32768)});
  const std::string too_long = su_trace({{}, ramp(32769)});
  const std::string empty = su_trace({{}, {}});
  struct Case {
    const char *name;
    std::string stream;
    std::vector<int> results;  // of each next_trace call, ending with -1
    std::vector<int> inlines;  // of the traces read
    // In order: traces rejected, bytes they took, whether the stream was cut, where the cut trace
    // began, how much of it was there, and how much its header promised.
    su_input_losses losses;
    std::string warnings;
  };
  // In the first cut case 1000 bytes of a 4240-byte trace remain: 240 of header and 760 of 4000
  // sample bytes. The call then returns -1 instead of -2, as no trace can follow. A stream cut
  // inside a header has a wanted size of 0, because the sample count was never read.
  const std::vector<Case> cases = {
      {"a sample count unlike the first trace's", good + other_count + next, {0, -2, 0, -1},
       {5, 77}, {1, 4240, false, 0, 0, 0},
       "zemio Warning: trace error at offset 6240: inconsistent sample count (1500 vs 1000)\n"},
      {"more samples than a trace may have", longest + too_long + longest, {0, -2, 0, -1}, {0, 0},
       {1, 131316, false, 0, 0, 0},
       "zemio Warning: trace error at offset 131312: sample count too high (32769)\n"},
      {"a first trace that is too long", too_long + su_trace({{}, ramp(10)}), {-2, 0, -1}, {0},
       {1, 131316, false, 0, 0, 0},
       "zemio Warning: trace error at offset 0: sample count too high (32769)\n"},
      {"a rejected trace cut short", good + other_count.substr(0, 1000), {0, -1}, {5},
       {1, 1000, true, 6240, 1000, 4240},
       "zemio Warning: trace error at offset 6240: inconsistent sample count (1500 vs 1000)\n"
       "zemio Warning: expected 4000 bytes, read 760\n"},
      {"a rejected trace cut short after a record's worth of its samples",
       too_long.substr(0, SU_HDR_BYTES + 4 * 32768 + 2), {-1}, {},
       {1, 131314, true, 0, 131314, 131316},
       "zemio Warning: trace error at offset 0: sample count too high (32769)\n"
       "zemio Warning: expected 4 bytes, read 2\n"},
      // The first trace fixes the sample count, even at 0.
      {"a first trace of no samples", empty + other_count + empty, {0, -2, 0, -1}, {0, 0},
       {1, 4240, false, 0, 0, 0},
       "zemio Warning: trace error at offset 240: inconsistent sample count (0 vs 1000)\n"},
      {"a stream that ends right after a header", good + next.substr(0, SU_HDR_BYTES), {0, -1},
       {5}, {0, 0, true, 6240, 240, 6240}, ""},
      {"a stream that ends inside a header", good + next.substr(0, 100), {0, -1}, {5},
       {0, 0, true, 6240, 100, 0}, "zemio Warning: expected 240 bytes, read 100\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    module_ptr m = reader(c.stream);
    auto t = zemio_alloc_trace();
    ::testing::internal::CaptureStderr();
    std::vector<int> results;
    std::vector<int> inlines;
    // Starts at 0 to enter the loop and stops at -1; the limit of ten calls keeps a reader that
    // never reports the end from hanging the test.
    for (int r = 0; r != -1 && results.size() < 10;) {
      r = zemio_module_next_trace(m.get(), t.get(), error_);
      results.push_back(r);
      // The inline number is looked at after a good read alone, since a rejected trace gives the
      // test nothing to check there.
      if (r == 0) inlines.push_back(t->il);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings);
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(inlines, c.inlines);
    // The counts are read once the stream is used up, when both the rejections and a cut at the
    // end have been recorded.
    const su_input_losses &l = as_su_instance(m.get()).losses;
    EXPECT_EQ(l.rejected_traces, c.losses.rejected_traces);
    EXPECT_EQ(l.rejected_bytes, c.losses.rejected_bytes);
    EXPECT_EQ(l.truncated, c.losses.truncated);
    EXPECT_EQ(l.truncated_at, c.losses.truncated_at);
    EXPECT_EQ(l.truncated_got, c.losses.truncated_got);
    EXPECT_EQ(l.truncated_want, c.losses.truncated_want);
  }
}

// A big-endian stream read as little-endian (and the other way round)
// loses its traces; the first header then reads soundly the other way,
// which the run turns into a hint.
TEST_F(Su, AStreamInTheOtherByteOrderGetsAHint) {
  struct Case {
    const char *name;
    bool stream_big;
    int read_as;
    // The name of the byte order to try instead, or nothing when the stream was read in the right
    // one.
    std::optional<std::string> hint;
  };
  const std::vector<Case> cases = {
      {"big-endian read as little", true, 1234, "big"},
      {"little-endian read as big", false, 4321, "little"},
      {"read in its own byte order", true, 4321, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    settings.input_byte_order = c.read_as;
    std::string stream;
    // A count of 1751 is 0x06D7, which reads as 0xD706 = 55046 the wrong way round. That is above
    // the limit of 32768, so the first header is rejected.
    for (int i = 0; i < 3; ++i) stream += su_trace({{{SU_DT, 2, 4000}}, ramp(1751)}, c.stream_big);
    module_ptr m = reader(stream);
    ::testing::internal::CaptureStderr();
    // The wrong count asks for about 220000 bytes of samples while the stream holds 21732 in all,
    // so skipping runs into the end. The first call thus returns -1, as read_all requires; a much
    // longer stream would give -2 and fail here.
    read_all(m.get());
    ::testing::internal::GetCapturedStderr();
    // Asked after reading, because the hint rests on what happened to the first header and the
    // traces.
    EXPECT_EQ(su_other_byte_order_hint(as_su_instance(m.get())), c.hint);
  }
}

// A stream may end between traces without a word. Anywhere else the incomplete trace is dropped
// with a warning, and the traces before it are still delivered. The cut at 252 leaves 240 bytes of
// header and 12 of the 40 sample bytes.
TEST_F(Su, EndOfInput) {
  const std::string whole = su_trace({{}, ramp(10)});
  struct Case {
    const char *name;
    std::string stream;
    int traces;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"empty stream", "", 0, ""},
      {"at a trace boundary", whole + whole, 2, ""},
      {"inside a header", whole + whole.substr(0, 100), 1,
       "zemio Warning: expected 240 bytes, read 100\n"},
      {"inside the samples", whole + whole.substr(0, 252), 1,
       "zemio Warning: expected 40 bytes, read 12\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    module_ptr m = reader(c.stream);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_all(m.get()).size(), static_cast<size_t>(c.traces));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
  }
}

// The start of the input is read ahead to be looked at; the traces, the
// end of input and its warnings come out as if it had not been.
TEST_F(Su, CheckingTheStartLosesNothing) {
  const std::string whole = su_trace({{{SU_TRACL, 4, 7}}, ramp(10)});
  struct Case {
    const char *name;
    std::string stream;
    int traces;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"empty stream", "", 0, ""},
      {"one trace", whole, 1, ""},
      {"three traces", whole + whole + whole, 3, ""},
      {"cut inside the first header", whole.substr(0, 100), 0,
       "zemio Warning: expected 240 bytes, read 100\n"},
      {"cut inside the first samples", whole.substr(0, 252), 0,
       "zemio Warning: expected 40 bytes, read 12\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The first reader goes straight to the traces and sets the standard; the second gets the same
    // bytes in a file of its own and is checked before it is read.
    module_ptr plain = reader(c.stream);
    ::testing::internal::CaptureStderr();
    const auto expected = read_all(plain.get());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);

    module_ptr checked = reader(c.stream);
    ::testing::internal::CaptureStderr();
    ErrorSlot error;
    // An empty or cut stream is no reason to refuse the input, so the check returns 0 without an
    // error in each of these cases.
    EXPECT_EQ(zemio_module_check_input(checked.get(), error), 0);
    EXPECT_FALSE(error);
    EXPECT_EQ(zemio_module_check_input(checked.get(), error), 0);  // once is enough
    const auto got = read_all(checked.get());
    // The capture spans the check and the reading together, so a warning given by both would show
    // up as a duplicate.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.traces));
    // Guards the loop below, which uses one index for both lists.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) expect_same_record(got[i], expected[i], i);
  }
}

// A SEG-Y file given as SU is refused at its start, whether someone asked
// first or the first read finds out; its SU twin is not.
TEST_F(Su, SegyInputIsRefusedAtItsStart) {
  for (const char *name : {"f3_cube.sgy", "f3_cube_ibm.sgy", "penobscot_xl1155.sgy"}) {
    SCOPED_TRACE(name);
    const std::string path = real_data(name);
    // Skipping leaves the whole test, so the names after a missing file are not tried.
    if (path.empty()) GTEST_SKIP() << name << " not available";
    // Replaces the four characters of ".sgy"; the SU twin is expected in the same directory under
    // the same name.
    const std::string twin = path.substr(0, path.size() - 4) + ".su";

    module_ptr asked = reader_of_file(path);
    ErrorSlot error;
    EXPECT_EQ(zemio_module_check_input(asked.get(), error), -1);
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("looks like a SEG-Y file"), std::string::npos) << error->message;
    EXPECT_NE(error->message.find("type=segy"), std::string::npos) << error->message;

    module_ptr unasked = reader_of_file(path);
    auto t = zemio_alloc_trace();
    ErrorSlot read_error;
    // Anything below -1 keeps the refusal apart from a plain end of input, which would look like
    // an empty file to the caller.
    EXPECT_LT(zemio_module_next_trace(unasked.get(), t.get(), read_error), -1);
    ASSERT_TRUE(read_error);
    // Both ways of finding out must give the user the same text, including the advice on the type.
    EXPECT_EQ(read_error->message, error->message);

    module_ptr su_twin = reader_of_file(twin);
    ErrorSlot twin_error;
    EXPECT_EQ(zemio_module_check_input(su_twin.get(), twin_error), 0);
    // After a passed check the twin must still deliver traces, so the check is not refusing or
    // swallowing real SU data.
    EXPECT_FALSE(read_all(su_twin.get()).empty());
  }
}

// Samples equal to -999.25 become NaN when the setting is on. The match is exact: -999.2499 is a
// different float close by and must stay.
TEST_F(Su, FixInvalidSamples) {
  const std::vector<float> in = {-999.25f, -999.2499f, 1.0f, -999.25f, -999.0f};
  struct Case {
    bool big_endian, fix;
  };
  // The big-endian case matters because the comparison with -999.25 only works on values already
  // swapped into the machine's order.
  for (const Case &c : std::vector<Case>{{false, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::string(c.big_endian ? "big" : "little") + (c.fix ? ", fixed" : ""));
    settings.input_byte_order = c.big_endian ? 4321 : 1234;
    settings.fix_invalid_samples = c.fix;
    module_ptr m = reader(su_trace({{}, in}, c.big_endian));
    auto t = zemio_alloc_trace();
    ASSERT_EQ(zemio_module_next_trace(m.get(), t.get(), error_), 0);
    for (size_t i = 0; i < in.size(); ++i) {
      // The replaced sample is compared by its bits, because a NaN compared as a float would fail
      // even when it is right.
      if (c.fix && in[i] == -999.25f)
        EXPECT_EQ(bits(t->samples[i]), 0x7FC00000u) << i;
      else
        EXPECT_EQ(t->samples[i], in[i]) << i;
    }
  }
}

// The two numbers of the field context select which header fields carry the second and fourth
// values. The test reads one header under many contexts, then packs new values and checks that the
// same fields, and no others, were changed.
TEST_F(Su, KeyMappingByFieldContext) {
  // Every carrying field holds a distinct value, so a wrong mapping shows.
  const std::vector<Field> fields = {
      {SU_TRACR, 4, 601},   {SU_EP, 4, 1301},     {SU_CDP, 4, 801},    {SU_CDPT, 4, 401},
      {SU_OFFSET, 4, -301}, {SU_TATYP, 2, -1801}, {SU_AFILS, 2, 1701}, {SU_HCS, 2, -1601},
      {SU_GRNLOF, 2, -1401}, {SU_INLINE, 4, 101}, {SU_CROSSLINE, 4, 201}, {SU_MARK, 2, 501},
  };
  struct Case {
    int second_field, fourth_field;
    int il, second, fourth;  // expected on reading (12345 = left as it was)
    // Header positions that the two values are read from and written to, with -1 where the context
    // gives the value no field.
    int second_offset, fourth_offset;
  };
  // Differs from each value in the header, so a result of 12345 can only mean that the reader left
  // the member alone.
  constexpr int KEEP = 12345;
  // The inline number is read with second field 2 alone; the other contexts leave it untouched. A
  // second field without a place in the header, such as 0, 1 or 9, does not stop the fourth value
  // from being read.
  const std::vector<Case> cases = {
      {2, 0, 101, 201, KEEP, SU_CROSSLINE, -1},
      {6, 3, KEEP, 601, -301, SU_TRACR, SU_OFFSET},
      {8, 4, KEEP, 801, 401, SU_CDP, SU_CDPT},
      {13, 5, KEEP, 1301, 501, SU_EP, SU_MARK},
      {14, 6, KEEP, -1401, 601, SU_GRNLOF, SU_TRACR},
      {0, 7, KEEP, KEEP, -301, -1, SU_OFFSET},
      {1, 12, KEEP, KEEP, -301, -1, SU_OFFSET},
      {9, 13, KEEP, KEEP, 1301, -1, SU_EP},
      {2, 15, 101, 201, -301, SU_CROSSLINE, SU_OFFSET},
      {2, 16, 101, 201, -1601, SU_CROSSLINE, SU_HCS},
      {2, 17, 101, 201, 1701, SU_CROSSLINE, SU_AFILS},
      {2, 18, 101, 201, -1801, SU_CROSSLINE, SU_TATYP},
      {2, 1, 101, 201, KEEP, SU_CROSSLINE, -1},
  };
  const std::string stream = su_trace({fields, ramp(3)});
  for (const auto &c : cases) {
    SCOPED_TRACE("context {" + std::to_string(c.second_field) + ", " +
                 std::to_string(c.fourth_field) + "}");
    context = {c.second_field, c.fourth_field};
    module_ptr m = reader(stream);
    auto t = zemio_alloc_trace();
    // Planted before the read, as there is otherwise no telling an untouched member from one set
    // to its starting value.
    t->il = t->second = t->fourth = KEEP;
    ASSERT_EQ(zemio_module_next_trace(m.get(), t.get(), error_), 0);
    EXPECT_EQ(t->il, c.il);
    EXPECT_EQ(t->second, c.second);
    EXPECT_EQ(t->fourth, c.fourth);

    // Writing puts new values into exactly the carrying fields; 2-byte fields
    // keep the low 16 bits.
    t->il = -9;
    t->second = 70000;
    t->fourth = -70001;
    unsigned char packed[SU_HDR_BYTES];
    su_pack_header(m.get(), packed, t.get());
    // Starts from the header as it was read, so any byte that packing changes beyond the carrying
    // fields makes the comparison fail.
    std::string expected = stream.substr(0, SU_HDR_BYTES);
    // Writing follows the rule of reading: without second field 2 the new inline value of -9 must
    // not reach the header.
    if (c.second_field == 2) put(expected, SU_INLINE, 4, static_cast<uint64_t>(-9), false);
    for (const auto &[offset, value] :
         {std::pair{c.second_offset, 70000}, std::pair{c.fourth_offset, -70001}}) {
      if (offset < 0) continue;
      // These five fields are two bytes wide. Writing four would spill into the neighbouring
      // field, which the comparison would catch.
      const int width = (offset == SU_GRNLOF || offset == SU_MARK || offset == SU_HCS ||
                         offset == SU_AFILS || offset == SU_TATYP)
                            ? 2
                            : 4;
      // In a 2-byte field 70000 (0x11170) keeps 0x1170 = 4464, and -70001 keeps -4465. Nothing is
      // clamped or reported.
      put(expected, static_cast<size_t>(offset), width, static_cast<uint64_t>(value), false);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char *>(packed), SU_HDR_BYTES), expected);
    // Packing also updates the trace's own header, so it ends up equal to the bytes that were
    // handed out.
    EXPECT_EQ(0, std::memcmp(packed, t->header, SU_HDR_BYTES));
  }
  EXPECT_EQ(static_cast<int16_t>(70000 & 0xFFFF), 4464);  // what a 2-byte field keeps
}

using SuDeathTest = Su;

// Packed samples are smaller than floats, one byte each for trace code 201 and two for 202. The
// reader takes exactly that many bytes before it gives up with a fatal error.
TEST_F(Su, PackedSamplesAreRefusedAfterTheirSamplesAreRead) {
  struct Case {
    int trid;
    const char *message;
  };
  for (const Case &c : std::vector<Case>{
           {201, "zemio does not support 1-byte CHARPACK sample data."},
           {202, "zemio does not support 2-byte SHORTPACK sample data."}}) {
    SCOPED_TRACE(c.trid);
    // ns 8: 8 or 16 bytes of packed samples follow the header.
    const int bytes = c.trid == 201 ? 8 : 16;
    // The spec has no float samples but an explicit count of 8, and the packed bytes are appended
    // by hand.
    std::string stream = su_trace({{{SU_TRID, 2, c.trid}}, {}, 8}) + std::string(bytes, '\1');
    module_ptr m = reader(stream);
    auto t = zemio_alloc_trace();
    ErrorSlot error;
    EXPECT_LT(zemio_module_next_trace(m.get(), t.get(), error), -1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, c.message);
    // The position is 248 for one-byte samples and 256 for two-byte ones; reading them as floats
    // would have asked for 32 bytes.
    EXPECT_EQ(zemio_module_get_fh(m.get())->position, 240 + bytes);

    // Cut short, the stream ends before the refusal.
    module_ptr short_stream = reader(stream.substr(0, stream.size() - 1));
    ::testing::internal::CaptureStderr();
    // One byte short counts as the end of input, not as unsupported data, so the result is -1.
    EXPECT_EQ(zemio_module_next_trace(short_stream.get(), t.get(), error_), -1);
    ::testing::internal::GetCapturedStderr();
  }
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(Su, MissingTracesAreWrittenAsNaNWithTrid30000) {
  // The trace starts with an ordinary code of 1 and real sample values. The writer must replace
  // both because of the missing flag, while the rest of the header is filled in as usual.
  module_ptr out = writer(dir.file("out.su"));
  auto t = zemio_alloc_trace();
  t->missing = 1;
  t->trid = 1;
  t->ns = 6;
  t->dt = 4000;
  t->il = 12;
  t->second = 34;
  t->is_time = 1;
  t->delrt = 8000;
  for (int i = 0; i < 6; ++i) t->samples[i] = 3.0f;  // must not appear
  ASSERT_EQ(zemio_module_write_trace(out.get(), t.get(), error_), 0);
  const std::string written = read_file(close_output(out));
  // Six samples of 4 bytes follow the header. The size is asserted first because the checks below
  // read at fixed positions.
  ASSERT_EQ(written.size(), 240u + 24u);
  const auto *h = reinterpret_cast<const unsigned char *>(written.data());
  EXPECT_EQ(su_get_i16(h, SU_TRID), 30000);
  EXPECT_EQ(su_get_u16(h, SU_NS), 6);
  EXPECT_EQ(su_get_u16(h, SU_DT), 4000);
  // The delay of 8000 is in microseconds since is_time is set, and the header takes milliseconds.
  EXPECT_EQ(su_get_i16(h, SU_DELRT), 8);
  EXPECT_EQ(su_get_i32(h, SU_INLINE), 12);
  EXPECT_EQ(su_get_i32(h, SU_CROSSLINE), 34);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(load<uint32_t>(h + 240 + 4 * i), 0x7FC00000u) << i;
}

TEST_F(Su, HeaderlessOutputAndTheProtocolTwoMarker) {
  struct Case {
    int no_headers, interactive;
    // With headers it is 240, and without them 0, except under protocol 2, where a marker of 1 + 3
    // * 4 = 13 bytes takes the header's place.
    size_t prefix_bytes;  // before the samples of each trace
  };
  for (const Case &c : std::vector<Case>{{0, 0, 240}, {0, 1, 240}, {1, 0, 0}, {1, 1, 0}, {1, 2, 13}}) {
    SCOPED_TRACE("no_headers " + std::to_string(c.no_headers) + " protocol " +
                 std::to_string(c.interactive));
    settings.no_headers = c.no_headers;
    settings.interactive = c.interactive;
    // No reader advances the counter in this test, so it is done here; a repeated name would make
    // the exclusive open fail.
    module_ptr out = writer(dir.file("out" + std::to_string(++files_) + ".su"));
    auto t = zemio_alloc_trace();
    t->ns = 3;
    t->dt = 2000;
    t->il = -4;
    t->second = 70000;
    t->fourth = 9;
    for (int trace = 0; trace < 2; ++trace) {
      // Both traces get their own values, 0 to 2 and 10 to 12, so a trace written twice or out of
      // order is noticed.
      for (int i = 0; i < 3; ++i) t->samples[i] = static_cast<float>(10 * trace + i);
      ASSERT_EQ(zemio_module_write_trace(out.get(), t.get(), error_), 0);
    }
    const std::string written = read_file(close_output(out));
    // Three samples of 4 bytes follow the prefix, so a trace takes 252, 12 or 25 bytes.
    const size_t per_trace = c.prefix_bytes + 12;
    ASSERT_EQ(written.size(), 2 * per_trace);
    for (int trace = 0; trace < 2; ++trace) {
      const auto *p = reinterpret_cast<const unsigned char *>(written.data()) + trace * per_trace;
      if (c.prefix_bytes == 13) {
        EXPECT_EQ(p[0], 'T');
        EXPECT_EQ(load<int32_t>(p + 1), -4);
        EXPECT_EQ(load<int32_t>(p + 5), 70000);
        // The marker carries the fourth value even though this context gives it no header field.
        EXPECT_EQ(load<int32_t>(p + 9), 9);
      } else if (c.prefix_bytes == 240) {
        EXPECT_EQ(su_get_u16(p, SU_NS), 3);
      }
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(load<float>(p + c.prefix_bytes + 4 * i), static_cast<float>(10 * trace + i));
    }
  }
}

TEST_F(Su, LostOutputFailsTheClose) {
  // Opened by hand, since the fixture's writer insists on creating its file and the device already
  // exists.
  module_ptr out = io_module_get("su");
  out->field_context = &context;
  ErrorSlot error;
  ASSERT_EQ(zemio_module_open(out.get(), "/dev/full", O_WRONLY, error), 0);
  auto t = zemio_alloc_trace();
  t->ns = 10;
  ::testing::internal::CaptureStderr();
  // One small trace fits in the output buffer, so nothing has reached the device yet and the write
  // succeeds.
  ASSERT_EQ(zemio_module_write_trace(out.get(), t.get(), error_), 0);  // still buffered
  // Closing sends the buffered bytes, and the device refuses them. If this result were ignored,
  // the lost trace would go unnoticed.
  EXPECT_EQ(zemio_module_close(out.get(), error), -1);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->is(ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM));
  EXPECT_EQ(error->message, "error closing file '/dev/full': No space left on device");
}

// Run in a child: the test puts /dev/full on its standard output.  Traces
// wait in the output buffer; the failure comes with the flush that sends
// them.
TEST_F(SuDeathTest, WriteFailuresOnAStreamAreReturned) {
  auto t = zemio_alloc_trace();
  t->ns = 10;
  // The child exits with 0 only when the write succeeded, the flush failed and the message
  // matches; 9 stands for anything else. It leaves through _Exit, so no destructor or exit handler
  // runs after the verdict.
  EXPECT_EXIT(
      {
        ::dup2(::open("/dev/full", O_WRONLY), 1);
        module_ptr out = io_module_get("su");
        out->field_context = &context;
        ErrorSlot error;
        zemio_module_open(out.get(), "-", O_WRONLY, error);
        const int written = zemio_module_write_trace(out.get(), t.get(), error);
        const int flushed = zemio_module_flush(out.get(), error);
        std::_Exit(written == 0 && flushed == -1 && error &&
                           error->message == "error writing trace samples: No space left on device"
                       ? 0
                       : 9);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Su, OpenAndCloseMisuse) {
  module_ptr m = io_module_get("su");
  m->field_context = &context;
  ErrorSlot error;
  ::testing::internal::CaptureStderr();
  // Closing a module that was never opened is reported on standard error but returns success and
  // leaves the module usable.
  EXPECT_EQ(zemio_module_close(m.get(), error), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zemio Warning: Programmer error: closing module that isn't open.\n");

  EXPECT_EQ(zemio_module_open(m.get(), dir.file("absent.su"), O_RDONLY, error), -1);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "error opening file '" + dir.file("absent.su") +
                                "' for reading: No such file or directory");
  // The path is set even though the open failed, so it cannot be used to tell whether a module is
  // open.
  EXPECT_EQ(m->path, dir.file("absent.su"));

  // A second open without a close: warned about, and the new file is used.
  write_file(dir.file("one.su"), su_trace({{{SU_INLINE, 4, 1}}, ramp(2)}));
  write_file(dir.file("two.su"), su_trace({{{SU_INLINE, 4, 2}}, ramp(2)}));
  // Clears the error of the failed open, so that the slot is empty for the opens that follow.
  error.reset();
  ASSERT_EQ(zemio_module_open(m.get(), dir.file("one.su"), O_RDONLY, error), 0);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(zemio_module_open(m.get(), dir.file("two.su"), O_RDONLY, error), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zemio Warning: Programmer error: module already open (leaking fh).\n");
  auto t = zemio_alloc_trace();
  ASSERT_EQ(zemio_module_next_trace(m.get(), t.get(), error_), 0);
  // The inline number tells the files apart: 2 can only come from the second file, so the second
  // open really took over.
  EXPECT_EQ(t->il, 2);
  EXPECT_EQ(zemio_module_get_fh(m.get())->name, dir.file("two.su"));
  EXPECT_EQ(zemio_module_close(m.get(), error), 0);
}

TEST_F(SuDeathTest, AskingAClosedModuleForItsHandleAborts) {
  module_ptr m = io_module_get("su");
  m->field_context = &context;
  // The call is made in a child process, so the abort ends the child and the test itself carries
  // on.
  EXPECT_EXIT(zemio_module_get_fh(m.get()), ::testing::KilledBySignal(SIGABRT),
              regex_literal("Programmer error: requesting fh for module that isn't open.\n"));
}

// ---------------------------------------------------------------------------
// Real data

TEST_F(Su, F3CubeReadsAndWritesBackUnchanged) {
  const std::string path = real_data("f3_cube.su");
  if (path.empty()) GTEST_SKIP() << "f3_cube.su not available";
  module_ptr in = reader_of_file(path);
  module_ptr out = writer(dir.file("copy.su"));
  auto t = zemio_alloc_trace();
  // The minimums start very high and the maximums very low, so the first trace replaces them all.
  int count = 0, il_min = 1 << 30, il_max = -(1 << 30), xl_min = 1 << 30, xl_max = -(1 << 30);
  int rc;
  while ((rc = zemio_module_next_trace(in.get(), t.get(), error_)) == 0) {
    ++count;
    EXPECT_EQ(t->ns, 75);
    EXPECT_EQ(t->dt, 4000);
    EXPECT_EQ(t->is_time, 1);
    il_min = std::min(il_min, t->il);
    il_max = std::max(il_max, t->il);
    xl_min = std::min(xl_min, t->second);
    xl_max = std::max(xl_max, t->second);
    // Each trace is written before the next read reuses t; the output is left to the buffer until
    // the close.
    ASSERT_EQ(zemio_module_write_trace(out.get(), t.get(), error_), 0);
  }
  EXPECT_EQ(rc, -1);
  // The count agrees with the ranges below: inlines 111 to 133 are 23 and crosslines 875 to 892
  // are 18, and 23 * 18 = 414.
  EXPECT_EQ(count, 414);
  EXPECT_EQ(il_min, 111);
  EXPECT_EQ(il_max, 133);
  EXPECT_EQ(xl_min, 875);
  EXPECT_EQ(xl_max, 892);
  // A trace of 75 samples takes 540 bytes, so the position after the last one is 414 * 540 =
  // 223560.
  EXPECT_EQ(zemio_module_get_fh(in.get())->position, 414 * (240 + 75 * 4));
  // The copy is closed and flushed by close_output before it is read, and must then match the
  // source byte for byte.
  EXPECT_EQ(read_file(close_output(out)), read_file(path));
}

TEST_F(Su, BigEndianRealDataMatchesItsTwin) {
  const std::string little_path = real_data("gom_cdp_nmo.su");
  const std::string big_path = real_data("gom_cdp_nmo_be.su");
  if (little_path.empty() || big_path.empty()) GTEST_SKIP() << "gom_cdp_nmo data not available";
  context = {8, 3};  // a 2D line: cmp and offset
  module_ptr le = reader_of_file(little_path);
  const auto little = read_all(le.get());
  // Changed between the two opens, so that only the second reader swaps.
  settings.input_byte_order = 4321;
  module_ptr be = reader_of_file(big_path);
  const auto big = read_all(be.get());
  // Two empty lists would agree with each other and prove nothing.
  ASSERT_FALSE(little.empty());
  ASSERT_EQ(little.size(), big.size());
  for (size_t i = 0; i < little.size(); ++i) expect_same_record(little[i], big[i], i);
}

TEST_F(Su, StandardInputArrivingInPiecesReadsLikeTheFile) {
  const std::string path = real_data("f3_cube.su");
  if (path.empty()) GTEST_SKIP() << "f3_cube.su not available";
  const std::string data = read_file(path);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the real standard input so it can be put back at the end; later tests in the same
  // process would otherwise find the pipe there.
  unique_fd saved(::dup(0));
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  // An upstream program writing odd-sized pieces, so traces straddle reads.
  std::thread upstream([fd = fds[1], &data] {
    // The writing is done in a thread of its own, because a pipe holds a limited amount and a
    // writer with no reader beside it would block. Closing the write end afterwards is what gives
    // the reader its end of input.
    for (size_t at = 0; at < data.size();) {
      // A piece of 7001 bytes is twelve traces of 540 bytes and 521 bytes more, so the first break
      // falls inside a trace and later ones shift along. The last piece is whatever remains.
      const size_t n = std::min<size_t>(7001, data.size() - at);
      if (::write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) break;
      at += n;
      // The remainder grows by one with each full piece, so the pause comes after every fifth of
      // them and gives the reader a chance to find the pipe empty in the middle of a trace.
      if (at % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fd);
  });
  module_ptr piped = reader_of_file("-");
  const auto from_pipe = read_all(piped.get());
  ErrorSlot error;
  zemio_module_close(piped.get(), error);
  // The thread uses data by reference, so it has to be finished before data goes away. Reading to
  // the end first lets it write everything without blocking.
  upstream.join();
  ::dup2(saved.get(), 0);

  module_ptr file = reader_of_file(path);
  const auto from_file = read_all(file.get());
  // Both sizes are fixed first, so that the loop cannot run past the shorter list and a trace lost
  // to a short read is reported plainly.
  ASSERT_EQ(from_pipe.size(), 414u);
  ASSERT_EQ(from_file.size(), 414u);
  for (size_t i = 0; i < from_file.size(); ++i) expect_same_record(from_pipe[i], from_file[i], i);
}

}  // namespace
}  // namespace zemio
