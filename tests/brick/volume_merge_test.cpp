// The header check of a merge: every shared field, the name the message
// gives it, the merged volume's value first, numbers widened by their own
// signedness, and the order in which differences are found.
#include "brick/volume_merge.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

namespace zemio::testing {
namespace {

// Builds the baseline that both sides of a comparison start from. It leaves fourth_field,
// sg_fourth_min, sg_fourth_max, compression and optimize_gathers unset, yet the table below
// expects 0 for them, so the tests rely on idx_hdr's own defaults.
idx_hdr part_header() {
  idx_hdr h;
  h.version = 8;
  // Messages print this in decimal: 0x11112222 appears as 286335522.
  h.data_format = 0x11112222;
  h.hdr_bytes = 240;
  h.sample_bytes = 2;
  h.samples_per_brick = 32;
  h.survey_type = 3;
  h.sg_il_min = 1;
  h.sg_il_max = 330;
  h.il_increment = 1;
  h.sg_cl_min = 1;
  h.sg_cl_max = 500;
  h.cl_increment = 1;
  h.fourth_increment = 1;
  h.trace_ns = 250;
  h.trace_dt = 4000;
  h.trace_delrt = 0;
  h.il_tile_width = 10;
  h.cl_tile_width = 10;
  h.vertical_dimension = 1;
  h.max_bin_count = 1;
  return h;
}

// Folds return code and error slot into one string, so a single EXPECT_EQ covers both. Empty means
// 0 was returned and no error was set; a code and slot that disagree give a text that equals no
// expected message.
std::string check(const idx_hdr &merged, const idx_hdr &input) {
  ErrorSlot error;
  const int rc = merge_compare_headers(merged, input, error);
  if (rc == 0) return error ? "0 with an error set" : "";
  return error ? error->message : "-1 without an error";
}

// Takes the values as text, so each expected number is spelled out by hand instead of being
// formatted by an integer conversion that could hide a sign error.
std::string mismatch(const char *name, const char *ours, const char *theirs) {
  return std::string("Found two indices with different values for ") + name + " (" + ours +
         " vs. " + theirs + ")";
}

// Each case changes one field of an otherwise equal header. A field that is not compared yields an
// empty string, and a wrong name or swapped values yield a different text.
TEST(MergeHeaderCheck, EverySharedFieldIsComparedUnderItsOwnName) {
  struct Case {
    // The struct member's name, used only to label failures. The message may use another name:
    // sg_il_min is reported as sg_first_min.
    const char *field;
    std::function<void(idx_hdr &)> change;  // applied to the input's header
    std::string message;
  };
  // A shared field without a row here goes untested, so extend the table along with the
  // comparison.
  const Case cases[] = {
      {"version", [](idx_hdr &h) { h.version = 9; }, mismatch("version", "8", "9")},
      {"data_format", [](idx_hdr &h) { h.data_format = 0x22223333; },
       mismatch("data_format", "286335522", "572666675")},
      {"hdr_bytes", [](idx_hdr &h) { h.hdr_bytes = 0; }, mismatch("hdr_bytes", "240", "0")},
      {"sample_bytes", [](idx_hdr &h) { h.sample_bytes = 4; }, mismatch("sample_bytes", "2", "4")},
      {"samples_per_brick", [](idx_hdr &h) { h.samples_per_brick = 10; },
       mismatch("samples_per_brick", "32", "10")},
      {"survey_type", [](idx_hdr &h) { h.survey_type = 2; }, mismatch("survey_type", "3", "2")},
      {"sg_il_min", [](idx_hdr &h) { h.sg_il_min = -5; }, mismatch("sg_first_min", "1", "-5")},
      {"sg_il_max", [](idx_hdr &h) { h.sg_il_max = 331; }, mismatch("sg_first_max", "330", "331")},
      {"il_increment", [](idx_hdr &h) { h.il_increment = 2; },
       mismatch("sg_first_increment", "1", "2")},
      {"sg_cl_min", [](idx_hdr &h) { h.sg_cl_min = 2; }, mismatch("sg_second_min", "1", "2")},
      {"sg_cl_max", [](idx_hdr &h) { h.sg_cl_max = INT_MIN; },
       mismatch("sg_second_max", "500", "-2147483648")},
      {"cl_increment", [](idx_hdr &h) { h.cl_increment = -1; },
       mismatch("sg_second_increment", "1", "-1")},
      {"fourth_field", [](idx_hdr &h) { h.fourth_field = 3; }, mismatch("fourth_field", "0", "3")},
      {"sg_fourth_min", [](idx_hdr &h) { h.sg_fourth_min = -100; },
       mismatch("sg_fourth_min", "0", "-100")},
      {"sg_fourth_max", [](idx_hdr &h) { h.sg_fourth_max = 3000; },
       mismatch("sg_fourth_max", "0", "3000")},
      {"fourth_increment", [](idx_hdr &h) { h.fourth_increment = 25; },
       mismatch("sg_fourth_increment", "1", "25")},
      {"trace_ns", [](idx_hdr &h) { h.trace_ns = 251; }, mismatch("trace_ns", "250", "251")},
      // Unsigned fields are zero-extended: never shown as negative.
      {"trace_dt", [](idx_hdr &h) { h.trace_dt = 0xFFFFFFFFu; },
       mismatch("trace_dt", "4000", "4294967295")},
      {"trace_delrt", [](idx_hdr &h) { h.trace_delrt = -4000; },
       mismatch("trace_delrt", "0", "-4000")},
      {"il_tile_width", [](idx_hdr &h) { h.il_tile_width = 12; },
       mismatch("il_tile_width", "10", "12")},
      {"cl_tile_width", [](idx_hdr &h) { h.cl_tile_width = 1; },
       mismatch("cl_tile_width", "10", "1")},
      {"vertical_dimension", [](idx_hdr &h) { h.vertical_dimension = 2; },
       mismatch("vertical_dimension", "1", "2")},
      {"compression", [](idx_hdr &h) { h.compression = 1; }, mismatch("compression", "0", "1")},
      {"optimize_gathers", [](idx_hdr &h) { h.optimize_gathers = 1; },
       mismatch("optimize_gathers", "0", "1")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    // A fresh header per case keeps changes from piling up; otherwise the data_format case would
    // still carry version 9 and differ in two fields.
    idx_hdr input = part_header();
    c.change(input);
    EXPECT_EQ(check(part_header(), input), c.message);
  }
}

TEST(MergeHeaderCheck, FieldsThatMayDifferPassAndTheFirstDifferenceIsReported) {
  idx_hdr input = part_header();
  // Each part has its own extents, counts, files and sizes.
  input.il_min = 100;
  input.il_max = 200;
  // Lies below sg_cl_min, which is 1, and must still pass.
  input.cl_min = -3;
  input.trace_count = 12345;
  input.file_count = 7;
  input.max_file_size = 1;
  // The only field in this group that part_header sets, so here 4 is compared against an explicit
  // 1.
  input.max_bin_count = 4;
  input.second_field = 8;
  input.brick_indexed = 1;
  input.dct_target = 90;
  input.il_anchor = 11;
  input.entries_checksum = 0xABCD;
  EXPECT_EQ(check(part_header(), input), "");

  // Several differences: the one earliest in the order is named.
  input.trace_dt = 2000;
  // Set after trace_dt but expected in the message, so the comparison order decides and not the
  // order of assignment. The permitted differences above are still in place and must not be
  // reported either.
  input.sample_bytes = 1;
  input.optimize_gathers = 1;
  EXPECT_EQ(check(part_header(), input), mismatch("sample_bytes", "2", "1"));
}

}  // namespace
}  // namespace zemio::testing
