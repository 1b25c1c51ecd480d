/*
 * Builds the long help texts that read and write mode attach to their option groups. Each text is
 * joined from fixed lines around one dimension table, so both modes list the same dimensions. Text
 * lines pass through indented, which adds the margin and the newline, so the arrays hold bare
 * lines. A text is put together on the first call of its accessor, and later calls return the same
 * string.
 */
#include "cli/help_text.h"

#include <vector>

#include "base/error.h"

namespace zemio {

namespace {

constexpr const char *INDENT = "        ";

// Takes one line without a newline: with a newline inside, the part after it would start at the
// left edge. An empty line becomes eight blanks and a newline, not a bare newline.
std::string indented(const std::string &line) { return INDENT + line + "\n"; }

// The dimension table shared by both texts: its columns start 0, 16, 30 and
// 44 characters after the indent.
std::string dimension_table() {
  // The first row is the heading and is formatted like the data rows, so the titles stay above
  // their columns.
  static const char *const rows[][4] = {
      {"volume type", "dimension", "SU header", "dimension type"},
      {"3D", "inline", "inline", "primary"},
      {"3D", "crossline", "crossline", "primary"},
      {"2D", "cmp", "cdp", "primary"},
      {"2D", "recst", "grnlof", "primary"},
      {"2D", "shot", "ep", "both"},
      {"2D", "cdpidx", "hcs", "gather"},
      {"both", "channel", "tracr", "both"},
      {"both", "offset", "offset", "gather"},
      {"both", "semblance", "offset", "gather"},
      {"both", "rotationangle", "offset", "gather"},
      {"both", "angle * 100", "tatyp", "gather"},
      {"both", "p", "afils", "gather"},
  };
  std::string out;
  // The widths pad but do not cut. "rotationangle" has 13 characters and leaves one blank in its
  // column of 14; a name of 14 or more would run into the SU header next to it. The last column is
  // not padded, so its length is free.
  for (const auto &r : rows) out += indented(format("%-16s%-14s%-14s%s", r[0], r[1], r[2], r[3]));
  return out;
}

// Keeps the order of the lines and puts nothing between them; an empty vector gives an empty
// string.
std::string indented_lines(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines) out += indented(l);
  return out;
}

// Both texts start with a newline (a blank line under the group heading) and
// end with a line of the bare indent.
std::string make_read_selfdoc() {
  // The text is split in two because the table goes between the halves. The empty last entry here
  // and the empty first entry of the second half set the table off from the prose.
  const std::vector<std::string> before = {
      "zemio queries are comprised of one or more elements separated by",
      "a plus (+) sign.  Each element is a header field and one or more",
      "ranges.  Results are sorted in the order provided.",
      "",
      "Ranges are a \"start\" value, plus optionally \"end\" and \"increment\"",
      "values.  An increment specified with square brackets [n] requests",
      "every nth trace.  An increment in parentheses (n) requests n traces,",
      "as evenly distributed within the range as possible.  Asterisk * may",
      "be substituted for start, end, or the entire range, which will return",
      "the maximum number of traces.",
      "",
      "Queries may only include indexed fields, or the special arbline query.",
      "To see which fields are indexed in a particular volume, see \"zemio ",
      "summary\".  If an indexed field is not specified, it is treated as if",
      "it had been specified at the end of the query, with a range of *",
      "",
      "The following dimensions may be indexed in a particular volume and",
      "will be listed in the output of \"zemio summary\":",
      "",
  };
  // Fixed prose, not derived from the query parser, so a change to the query syntax or to the
  // arbline rules has to be repeated here by hand. For the point count given below, a line of 100
  // metres with [30] has round(3.33) + 1 = 4 points.
  const std::vector<std::string> after = {
      "",
      "To request an arbline, use the query field \"AL\" followed by at",
      "least two inline/crossline points.",
      "",
      "The arbline's points lie at equal distances along it: x metres apart",
      "with [x] after the last point, else the subgrid's diagonal step",
      "sqrt(il_inc^2 + cl_inc^2).  Distances are measured with il_spacing=",
      "and cl_spacing= (metres between adjacent inlines and crosslines),",
      "which an arbline requires.  A line of length L gets round(L / x) + 1",
      "points, numbered from 1 as crosslines of inline 1; the last one is the",
      "line's last point.  Each point's trace is interpolated from the four",
      "traces around it; a point outside the subgrid or next to a missing",
      "trace gets a trace of NaN samples.  With 3d_arbline the traces around",
      "the points are returned themselves, each once, and missing ones are",
      "skipped (or padded with pad_query).",
      "",
      "Arbline queries may optionally specify a 4th-dimension range, if",
      "indexed in the volume, and a time or depth range.  No other query",
      "elements are permitted.",
      "",
      "Example queries:",
      "",
      "il:10-16[2],30+cl:5",
      "",
      "Retrieve traces with inlines 10, 12, 14, 16 and 30 on crossline 5.",
      "Results will be ordered by inline value.",
      "",
      "cl:*[2]+il:*(5)",
      "",
      "For every second crossline in the entire volume, attempt to retrieve 5",
      "traces evenly-spaced along the inline dimension.  Note that not all",
      "points may be returned: if the volume does not include a trace at a",
      "requested point, it will be skipped.",
      "",
      "Results will be ordered by crossline value, then inline.",
      "",
      "off:2,10+il:1-5",
      "",
      "Retrieve all traces with offset value of 2 or 10, inline value",
      "between 1 and 5.  Because crossline was not specified, it is assumed",
      "to be * and will be sorted last.",
      "Results will be ordered by offset then inline then crossline.",
      "",
      "al:10/10,30/60,20/80,40/100+channel:5-10",
      "",
      "Retrieve an arbline defined by the inline/crossline points 10/10, ",
      "30/60, 20/80, and 40/100 for channels 5-10.  Results will be sorted by",
      "arbline point, then channel.",
      "",
      "type=segy writes the answer as a SEG-Y file instead of SU traces: a",
      "textual header naming the volume, the query and the date, a binary",
      "header with the sample count and interval of the answer, and the",
      "traces big-endian with IEEE float samples, inline at byte 189 and",
      "crossline at byte 193.",
  };
  // The sum is evaluated from the left, so it is already a std::string when INDENT is reached.
  // Written on their own, INDENT + "\n" would add two pointers and not compile.
  return "\n" + indented_lines(before) + dimension_table() + indented_lines(after) + INDENT + "\n";
}

// Has the same frame as the read text, but its lines fit in one expression. The newline between
// the two blocks is a truly empty line, while the "" entry after the heading yields a line of
// blanks.
std::string make_write_selfdoc() {
  return "\n" +
         indented_lines({
             "When writing a zemio volume, you must provide the dimensions on",
             "which to index.  The \"primary\" dimensions are given in the subgrid=",
             "parameter, and the gather dimensions in the 4thd= parameter.",
             "",
             "type=segy reads a SEG-Y file instead of SU traces; its byte order",
             "and sample format come from its binary header.  The volume is an",
             "ordinary one: reading it needs no option.",
         }) +
         "\n" + indented_lines({"The following dimensions are allowed:", ""}) + dimension_table() +
         INDENT + "\n";
}

// ---------------------------------------------------------------------------
// Callback helpers

}  // namespace

// Built when first asked for, not before main: most runs never print them.
const std::string &read_selfdoc() {
  // A local static is initialised once, on the first call, even with several threads, and the
  // reference stays valid until the program exits. The mode table stores this function and not the
  // text, so only a run that chooses read mode builds it.
  static const std::string text = make_read_selfdoc();
  return text;
}

const std::string &write_selfdoc() {
  // Separate from the read text: asking for one does not build the other, and each formats its own
  // copy of the dimension table.
  static const std::string text = make_write_selfdoc();
  return text;
}

}  // namespace zemio
