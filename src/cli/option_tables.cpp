/*
 * Holds the option rows of each mode and the callbacks for values that need more than a plain
 * store. Each row ties a typed name to a field of the global config or to a callback that fills
 * one, so parsing writes that record directly and validation reads it afterwards. Several names
 * can share one field, as the hidden aliases do, and for a text field the last argument then wins.
 * One name may also mean different fields in different tables, above all file=, which is the input
 * in some modes and the output in others.
 */
#include "cli/option_tables.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/text.h"
#include "cli/config.h"
#include "cli/exit.h"
#include "cli/help_text.h"

namespace zemio {

namespace {

// One piece of a tile_size value: a whole, non-negative 32-bit number.
int tile_size_piece(const std::string &piece) {
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(piece.c_str(), &end, 10);
  // No digits at all, as in "" or "abc", gets the message that shows the expected form. Thus "64,"
  // fails here on its empty second piece, while "64x" fails at the next test.
  if (end == piece.c_str()) fatal("Tile size must be a single number, or il_size,cl_size\n");
  // A number too big for a tile width would silently wrap; refuse it as
  // we refuse any other text that is not a usable size.
  if (*end != '\0' || errno == ERANGE || v > INT_MAX || v < INT_MIN)
    fatal("Invalid tile size (%s)\n", piece.c_str());
  if (v < 0) fatal("Invalid tile size (%d)\n", static_cast<int>(v));
  return static_cast<int>(v);
}

}  // namespace

constexpr int HIDDEN = OPTION_FLAG_HIDDEN;

// Fields of a row: name, flags, kind, target, description, placeholder. The target's type must
// match the kind, or the parser aborts when the option is used. The empty last row has no name,
// and add_entries stops there.
const option_table main_options = {
    {"verbose", 0, OPTION_ARG_NONE, &config.verbose, "enable debugging output", nullptr},
    {},
};

// Here file= is the input, and the hidden input_file= stores into the same field. The value of
// interactive may be left out, which the parser permits only for callbacks. Parsing accepts
// no_headers together with full_headers; validate_read refuses the pair.
const option_table read_options = {
    {"file", 0, OPTION_ARG_STRING, &config.in_file, "required", "PATH"},
    {"output_file", 0, OPTION_ARG_STRING, &config.out_file, "optional (default: stdout)", "PATH"},
    {"query", 0, OPTION_ARG_STRING, &config.query, "required", "..."},
    {"line", 0, OPTION_ARG_STRING, &config.line, "line name (required for 2D volumes)", "NAME"},
    {"interactive", OPTION_FLAG_OPTIONAL_ARG, OPTION_ARG_CALLBACK, parse_interactive,
     "interactive mode protocol version", "..."},
    {"full_headers", 0, OPTION_ARG_NONE, &config.full_headers,
     "read full headers for a time/depth-slice query", nullptr},
    {"no_headers", 0, OPTION_ARG_NONE, &config.no_headers, "write only sample values, no headers",
     nullptr},
    {"pad_query", 0, OPTION_ARG_NONE, &config.pad_query, "if a trace is missing, pad with NANs",
     nullptr},
    {"tile_cache", 0, OPTION_ARG_INT, &config.tile_cache, "override tile cache size (with caution)",
     "MB"},
    {"il_spacing", 0, OPTION_ARG_DOUBLE, &config.il_spacing, "inline spacing in meters", "m"},
    {"cl_spacing", 0, OPTION_ARG_DOUBLE, &config.cl_spacing, "crossline spacing in meters", "m"},
    {"3d_arbline", 0, OPTION_ARG_NONE, &config.arbline_3d, "read a 3D arbline of nearby points",
     nullptr},
    {"type", 0, OPTION_ARG_STRING, &config.type, "output trace format (su, segy)", "su"},
    {"checksums", HIDDEN, OPTION_ARG_CALLBACK, parse_checksums, "checksum verification", "..."},
    {"input_file", HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {},
};

// Here file= is the output, and the input goes through the hidden input_file=. Placeholders such
// as "16" or "60" are help text and store nothing: it is validate_write that turns a sample_size
// of 0 into 16. The deprecated grid= fills survey, and its description is printed as the notice,
// so it has to read as advice.
const option_table write_options = {
    {"file", 0, OPTION_ARG_STRING, &config.out_file, "required", "PATH"},
    {"survey", 0, OPTION_ARG_STRING, &config.survey, "required", "PATH"},
    {"subgrid", 0, OPTION_ARG_STRING, &config.subgrid,
     "subgrid name (req'd for 3D; optional for 2D)", "NAME"},
    {"line", 0, OPTION_ARG_STRING, &config.line, "2D line name (required for 2D volumes)", "NAME"},
    {"4thD", 0, OPTION_ARG_STRING, &config.fourthd_name, "4thD name", "NAME"},
    {"bin_count", 0, OPTION_ARG_INT, &config.bin_count,
     "max number of traces at each indexed location", "COUNT"},
    {"optimise_gathers", 0, OPTION_ARG_NONE, &config.optimize_gathers,
     "store gathers together in a tile", nullptr},
    {"sample_size", 0, OPTION_ARG_INT, &config.sample_size,
     "output volume sample size in bits (8, 16, 32)", "16"},
    {"compression", 0, OPTION_ARG_STRING, &config.compression,
     "trace compression method (dct, zlib)", "NONE"},
    {"dct_snr_target", 0, OPTION_ARG_INT, &config.dct_snr_target,
     "approximate per-brick SNR target", "60"},
    {"endian", 0, OPTION_ARG_STRING, &config.endian, "endian for input traces", "little"},
    {"tile_size", 0, OPTION_ARG_CALLBACK, parse_tile_size,
     "override tile size algorithm (with caution)", "# or IL,CL"},
    {"file_size", 0, OPTION_ARG_INT, &config.file_size,
     "override max output file size (with caution)", "MEGABYTES"},
    {"tile_cache", 0, OPTION_ARG_INT, &config.tile_cache, "override tile cache size (with caution)",
     "MB"},
    {"samples_per_brick", 0, OPTION_ARG_INT, &config.samples_per_brick,
     "override samples per brick (with caution)", nullptr},
    {"fix_invalid_samples", 0, OPTION_ARG_NONE, &config.fix_invalid_samples,
     "convert -999.25 samples to NaN (SU only)", nullptr},
    {"invalid", 0, OPTION_ARG_CALLBACK, parse_invalid, "how to handle invalid traces",
     "ignore/strict"},
    {"no_headers", 0, OPTION_ARG_NONE, &config.no_headers, "don't write any headers to disk",
     nullptr},
    {"time", 0, OPTION_ARG_NONE, &config.write_time, "this data's vertical dimension is time",
     nullptr},
    {"depth", 0, OPTION_ARG_NONE, &config.write_depth, "this data's vertical dimension is depth",
     nullptr},
    {"type", 0, OPTION_ARG_STRING, &config.type, "input trace format (su, segy)", "su"},
    {"input_file", HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {"ignore_subgrid", HIDDEN, OPTION_ARG_NONE, &config.ignore_subgrid,
     "use subgrid only for anchor/increment", ""},
    {"optimize_gathers", HIDDEN, OPTION_ARG_NONE, &config.optimize_gathers, "alternative spelling",
     nullptr},
    {"output_file", HIDDEN, OPTION_ARG_STRING, &config.out_file, "", "PATH"},
    {"grid", HIDDEN | OPTION_FLAG_DEPRECATED, OPTION_ARG_STRING, &config.survey,
     "survey= is the preferred name", "PATH"},
    {},
};

// 4thD= fills a different field here than in write_options: 4thD=offset sets fourthd_field in this
// table but fourthd_name in that one, and here 4thD_name= fills fourthd_name. There is no file=
// row; the input comes from input_file=, and survey= and fold_map= name the results.
const option_table analyze_options = {
    {"survey", 0, OPTION_ARG_STRING, &config.survey, "write a survey file", "PATH"},
    {"subgrid", 0, OPTION_ARG_STRING, &config.subgrid,
     "subgrid name in the output grid file (3D volumes)", "NAME"},
    {"line", 0, OPTION_ARG_STRING, &config.line, "line name in the output grid file (2D volumes)",
     "NAME"},
    {"fold_map", 0, OPTION_ARG_STRING, &config.fold_map, "write a fold map", "PATH"},
    {"4thD", 0, OPTION_ARG_STRING, &config.fourthd_field, "optional fourth dimension to analyse",
     "FIELD"},
    {"4thD_name", 0, OPTION_ARG_STRING, &config.fourthd_name, "4thD name in the output grid file",
     "NAME"},
    {"endian", 0, OPTION_ARG_STRING, &config.endian, "endian for input traces", "little"},
    {"type", 0, OPTION_ARG_STRING, &config.type, "input trace format (su, segy)", "su"},
    {"input_file", HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {"grid", HIDDEN | OPTION_FLAG_DEPRECATED, OPTION_ARG_STRING, &config.survey,
     "survey= is the preferred name", "PATH"},
    {},
};

// file= is the output here too, with output_file= as a hidden alias. Layout options such as
// tile_size=, sample_size= and compression= have no row, so this table leaves them untaken.
const option_table multiwrite_options = {
    {"file", 0, OPTION_ARG_STRING, &config.out_file, "required", "PATH"},
    {"line", 0, OPTION_ARG_STRING, &config.line, "line name (required for 2D volumes)", "NAME"},
    {"tile_cache", 0, OPTION_ARG_INT, &config.tile_cache, "override tile cache size (with caution)",
     "MB"},
    {"endian", 0, OPTION_ARG_STRING, &config.endian, "endian for input traces", "little"},
    {"invalid", 0, OPTION_ARG_CALLBACK, parse_invalid, "how to handle invalid traces",
     "ignore/strict"},
    {"type", 0, OPTION_ARG_STRING, &config.type, "input trace format (su, segy)", "su"},
    {"checksums", HIDDEN, OPTION_ARG_CALLBACK, parse_checksums, "checksum verification", "..."},
    {"input_file", HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {"output_file", HIDDEN, OPTION_ARG_STRING, &config.out_file, "", "PATH"},
    {},
};

const option_table summary_options = {
    {"file", 0, OPTION_ARG_STRING, &config.in_file, "required", "PATH"},
    {"line", 0, OPTION_ARG_STRING, &config.line, "line name (required for 2D volumes)", "NAME"},
    {"csv", 0, OPTION_ARG_NONE, &config.csv, "print summary as comma-separated values", nullptr},
    {"input_file", HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {},
};

const option_table check_options = {
    {"file", 0, OPTION_ARG_STRING, &config.in_file, "required", "PATH"},
    {"line", 0, OPTION_ARG_STRING, &config.line, "line name (required for 2D volumes)", "NAME"},
    {"input_file", HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {},
};

// This table has no file= and no line= row. merge_volumes aborts if config.line is set, so a line=
// row must not be added without changing that function.
const option_table merge_options = {
    {"input_files", 0, OPTION_ARG_CALLBACK, merge_input_files, "comma-separated list",
     "f1,f2,f3,..."},
    {"output_file", 0, OPTION_ARG_STRING, &config.out_file, "required", "PATH"},
    {},
};

const option_table md_list_options = {
    {"file", 0, OPTION_ARG_STRING, &config.in_file, "required", "PATH"},
    {"line", 0, OPTION_ARG_STRING, &config.line, "line name (required for 2D volumes)", "NAME"},
    {"input_file", HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {},
};

const option_table md_get_options = {
    {"file", 0, OPTION_ARG_STRING, &config.in_file, "required", "PATH"},
    {"key", 0, OPTION_ARG_STRING, &config.key, "required", "NAME"},
    {"line", 0, OPTION_ARG_STRING, &config.line, "line name (required for 2D volumes)", "NAME"},
    {"input_file", HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {},
};

// The volume is named through in_file although it is opened for writing, since the metadata
// commands share one way of opening it. With delete, md_set skips reading standard input.
const option_table md_set_options = {
    {"file", 0, OPTION_ARG_STRING, &config.in_file, "required", "PATH"},
    {"key", 0, OPTION_ARG_STRING, &config.key, "required", "NAME"},
    {"delete", 0, OPTION_ARG_NONE, &config.del, "delete this key", nullptr},
    {"line", 0, OPTION_ARG_STRING, &config.line, "line name (required for 2D volumes)", "NAME"},
    {"input_file", HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {},
};

// ---------------------------------------------------------------------------
// Callbacks

void parse_interactive(const std::string &, const std::optional<std::string> &value) {
  // Without a number the first protocol is meant; text that is not a
  // number reads as 0, which leaves interactive mode off.
  config.interactive = value ? static_cast<int>(std::strtol(value->c_str(), nullptr, 10)) : 1;
}

// Words are compared without regard to case, and other text leaves the setting as it was. The
// tables do not mark the value as optional, so the parser stops a bare "checksums" before it gets
// here.
void parse_checksums(const std::string &, const std::optional<std::string> &value) {
  if (!value) return;
  if (iequals(*value, "warn"))
    config.checksums = CHECKSUMS_WARN;
  else if (iequals(*value, "skip"))
    config.checksums = CHECKSUMS_SKIP;
}

// Follows the same rules as parse_checksums: only strict and ignore change the setting.
void parse_invalid(const std::string &, const std::optional<std::string> &value) {
  if (!value) return;
  if (iequals(*value, "strict"))
    config.invalid = INVALID_STRICT;
  else if (iequals(*value, "ignore"))
    config.invalid = INVALID_IGNORE;
}

// One number serves for both directions: "64" gives {64, 64} and "64,32" gives {64, 32}. Only the
// first comma splits, so "64,32,16" leaves "32,16" as the second piece, which tile_size_piece
// refuses.
void parse_tile_size(const std::string &, const std::optional<std::string> &value) {
  const std::string text = value.value_or("");
  const size_t comma = text.find(',');
  const int il = tile_size_piece(text.substr(0, comma));
  const int cl = comma == std::string::npos ? il : tile_size_piece(text.substr(comma + 1));
  // Zero is allowed only for both at once, so "0" passes and "64,0" is fatal.
  if ((il == 0) != (cl == 0)) fatal("If you provide one tile size, you must provide both.\n");
  config.tile_size = {il, cl};
}

void merge_input_files(const std::string &, const std::optional<std::string> &value) {
  // The loop below appends, so a second input_files= would add to the first list; this test stops
  // that. Even "input_files=" adds one empty name, which makes the list count as given.
  if (!config.input_files.empty()) fatal("\"input_files\" should be provided only once.\n");
  // Empty pieces are kept: "a,,b" names three volumes, the second one "".
  const std::string text = value.value_or("");
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // At the last piece comma is npos; npos - start is still a huge count, which substr cuts to
    // the end of the text. For "a,bc" the calls are substr(0, 1) and then substr(2, huge).
    config.input_files.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

}  // namespace zemio
