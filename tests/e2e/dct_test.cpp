// zemio write, read, update and summary of DCT-compressed gather volumes,
// run as a program on the real CDP gather of the shared data: every brick
// meets its signal-to-noise target, NaN, exact zeros and infinities come
// back as they went in, absent traces stay absent, the stored sample brick
// is the payload byte for byte, and input that would need a tile decoded
// and compressed again stops the write.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "su_traces.h"
#include "test_support.h"

namespace zemio::testing {
namespace {

namespace fs = std::filesystem;

// The gather: one CDP (1010), 92 offsets from -15993 to -68 every 175,
// 1751 samples.
constexpr int TRACES = 92;
constexpr int NS = 1751;
const std::vector<std::string> GATHER_LAYOUT = {"line=L", "subgrid=cmp:1010-1011[1]",
                                                "4thD=off:-15993--68[175]"};

std::string gather_input() { return real_data("gom_cdp_nmo.su"); }

// The input as traces, with the CDP of every trace set to `cdp`.
std::vector<SuTrace> gather_traces(int32_t cdp) {
  std::vector<SuTrace> traces = parse_su(read_file(gather_input()));
  for (SuTrace &t : traces) std::memcpy(t.header.data() + su::CDP, &cdp, 4);
  return traces;
}

std::string su_stream(const std::vector<SuTrace> &traces) {
  std::string out;
  for (const SuTrace &t : traces) {
    out.append(reinterpret_cast<const char *>(t.header.data()), su::HEADER);
    out.append(reinterpret_cast<const char *>(t.samples.data()), 4 * t.samples.size());
  }
  return out;
}

RunResult write_dct(const std::string &vol, const std::string &input,
                    std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"write", "file=" + vol, "compression=dct"};
  args.insert(args.end(), GATHER_LAYOUT.begin(), GATHER_LAYOUT.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return run_zemio(args, input);
}

std::vector<SuTrace> read_cdp(const std::string &vol, int cdp) {
  const RunResult r =
      run_zemio({"read", "file=" + vol, "line=L", "query=cmp:" + std::to_string(cdp)});
  EXPECT_EQ(r.status, 0) << r.err;
  return parse_su(r.out);
}

// Bytes of the volume's data files (the index left out).
uintmax_t stored_bytes(const std::string &vol) {
  static const std::regex data_file("L\\.[0-9]+");
  uintmax_t bytes = 0;
  for (const auto &entry : fs::directory_iterator(vol))
    if (std::regex_match(entry.path().filename().string(), data_file)) bytes += entry.file_size();
  return bytes;
}

// SNR of a gather as the coder measures it: 20 ln(sum |x| / sum |y - x|)
// over the samples that are not NaN, the differences in single precision.
double gather_snr(const std::vector<SuTrace> &input, const std::vector<SuTrace> &got) {
  double signal = 0;
  double noise = 0;
  for (size_t t = 0; t < input.size(); ++t)
    for (size_t s = 0; s < input[t].samples.size(); ++s) {
      const float x = input[t].samples[s];
      if (std::isnan(x)) continue;
      signal += std::fabs(x);
      noise += std::fabs(got[t].samples[s] - x);
    }
  return noise == 0 ? std::numeric_limits<double>::infinity() : 20.0 * std::log(signal / noise);
}

// The traces of `got` must be those of `input`, in offset order, headers
// unchanged.
void expect_same_headers(const std::vector<SuTrace> &input, const std::vector<SuTrace> &got) {
  ASSERT_EQ(got.size(), input.size());
  for (size_t t = 0; t < input.size(); ++t) {
    EXPECT_EQ(got[t].offset(), input[t].offset()) << "trace " << t;
    EXPECT_EQ(std::memcmp(got[t].header.data(), input[t].header.data(), su::HEADER), 0)
        << "header of trace " << t;
  }
}

// The input traces sorted as a read returns them: by increasing offset.
std::vector<SuTrace> by_offset(std::vector<SuTrace> traces) {
  std::sort(traces.begin(), traces.end(),
            [](const SuTrace &a, const SuTrace &b) { return a.offset() < b.offset(); });
  return traces;
}

// Inflates the zlib stream at `at`; `at` moves past it.
std::string inflate_at(const std::string &bytes, size_t &at) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  std::string out(16 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data() + at));
  z.avail_in = static_cast<uInt>(bytes.size() - at);
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  at += z.total_in;
  inflateEnd(&z);
  return out;
}

