// The header check: every value of a stored volume header that no writer
// makes is refused with the corrupt-volume message naming it, and every
// header a writer does make passes.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "index/header_check.h"
#include "index_fixture.h"

namespace zemio {
namespace {

// Feeds volume headers to index_check_header in table form. Each case starts from a fresh
// grid_header(), lets damage alter it and goes through expect_cases, which both tests share. The
// names text chooses the outcome: when empty, the check must return 0 and leave the error slot
// unset; otherwise it is put between the parentheses of the corrupt-volume message, which must
// match exactly. The cases share no state, so rows can be added or reordered freely.
struct header_case {
  const char *what;
  std::function<void(idx_hdr &)> damage;
  const char *names;  // what the message says, "" when the header passes
};

// A failed ASSERT returns from this helper at once, so the cases after it in the table are not
// run; the SCOPED_TRACE label tells which case was in hand.
void expect_cases(const std::vector<header_case> &cases) {
  for (const header_case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new header for each round keeps one case's damage out of the next, so the message can only
    // be about what this case changed.
    idx_hdr h = testing::grid_header();
    c.damage(h);
    ErrorSlot error;
    const int rc = index_check_header(h, error);
    if (*c.names == '\0') {
      EXPECT_EQ(rc, 0) << (error ? error->message : "");
      EXPECT_FALSE(error);
      continue;
    }
    EXPECT_EQ(rc, -1);
    // The checks below dereference the error, so an empty slot has to stop here.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ZEMIO_ERROR_SYSTEM);
    EXPECT_EQ(error->message,
              std::string("volume index is corrupt: unusable volume header (") + c.names + ")");
  }
}

TEST(HeaderCheck, RefusesValuesNoWriterMakes) {
  expect_cases({
      {"survey type 0", [](idx_hdr &h) { h.survey_type = 0; }, "survey_type is 0"},
      {"survey type 7", [](idx_hdr &h) { h.survey_type = 7; }, "survey_type is 7"},
      {"no sample size", [](idx_hdr &h) { h.sample_bytes = 0; }, "sample_bytes is 0"},
      {"3-byte samples", [](idx_hdr &h) { h.sample_bytes = 3; }, "sample_bytes is 3"},
      {"no samples per brick", [](idx_hdr &h) { h.samples_per_brick = 0; },
       "samples_per_brick is 0"},
      {"zero inline tile width", [](idx_hdr &h) { h.il_tile_width = 0; }, "il_tile_width is 0"},
      {"negative crossline tile width, stored unsigned",
       [](idx_hdr &h) { h.cl_tile_width = static_cast<uint32_t>(-1); },
       "cl_tile_width is 4294967295"},
      {"zero inline step", [](idx_hdr &h) { h.il_increment = 0; }, "il_increment is 0"},
      {"negative crossline step", [](idx_hdr &h) { h.cl_increment = -2; }, "cl_increment is -2"},
      {"time as the second field", [](idx_hdr &h) { h.second_field = 10; }, "second_field is 10"},
      {"inline as the second field", [](idx_hdr &h) { h.second_field = 1; }, "second_field is 1"},
      {"second field past the table", [](idx_hdr &h) { h.second_field = 99; },
       "second_field is 99"},
      {"negative fourth field", [](idx_hdr &h) { h.fourth_field = -3; }, "fourth_field is -3"},
      {"crossline as the fourth field", [](idx_hdr &h) { h.fourth_field = 2; },
       "fourth_field is 2"},
      {"fourth dimension without a step",
       [](idx_hdr &h) {
         // grid_header has fourth_field 0 and a step of 1, so the case has to add the fourth
         // dimension as well as take its step away.
         h.fourth_field = 3;
         h.fourth_increment = 0;
       },
       "fourth_increment is 0"},
      {"fourth range upside down",
       [](idx_hdr &h) {
         // The step stays at 1 from grid_header, which leaves the range 100..0 as the only thing
         // wrong.
         h.fourth_field = 3;
         h.sg_fourth_min = 100;
         h.sg_fourth_max = 0;
       },
       "sg_fourth_max is 0, below sg_fourth_min"},
      {"inline range upside down", [](idx_hdr &h) { h.sg_il_max = 50; },
       "sg_il_max is 50, below sg_il_min"},
      {"no bins", [](idx_hdr &h) { h.max_bin_count = 0; }, "max_bin_count is 0"},
      {"bins beyond 32-bit bin numbers", [](idx_hdr &h) { h.max_bin_count = 0x80000000u; },
       "max_bin_count is 2147483648"},
      {"traces longer than a trace record", [](idx_hdr &h) { h.trace_ns = 100000; },
       "trace_ns is 100000, more than a trace can hold"},
      {"traces of no samples", [](idx_hdr &h) { h.trace_ns = 0; },
       "trace_ns is 0 in a volume of traces"},
      {"negative trace count", [](idx_hdr &h) { h.trace_count = -5; }, "trace_count is -5"},
      {"unknown vertical unit", [](idx_hdr &h) { h.vertical_dimension = 3; },
       "vertical_dimension is 3"},
      {"unknown compression", [](idx_hdr &h) { h.compression = 5; }, "compression is 5"},
      {"data files of no size", [](idx_hdr &h) { h.max_file_size = 0; }, "max_file_size is 0"},
      {"newer version", [](idx_hdr &h) { h.version = 10; }, "version is 10"},
  });
}

TEST(HeaderCheck, PassesWhatWritersMake) {
  expect_cases({
      {"a 3D volume", [](idx_hdr &) {}, ""},
      {"a 2D line of CMPs",
       [](idx_hdr &h) {
         // The inline range covers the whole of int, and its maximum minus its minimum is
         // 4294967295, so the check has to accept bounds whose difference would overflow a signed
         // 32-bit integer.
         h.survey_type = 2;
         h.second_field = 8;
         h.sg_il_min = INT_MIN;
         h.sg_il_max = INT_MAX;
         h.il_anchor = INT_MIN;
         h.il_increment = 1;
         h.il_tile_width = 1;
       },
       ""},
      {"an empty volume waiting for its first trace",
       [](idx_hdr &h) {
         // trace_ns 0 passes here because trace_count is 0 as well; with the grid's 5 traces the
         // test above expects it refused.
         h.trace_ns = h.trace_dt = 0;
         h.trace_count = 0;
       },
       ""},
      // Old volumes were written without an interval; reads cope.
      {"no sample interval", [](idx_hdr &h) { h.trace_dt = 0; }, ""},
      {"an old volume without a second field",
       [](idx_hdr &h) {
         h.version = 6;
         h.second_field = 0;
       },
       ""},
      {"offset gathers in bins",
       [](idx_hdr &h) {
         // Offsets 0..3000 in steps of 100 make 31 values, which is not a multiple of the 4 in
         // max_bin_count, and the header still passes.
         h.fourth_field = 3;
         h.sg_fourth_min = 0;
         h.sg_fourth_max = 3000;
         h.fourth_increment = 100;
         h.max_bin_count = 4;
       },
       ""},
      {"a metadata-only index", [](idx_hdr &h) { h = idx_hdr{}; }, ""},
      {"the longest traces", [](idx_hdr &h) { h.trace_ns = 32768; }, ""},
  });
}

}  // namespace
}  // namespace zemio
