/*
 * Checks how trace statistics accumulate the minimum, maximum, step and largest fold of header
 * fields, and how these become key/value metadata. Some tests feed values straight into one
 * field_data; others build headers, pass them through fill and gather into statistics_accrue, and
 * read the result with statistics_metadata. The later tests push the same pairs through a callback
 * that fails partway and through an SQLite index that is written, closed and reopened. Values are
 * handled as unsigned 32-bit numbers throughout, which decides the expected results for negative
 * headers.
 */
#include "stats/statistics.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "index/index_sqlite.h"
#include "modules/module.h"
#include "test_support.h"

namespace zemio {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Ties statistics_destroy to the smart pointer, so the object is also released when a failed
// ASSERT returns early from a test.
struct stats_deleter {
  void operator()(statistics *s) const { statistics_destroy(s); }
};
using stats_ptr = std::unique_ptr<statistics, stats_deleter>;

// SU header fields the statistics read.
struct Header {
  // Zero defaults let a test set just the fields it needs. The member widths have to match the
  // byte counts that fill copies.
  int32_t cdp = 0, ep = 0, tracr = 0, offset = 0;
  int16_t grnlof = 0, afils = 0, hcs = 0, tatyp = 0;
};

// Writes the fields at fixed zero-based byte offsets, in the byte order of the host. The header is
// cleared first because gather reuses one trace, and bytes of the previous header would otherwise
// remain outside the copied fields.
void fill(trace_record &t, const Header &h) {
  std::memset(t.header, 0, sizeof t.header);
  std::memcpy(t.header + 20, &h.cdp, 4);
  std::memcpy(t.header + 16, &h.ep, 4);
  std::memcpy(t.header + 174, &h.grnlof, 2);
  std::memcpy(t.header + 4, &h.tracr, 4);
  std::memcpy(t.header + 142, &h.afils, 2);
  std::memcpy(t.header + 154, &h.hcs, 2);
  std::memcpy(t.header + 138, &h.tatyp, 2);
  std::memcpy(t.header + 36, &h.offset, 4);
}

// Accrues the headers in the order given, through a single trace record that is refilled for each
// one. The caller owns the returned statistics.
stats_ptr gather(const std::vector<Header> &headers) {
  stats_ptr stats(statistics_create());
  auto trace = zemio_alloc_trace();
  for (const Header &h : headers) {
    fill(*trace, h);
    statistics_accrue(stats.get(), trace.get());
  }
  return stats;
}

// Range and step of one field after a run of values.
TEST(Statistics, RangeAndStepOfValueRuns) {
  // The expected increment is the greatest common divisor of the distances between values, and 0
  // while just one distinct value was seen. For 10, 16, 7 the first distance is 6; the new minimum
  // lies 3 below the old one, and gcd(6, 3) gives 3. With 4 instead of 7 the distance is 6, so the
  // step stays 6.
  struct Case {
    const char *name;
    std::vector<uint32_t> values;
    uint32_t min, max, increment;
  };
  const Case cases[] = {
      {"single value", {7}, 7, 7, 0},
      {"repeated value", {5, 5, 5}, 5, 5, 0},
      {"second value sets the step", {10, 16}, 10, 16, 6},
      {"third value refines it", {10, 16, 13}, 10, 16, 3},
      {"new minimum", {10, 16, 7}, 7, 16, 3},
      {"new minimum on the grid", {10, 16, 4}, 4, 16, 6},
      {"new maximum", {10, 13, 25}, 10, 25, 3},
      {"coprime steps reach 1 and stay", {3, 5, 8, 100}, 3, 100, 1},
      {"descending", {1100, 1050, 1000}, 1000, 1100, 50},
      {"-1 is the largest unsigned value", {0xFFFFFFFFu, 1}, 1, 0xFFFFFFFFu, 0xFFFFFFFEu},
  };
  for (const Case &c : cases) {
    // A fresh field_data per case, since range and step build up over successive calls.
    field_data data;
    for (uint32_t v : c.values) statistics_accrue_value(data, v);
    EXPECT_EQ(data.min, c.min) << c.name;
    EXPECT_EQ(data.max, c.max) << c.name;
    EXPECT_EQ(data.increment, c.increment) << c.name;
  }
}

// A 2D line: cmp 1000..1100 step 2, three channels per cmp at offsets -100,
// 100, -100; one shot; receiver station -1 in its 16-bit field; the other
// fields zero.
std::vector<Header> line_headers() {
  // The loop yields 51 cmps, (1100 - 1000) / 2 + 1, and so 153 headers. The fold values expected
  // from this line follow from these two numbers.
  std::vector<Header> headers;
  for (int32_t cdp = 1000; cdp <= 1100; cdp += 2)
    for (int32_t ch = 1; ch <= 3; ++ch) {
      Header h;
      h.cdp = cdp;
      h.ep = 7;
      h.tracr = ch;
      // Two of the three channels share -100, so that offset occurs 51 * 2 = 102 times and sets
      // the offset fold.
      h.offset = ch == 2 ? 100 : -100;
      h.grnlof = -1;
      headers.push_back(h);
    }
  return headers;
}

// A fold counts how often the most frequent value occurs: 3 for a cmp, 51 for a channel, and 153
// for the shot and receiver, which are constant along the line. CHANNEL and CHAN both expect 1 to
// 3, which among these headers just tracr holds. The offset step is the unsigned distance
// 4294967196 - 100 = 4294967096.
TEST(Statistics, MetadataOfA2DLine) {
  const stats_ptr stats = gather(line_headers());
  const Pairs expected = {
      {"_HDR:CMP_MIN", "1000"},        {"_HDR:CMP_MAX", "1100"},
      {"_HDR:CMP_INC", "2"},           {"_HDR:CMP_MAX_FOLD", "3"},
      {"_HDR:SHOT_MIN", "7"},          {"_HDR:SHOT_MAX", "7"},
      {"_HDR:SHOT_INC", "0"},          {"_HDR:SHOT_MAX_FOLD", "153"},
      // A 16-bit -1 is sign-extended before it is taken as unsigned.
      {"_HDR:RECST_MIN", "4294967295"}, {"_HDR:RECST_MAX", "4294967295"},
      {"_HDR:RECST_INC", "0"},         {"_HDR:RECST_MAX_FOLD", "153"},
      {"_HDR:CHANNEL_MIN", "1"},       {"_HDR:CHANNEL_MAX", "3"},
      {"_HDR:CHANNEL_INC", "1"},       {"_HDR:CHANNEL_MAX_FOLD", "51"},
      // P, CDPINDEX and ANGLE are all zero: nothing stored for them.
      // -100 as unsigned is 4294967196, the larger of the two.
      {"_HDR:OFFSET_MIN", "100"},      {"_HDR:OFFSET_MAX", "4294967196"},
      {"_HDR:OFFSET_INC", "4294967096"}, {"_HDR:OFFSET_MAX_FOLD", "102"},
      {"_HDR:CHAN_MIN", "1"},          {"_HDR:CHAN_MAX", "3"},
      {"_HDR:CHAN_INC", "1"},          {"_HDR:CHAN_MAX_FOLD", "51"},
  };
  // Comparing whole vectors checks the order of the keys as well as their values, and that no pair
  // exists for the zero fields.
  EXPECT_EQ(statistics_metadata(stats.get()), expected);
  // Entry 0 of fields is the cmp, so this must agree with CMP_MAX_FOLD above.
  EXPECT_EQ(stats->fields[0].max_fold, 3);
}

// Real data: the Alaska 2D stack line, cdp 101..634, one trace each.
TEST(Statistics, RealStackLine) {
  const std::string path = testing::real_data("alaska_31_81_stack.su");
  if (path.empty()) GTEST_SKIP() << "real data not available";
  const std::string bytes = testing::read_file(path);
  // A trace on disk is a 240-byte header followed by 1501 four-byte samples, 6244 bytes in total.
  // The size check below confirms that the file divides evenly into such records, which the loop
  // needs to land on headers.
  const size_t trace_bytes = 240 + 1501 * 4;
  ASSERT_EQ(bytes.size() % trace_bytes, 0u);
  stats_ptr stats(statistics_create());
  auto trace = zemio_alloc_trace();
  for (size_t off = 0; off < bytes.size(); off += trace_bytes) {
    // Copying the header is enough here; the samples are skipped by the stride.
    std::memcpy(trace->header, bytes.data() + off, 240);
    statistics_accrue(stats.get(), trace.get());
  }
  const Pairs pairs = statistics_metadata(stats.get());
  // The cmp pairs come first in the metadata, so the first four entries are its minimum, maximum,
  // step and fold.
  const Pairs cmp(pairs.begin(), pairs.begin() + 4);
  EXPECT_EQ(cmp, (Pairs{{"_HDR:CMP_MIN", "101"},
                        {"_HDR:CMP_MAX", "634"},
                        {"_HDR:CMP_INC", "1"},
                        {"_HDR:CMP_MAX_FOLD", "1"}}));
}

TEST(Statistics, FoldTrackingGivesUpPastTheLimit) {
  struct Case {
    uint32_t distinct;
    bool warned;
  };
  // 32768 distinct values still have a fold; the 32769th gives up.
  for (const Case c : {Case{32768, false}, Case{32769, true}, Case{40000, true}}) {
    SCOPED_TRACE(c.distinct);
    stats_ptr stats(statistics_create());
    field_data &cmp = stats->fields[0];
    statistics_accrue_value(cmp, 0);  // value 0 twice: fold 2
    ::testing::internal::CaptureStderr();
    // Runs through 0 to distinct - 1, so value 0 is met a second time and the other values once.
    for (uint32_t v = 0; v < c.distinct; ++v) statistics_accrue_value(cmp, v);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string warning =
        "zemio Warning: data distribution exceeding 32767 unique indexable identities; giving up "
        "attempt to determine max fold\n";
    // The text must match exactly, so the warning may appear just once, even in the 40000 case
    // where 7232 values lie past the limit.
    EXPECT_EQ(err, c.warned ? warning : "");
    // The fold table has to stop growing after giving up, which bounds its memory however many
    // values follow.
    EXPECT_LE(cmp.fold.size(), 32769u);

    const Pairs pairs = statistics_metadata(stats.get());
    ASSERT_GE(pairs.size(), 3u);
    // The range is still tracked after the fold is dropped: 40000 distinct values must give a
    // maximum of 39999.
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"_HDR:CMP_MAX", std::to_string(c.distinct - 1)}));
    // Without a fold the list may end after minimum, maximum and step, so the size is tested
    // before the fourth entry is read.
    const bool has_fold = pairs.size() > 3 && pairs[3].first == "_HDR:CMP_MAX_FOLD";
    EXPECT_EQ(has_fold, !c.warned);
    if (has_fold) {
      EXPECT_EQ(pairs[3].second, "2");
    }
    // -1 marks a fold that could not be determined, as opposed to a real count.
    EXPECT_EQ(cmp.max_fold, c.warned ? -1 : 2);
  }
}