template <typename T>
T field(const std::string &bytes, size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

TEST(DctRealGather, EveryTargetIsMetAndLowerTargetsStoreLess) {
  if (gather_input().empty()) GTEST_SKIP() << "gom_cdp_nmo.su not available";
  const std::vector<SuTrace> input = by_offset(gather_traces(1010));
  uintmax_t previous_bytes = 0;
  for (const int target : {100, 60, 40}) {
    SCOPED_TRACE("target " + std::to_string(target));
    ScratchDir dir;
    const std::string vol = dir.file("vol");
    const RunResult w = write_dct(vol, read_file(gather_input()),
                                  {"dct_snr_target=" + std::to_string(target)});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.err.find("Warning"), std::string::npos) << w.err;
    const std::vector<SuTrace> got = read_cdp(vol, 1010);
    expect_same_headers(input, got);
    const double snr = gather_snr(input, got);
    EXPECT_GE(snr, target);
    const uintmax_t bytes = stored_bytes(vol);
    if (previous_bytes) {
      EXPECT_LT(bytes, previous_bytes);
    }
    previous_bytes = bytes;

    const RunResult s = run_zemio({"summary", "file=" + vol, "line=L", "csv"});
    EXPECT_NE(s.out.find("metadata,Compression,DCT\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("metadata,DCT target," + std::to_string(target) + "\n"), std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("metadata,Bits Per Sample,32\n"), std::string::npos) << s.out;
    // One sample brick: the top-left tile holds samples 0-1750 in one step.
    EXPECT_NE(s.out.find("+samples:0-1750[1751]\n"), std::string::npos) << s.out;
  }
}

// The stored tile is the header brick as one zlib stream, then the sample
// brick as one zlib stream around the DCT payload: header, NaN and zero
// bitmaps, codes, and the brick's bitmap and checksum word at the end.
TEST(DctRealGather, StoredSampleBrickIsOneDctPayload) {
  if (gather_input().empty()) GTEST_SKIP() << "gom_cdp_nmo.su not available";
  ScratchDir dir;
  const std::string vol = dir.file("vol");
  ASSERT_EQ(write_dct(vol, read_file(gather_input())).status, 0);
  const std::string data = read_file(vol + "/L.0");
  size_t at = 0;
  const std::string headers = inflate_at(data, at);
  EXPECT_GE(headers.size(), static_cast<size_t>(TRACES) * su::HEADER);
  const std::string payload = inflate_at(data, at);
  EXPECT_EQ(at, data.size()) << "nothing follows the sample brick";
  ASSERT_GT(payload.size(), 25u);
  EXPECT_GT(field<double>(payload, 0), 0.0) << "scale";
  EXPECT_EQ(field<uint32_t>(payload, 8), static_cast<uint32_t>(NS));
  EXPECT_EQ(field<uint32_t>(payload, 12), static_cast<uint32_t>(TRACES));
  EXPECT_EQ(field<uint32_t>(payload, 16), 1u);
  EXPECT_EQ(field<uint32_t>(payload, 20), payload.size());
  EXPECT_EQ(static_cast<unsigned char>(payload[24]), 0) << "flags";
  // Sample i is sample i % NS of the trace in slot i / NS (offset order).
  const std::vector<SuTrace> input = by_offset(gather_traces(1010));
  const size_t bitmap = (static_cast<size_t>(NS) * TRACES + 7) / 8;
  std::string zeros(bitmap, '\0');
  for (size_t i = 0; i < static_cast<size_t>(NS) * TRACES; ++i)
    if (input[i / NS].samples[i % NS] == 0.0f) zeros[i / 8] = static_cast<char>(zeros[i / 8] | (1 << (i % 8)));
  EXPECT_EQ(payload.substr(25, bitmap), std::string(bitmap, '\0')) << "the gather has no NaN";
  EXPECT_EQ(payload.substr(25 + bitmap, bitmap), zeros) << "the muted zeros";
  EXPECT_NE(zeros, std::string(bitmap, '\0'));
  // The tail: the present-trace bitmap (all 92 traces), then the checksum
  // word; the bytes of the bitmap beyond 92 bits are clear.
  const size_t tail = payload.size() - 16;
  for (int i = 0; i < 11; ++i) EXPECT_EQ(static_cast<unsigned char>(payload[tail + i]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(payload[tail + 11]), 0x0F);
}

// NaN samples, exact zeros (of either sign) and a missing trace survive;
// the remaining samples meet the target; a gather holding an infinity is
// stored raw with the warning and comes back bit for bit.
TEST(DctRealGather, NanZerosAbsentTracesAndInfinities) {
  if (gather_input().empty()) GTEST_SKIP() << "gom_cdp_nmo.su not available";
  std::vector<SuTrace> first = gather_traces(1010);
  for (int s = 100; s < 120; ++s) first[3].samples[s] = std::numeric_limits<float>::quiet_NaN();
  for (int s = 0; s < 300; ++s) first[5].samples[s] = s % 2 ? 0.0f : -0.0f;
  first.erase(first.begin() + 10);
  std::vector<SuTrace> second = gather_traces(1011);
  second[7].samples[500] = std::numeric_limits<float>::infinity();
  second[8].samples[501] = -std::numeric_limits<float>::infinity();
  std::vector<SuTrace> all = first;
  all.insert(all.end(), second.begin(), second.end());

  ScratchDir dir;
  const std::string vol = dir.file("vol");
  const RunResult w = write_dct(vol, su_stream(all));
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_NE(w.err.find("zemio Warning: dct compression of tile "), std::string::npos) << w.err;
  EXPECT_NE(w.err.find("didn't save space. The uncompressed tile has been stored."),
            std::string::npos)
      << w.err;

  const std::vector<SuTrace> want_first = by_offset(first);
  const std::vector<SuTrace> got_first = read_cdp(vol, 1010);
  expect_same_headers(want_first, got_first);
  if (got_first.size() != want_first.size()) return;
  EXPECT_GE(gather_snr(want_first, got_first), 60.0);
  for (size_t t = 0; t < want_first.size(); ++t)
    for (int s = 0; s < NS; ++s) {
      const float x = want_first[t].samples[s];
      const float y = got_first[t].samples[s];
      if (std::isnan(x)) {
        ASSERT_TRUE(std::isnan(y)) << "trace " << t << " sample " << s;
      } else if (x == 0.0f) {
        // -0.0 comes back as +0.0: the payload keeps only "exactly zero".
        ASSERT_EQ(y, 0.0f) << "trace " << t << " sample " << s;
      } else {
        ASSERT_FALSE(std::isnan(y) || y == 0.0f) << "trace " << t << " sample " << s;
      }
    }

  const std::vector<SuTrace> want_second = by_offset(second);
  const std::vector<SuTrace> got_second = read_cdp(vol, 1011);
  expect_same_headers(want_second, got_second);
  if (got_second.size() != want_second.size()) return;
  for (size_t t = 0; t < want_second.size(); ++t)
    expect_samples(got_second[t].samples, want_second[t].samples, 0, EXACT,
                   "trace " + std::to_string(t));
}

// Writes that would decode a tile and compress it again stop: a trace for
// a gather whose compression has started (input not grouped by gather),
// and a trace for a gather already written out of a cache too small.
TEST(DctRealGather, InputThatWouldCompressATileTwiceStopsTheWrite) {
  if (gather_input().empty()) GTEST_SKIP() << "gom_cdp_nmo.su not available";
  const std::vector<SuTrace> a = gather_traces(1010);
  const std::vector<SuTrace> b = gather_traces(1011);
  // Half of A, all of B, the rest of A.
  std::vector<SuTrace> interleaved(a.begin(), a.begin() + TRACES / 2);
  interleaved.insert(interleaved.end(), b.begin(), b.end());
  interleaved.insert(interleaved.end(), a.begin() + TRACES / 2, a.end());
  struct Case {
    const char *label;
    std::vector<std::string> options;
    std::string error_start;
    std::string error_end;
  };
  const std::vector<Case> cases = {
      {"compression started",
       {},
       "zemio Error: Input is not sorted by gather for this write. zemio received a trace for a "
       "tile whose compression had already started (tile ",
       "). Each read/modify/write with DCT introduces additional error, and is thus forbidden. "
       "Sort your input traces so that the traces of each gather arrive together.\n"},
      {"tile written",
       {"tile_cache=1"},
       "zemio Error: Cache is too small for this write. zemio received a trace for a tile that "
       "was already written to disk (tile ",
       "). Each read/modify/write with DCT introduces additional error, and is thus forbidden. "
       "Increase your zemio cache, or sort your input traces.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const RunResult w = write_dct(dir.file("vol"), su_stream(interleaved), c.options);
    EXPECT_EQ(w.status, 1);
    const size_t start = w.err.find(c.error_start);
    ASSERT_NE(start, std::string::npos) << w.err;
    EXPECT_NE(w.err.find(c.error_end, start), std::string::npos) << w.err;
  }
}

// A gather whose every offset arrived is complete: a trace repeated for it
// later -- at once, or after the next gather began -- is a duplicate that
// no slot can take.  It goes to the problem traces, as in any write, and
// neither gather is touched.
TEST(DctRealGather, ARepeatedTraceOfACompleteGatherIsAProblemTrace) {
  if (gather_input().empty()) GTEST_SKIP() << "gom_cdp_nmo.su not available";
  const std::vector<SuTrace> a = gather_traces(1010);
  const std::vector<SuTrace> b = gather_traces(1011);
  struct Case {
    const char *label;
    std::vector<SuTrace> input;
  };
  std::vector<SuTrace> at_once = a;
  at_once.push_back(a.back());
  at_once.insert(at_once.end(), b.begin(), b.end());
  std::vector<SuTrace> after_the_next = a;
  after_the_next.push_back(b.front());
  after_the_next.push_back(a.back());
  after_the_next.insert(after_the_next.end(), b.begin() + 1, b.end());
  const std::vector<Case> cases = {{"at once", at_once}, {"after the next gather began", after_the_next}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const std::string vol = dir.file("vol");
    const RunResult w = write_dct(vol, su_stream(c.input));
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_NE(w.err.find("No more max_bin_count slots available"), std::string::npos) << w.err;
    EXPECT_NE(w.err.find("1 trace was written to the problem trace file"), std::string::npos) << w.err;
    for (const auto &[cdp, want] : {std::pair{1010, &a}, std::pair{1011, &b}}) {
      const std::vector<SuTrace> sorted = by_offset(*want);
      const std::vector<SuTrace> got = read_cdp(vol, cdp);
      expect_same_headers(sorted, got);
      if (got.size() == sorted.size()) EXPECT_GE(gather_snr(sorted, got), 60.0) << "cdp " << cdp;
    }
  }
}

// An update adds a gather, compressed to the volume's target, and leaves
// the gather already stored exactly as it was.
TEST(DctRealGather, UpdateAddsAGatherAtTheVolumesTarget) {
  if (gather_input().empty()) GTEST_SKIP() << "gom_cdp_nmo.su not available";
  ScratchDir dir;
  const std::string vol = dir.file("vol");
  ASSERT_EQ(write_dct(vol, read_file(gather_input()), {"dct_snr_target=80"}).status, 0);
  const std::vector<SuTrace> before = read_cdp(vol, 1010);
  const std::vector<SuTrace> second = gather_traces(1011);
  const RunResult u = run_zemio({"update", "file=" + vol, "line=L"}, su_stream(second));
  ASSERT_EQ(u.status, 0) << u.err;
  const std::vector<SuTrace> after = read_cdp(vol, 1010);
  ASSERT_EQ(after.size(), before.size());
  for (size_t t = 0; t < before.size(); ++t)
    expect_samples(after[t].samples, before[t].samples, 0, EXACT, "trace " + std::to_string(t));
  const std::vector<SuTrace> want = by_offset(second);
  const std::vector<SuTrace> got = read_cdp(vol, 1011);
  expect_same_headers(want, got);
  if (got.size() == want.size()) {
    EXPECT_GE(gather_snr(want, got), 80.0);
    EXPECT_LE(gather_snr(want, got), 85.0);
  }
  const RunResult s = run_zemio({"summary", "file=" + vol, "line=L", "csv"});
  EXPECT_NE(s.out.find("metadata,Traces,184\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("metadata,DCT target,80\n"), std::string::npos) << s.out;
}

}  // namespace
}  // namespace zemio::testing