TEST(Statistics, StopsAtTheFirstFailedWrite) {
  const stats_ptr stats = gather(line_headers());
  std::vector<std::string> stored;
  ErrorSlot error;
  const int rc = statistics_store(
      stats.get(),
      [&stored](const std::string &key, std::string_view, ErrorSlot &err) {
        // Accepts two keys and then refuses. The third pair is CMP_INC, so its name must appear in
        // the error message, and the two keys stored before it remain.
        if (stored.size() == 2) {
          set_system_error(err, "error writing metadata: %s: disk full", key.c_str());
          return -1;
        }
        stored.push_back(key);
        return 0;
      },
      error);
  EXPECT_EQ(rc, -1);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "error writing metadata: _HDR:CMP_INC: disk full");
  EXPECT_EQ(stored, (std::vector<std::string>{"_HDR:CMP_MIN", "_HDR:CMP_MAX"}));
}

// Through the volume's SQLite metadata table: values stored without a
// terminating zero, read back after reopening; a read-only index fails.
TEST(Statistics, StoredInTheMetadataTable) {
  testing::ScratchDir dir;
  index_context m;
  const stats_ptr stats = gather(line_headers());
  {
    volume_index vi;
    vi.sqlite_path = dir.file("2D-line.single.idx");
    idx_hdr hdr{};
    ErrorSlot error;
    // Creates the index for writing. The inner scope closes it again, so the second half reads
    // from the file and not from state left in vi.
    ASSERT_EQ(zemsql_index_open(m, vi, hdr, O_CREAT | O_EXCL | O_RDWR, true, error), 0)
        << (error ? error->message : "");
    ASSERT_EQ(statistics_metadata_set(stats.get(), vi, error), 0) << (error ? error->message : "");
    zemsql_index_close(m, vi, hdr, error);
  }
  {
    volume_index vi;
    vi.sqlite_path = dir.file("2D-line.single.idx");
    idx_hdr hdr{};
    ErrorSlot error;
    ASSERT_EQ(zemsql_index_open(m, vi, hdr, O_RDONLY, false, error), 0)
        << (error ? error->message : "");
    const std::vector<std::string> keys = zemsql_metadata_list(vi);
    // Six fields with nonzero values times four keys each gives 24.
    EXPECT_EQ(keys.size(), 24u);
    std::string_view value;
    ASSERT_EQ(zemsql_metadata_get(vi, "_HDR:OFFSET_MAX", value), 0);
    EXPECT_EQ(std::string(value), "4294967196");  // exact length: no zero byte
    ASSERT_EQ(zemsql_metadata_get(vi, "_HDR:CHAN_MAX_FOLD", value), 0);
    EXPECT_EQ(std::string(value), "51");
    // -2 reports a key that is absent; P was zero in the headers, so nothing was stored for it.
    EXPECT_EQ(zemsql_metadata_get(vi, "_HDR:P_MIN", value), -2);

    // The index was opened with O_RDONLY, so the store must fail and fill the error slot, which
    // was still empty after the successful open.
    EXPECT_EQ(statistics_metadata_set(stats.get(), vi, error), -1);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, ZEMIO_ERROR_DOMAIN);
    zemsql_index_close(m, vi, hdr, error);
  }
}

}  // namespace
}  // namespace zemio
