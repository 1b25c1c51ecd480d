/*
 * Turns name=value arguments into fields of the shared config object, then checks and completes
 * that object for the chosen mode. Option tables bind each name to a config field or a callback; a
 * group holds pointers to table rows, and a context owns the groups. The parser offers an argument
 * to the groups in order until one takes it, and blanks what was taken. validate_options() has to
 * run after parsing, since it reads what the parser stored, derives settings that depend on
 * several options and then picks the trace modules. A malformed number in a plain numeric option
 * only warns, while broken rules end the process.
 */
#include "cli/options.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/modes.h"
#include "base/runtime.h"
#include "base/text.h"
#include "cli/config.h"
#include "cli/entry.h"
#include "cli/exit.h"
#include "modules/module.h"

namespace zemio {

namespace {


// The one program name shared by the setter, the getter and the help text. Being a function-local
// static, it is built on first use, so no start-up order matters. It stays empty until a name is
// set.
std::optional<std::string> &prgname() {
  static std::optional<std::string> name;
  return name;
}

// ---------------------------------------------------------------------------
// Parsing

// The field an entry stores into, checked against the entry's kind: a table
// whose row names the wrong kind of field is a programming error.
template <class T>
T target(const option_entry &entry) {
  // get_if gives null when the row holds another type, and the second test also rejects a null
  // field pointer or an empty callback. A bad row is therefore caught when its option is first
  // used, not at start-up.
  if (const T *t = std::get_if<T>(&entry.arg_data); t && *t) return *t;
  // There is no return after this call, so the function relies on programmer_abort() not coming
  // back.
  programmer_abort("Programmer error: option \"%s\" has no field of its kind %d\n", entry.long_name,
                   static_cast<int>(entry.arg));
}

// Numbers are read the lenient way users of this tool rely on ("abc" is 0,
// "12x" is 12), but a value that is not a whole number gets a warning so a
// typo such as tile_cache=2G does not go unnoticed.
void warn_unless_number(const std::string &name, const std::string &value, const char *end,
                        bool out_of_range, const std::string &stored) {
  // Empty text needs its own test: strtol stops at once with end on the terminator, so *end alone
  // would pass "" as a complete number.
  if (!value.empty() && *end == '\0' && !out_of_range) return;
  print_warning("Option \"%s\" value \"%s\" is not a valid number; using %s\n", name.c_str(),
                value.c_str(), stored.c_str());
}

// Reads base 10 only: "010" is 10, and "0x10" stops at the x and stores 0 with a warning. Negative
// numbers are stored without complaint; validate_options() refuses them later for the sizes and
// counts it lists.
void store_int(const option_entry &entry, const std::string &name, const std::string &value) {
  // strtol sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // otherwise look like an overflow here.
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(value.c_str(), &end, 10);
  // Where long is wider than int, the two bounds catch values that strtol itself accepts; where
  // they are the same width, only ERANGE tells.
  const bool out_of_range = errno == ERANGE || v < INT_MIN || v > INT_MAX;
  // The narrowed value is what gets stored and reported. With a 64-bit long, 4294967297 (2^32 + 1)
  // keeps its low 32 bits, so the field becomes 1 and the warning says "using 1".
  const int stored = static_cast<int>(v);
  *target<int *>(entry) = stored;
  warn_unless_number(name, value, end, out_of_range, std::to_string(stored));
}

// Unlike store_int() there is no narrowing: on overflow strtoll returns the nearest limit of long
// long, and that limit is stored along with the warning.
void store_int64(const option_entry &entry, const std::string &name, const std::string &value) {
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(value.c_str(), &end, 10);
  const bool out_of_range = errno == ERANGE;
  *target<int64_t *>(entry) = static_cast<int64_t>(v);
  warn_unless_number(name, value, end, out_of_range, std::to_string(v));
}

// strtod also takes exponents, so "1e3" is 1000 with no warning, while "25m" stores 25 and warns
// because of the trailing m.
void store_double(const option_entry &entry, const std::string &name, const std::string &value) {
  errno = 0;
  char *end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  // ERANGE covers both ends: a value too large comes back as infinity, and one too small may be
  // reported as well.
  const bool out_of_range = errno == ERANGE;
  *target<double *>(entry) = v;
  // %g shows six significant digits, so the number in the warning can be a rounded form of the one
  // stored.
  warn_unless_number(name, value, end, out_of_range, format("%g", v));
}

// Offers one argument to one entry; true when the entry took it.
bool parse_entries(const option_entry &entry, const std::string &name,
                   const std::optional<std::string> &value) {
  // Names match whole and without regard to case, so "FILE=x" reaches the "file" row but "fil=x"
  // does not. False means only that the name differs; a matching name with a bad argument ends the
  // process instead.
  if (strcasecmp(entry.long_name, name.c_str()) != 0) return false;

  // A deprecated row uses its description as the advice in this notice: "grid=x" prints that
  // survey= is the preferred name and is then stored as usual.
  if (entry.flags & OPTION_FLAG_DEPRECATED)
    print_notice("Option \"%s\" is deprecated: %s\n", name.c_str(),
                 entry.description ? entry.description : "");

  // A flag accepts no value at all, not even an empty one: "verbose=" arrives as a present but
  // empty string and is refused, as is "verbose=0". A flag can thus be switched on here but not
  // off.
  if (entry.arg == OPTION_ARG_NONE) {
    if (value) fatal("Option \"%s\" does not take any parameters.\n", name.c_str());
    *target<int *>(entry) = 1;
    return true;
  }
  // Reached by a bare name with no '='. Only rows with the optional-argument flag may go on, and
  // only if they are callbacks, because the other cases below dereference value without testing
  // it.
  if (!value) {
    if (!(entry.flags & OPTION_FLAG_OPTIONAL_ARG))
      fatal("Option \"%s\" requires a parameter.\n", name.c_str());
    if (entry.arg != OPTION_ARG_CALLBACK)
      programmer_abort("assertion failed: (entry->arg == G_OPTION_ARG_CALLBACK)\n");
  }

  // From here on value is present unless the row is a callback. A repeated option is simply stored
  // again, so the last one on the command line wins, except where a callback decides otherwise.
  switch (entry.arg) {
    case OPTION_ARG_STRING:
    // An empty value still counts as given: "file=" leaves the field holding "", which passes the
    // later tests that ask only whether the field is set.
    case OPTION_ARG_FILENAME:
      *target<std::optional<std::string> *>(entry) = *value;
      break;
    case OPTION_ARG_INT:
      store_int(entry, name, *value);
      break;
    case OPTION_ARG_DOUBLE:
      store_double(entry, name, *value);
      break;
    case OPTION_ARG_INT64:
      store_int64(entry, name, *value);
      break;
    // The callback gets the optional itself, so it can tell a bare name from an empty value.
    case OPTION_ARG_CALLBACK:
      target<option_callback>(entry)(name, value);
      break;
    default:
      programmer_abort("unsupported option entry type %d\n", static_cast<int>(entry.arg));
  }
  return true;
}

// Stops at the first row that takes the argument. If two rows of a group shared a name, the later
// one would never be reached.
bool parse_option_group(const d_option_group &group, const std::string &name,
                        const std::optional<std::string> &value) {
  for (const option_entry *entry : group.entries)
    if (parse_entries(*entry, name, value)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Help

std::string help_entries(const d_option_group &group) {
  // Widest "name=placeholder" over every entry, hidden ones included, so the
  // descriptions of a group line up.
  int width = 0;
  for (const option_entry *e : group.entries) {
    int w = static_cast<int>(std::strlen(e->long_name));
    // The extra 1 is for the '=' sign: "file" with "PATH" counts 4 + 4 + 1 = 9.
    if (e->arg_description) w += static_cast<int>(std::strlen(e->arg_description)) + 1;
    if (w > width) width = w;
  }
  std::string out;
  for (const option_entry *e : group.entries) {
    if (e->flags & OPTION_FLAG_HIDDEN) continue;
    const char *description = e->description ? e->description : "";
    if (e->arg_description) {
      // The placeholder is padded to fill what the name and '=' leave over. In the read table the
      // widest row is output_file=PATH at 16, so "file" gets 16 - 4 - 1 = 11 columns for PATH, and
      // its description starts level with the others.
      const int pad = width - static_cast<int>(std::strlen(e->long_name)) - 1;
      out += format("        %s=%-*s    %s\n", e->long_name, pad, e->arg_description, description);
    } else {
      out += format("        %-*s    %s\n", width, e->long_name, description);
    }
  }
  return out;
}

// The group name picks the heading: "main" in any case gets the general one, and other names are
// printed as a mode. A long help text, when present, comes before the option rows and must bring
// its own line breaks.
std::string help_option_group(const d_option_group &group) {
  std::string out = iequals(group.name, "main")
                        ? std::string("    Main options:\n")
                        : format("    Options for mode \"%s\"\n", group.name.c_str());
  if (group.help_text) out += *group.help_text;
  out += help_entries(group);
  out += "\n";
  return out;
}

// ---------------------------------------------------------------------------
// Long help texts

constexpr const char *INDENT = "        ";

// An empty line comes out as eight spaces and a newline, not as a truly empty line.
std::string indented(const std::string &line) { return INDENT + line + "\n"; }

// The dimension table shared by both texts: its columns start 0, 16, 30 and
// 44 characters after the indent.
std::string dimension_table() {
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
  // The last column is not padded, so the rows carry no trailing blanks.
  for (const auto &r : rows) out += indented(format("%-16s%-14s%-14s%s", r[0], r[1], r[2], r[3]));
  return out;
}

std::string indented_lines(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines) out += indented(l);
  return out;
}

// Both texts start with a newline (a blank line under the group heading) and
// end with a line of the bare indent.
std::string make_read_selfdoc() {
  // The text is held one output line per element, so a new line here needs no newline or indent of
  // its own; indented_lines() adds both. The dimension table is spliced in after the last element.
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
  const std::vector<std::string> after = {
      "",
      "To request an arbline, use the query field \"AL\" followed by at",
      "least two inline/crossline points.",
      "",
      "The number of points selected for the arbline will equal the",
      "geometric distance between each pair, divided by the smaller of the",
      "volume's inline/crossline subgrid increment.  Note that if any point",
      "is outside the subgrid or in an area with missing traces, that point",
      "will be excluded.",
      "",
      "Arbline queries may optionally specify a 4th-dimension range, if",
      "indexed in the volume.  No other query elements are permitted.",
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
  };
  return "\n" + indented_lines(before) + dimension_table() + indented_lines(after) + INDENT + "\n";
}

// The break between the two paragraphs is a bare newline, whereas the one before the table comes
// from an empty element and so carries the indent.
std::string make_write_selfdoc() {
  return "\n" +
         indented_lines({
             "When writing a zemio volume, you must provide the dimensions on",
             "which to index.  The \"primary\" dimensions are given in the subgrid=",
             "parameter, and the gather dimensions in the 4thd= parameter.",
         }) +
         "\n" + indented_lines({"The following dimensions are allowed:", ""}) + dimension_table() +
         INDENT + "\n";
}

// ---------------------------------------------------------------------------
// Callback helpers

// One piece of a tile_size value: a whole, non-negative 32-bit number.
int tile_size_piece(const std::string &piece) {
  // Cleared for the same reason as in store_int(): the ERANGE test below must see only this
  // conversion.
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(piece.c_str(), &end, 10);
  // No digits were read. This covers an empty piece too, so "128," fails here on its second half.
  if (end == piece.c_str()) fatal("Tile size must be a single number, or il_size,cl_size\n");
  // A number too big for a tile width would silently wrap; refuse it as
  // we refuse any other text that is not a usable size.
  if (*end != '\0' || errno == ERANGE || v > INT_MAX || v < INT_MIN)
    fatal("Invalid tile size (%s)\n", piece.c_str());
  // The range test above has already passed, so the cast in the message cannot change the number,
  // nor can the one in the return.
  if (v < 0) fatal("Invalid tile size (%d)\n", static_cast<int>(v));
  return static_cast<int>(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Context, groups and entries

std::unique_ptr<d_option_context> d_option_context_new(std::optional<std::string> parameter_string) {
  // Without a parameter string the context still works; the help text just leaves out its opening
  // usage line.
  auto context = std::make_unique<d_option_context>();
  context->parameter_string = std::move(parameter_string);
  return context;
}

// The name is not only a label: help_option_group() prints it as the mode and treats "main"
// specially.
std::unique_ptr<d_option_group> d_option_group_new(const std::string &name,
                                                   const std::string &description,
                                                   std::optional<std::string> help_text) {
  auto group = std::make_unique<d_option_group>();
  group->name = name;
  group->description = description;
  group->help_text = std::move(help_text);
  return group;
}

// Only the addresses of the rows are kept, so the table must outlive the group and must not be
// resized or moved afterwards. The file-level tables below meet this.
void d_option_group_add_entries(d_option_group &group, const option_table &table) {
  for (const option_entry &entry : table) {
    // A row without a name ends the table, which is why each table closes with an empty {} row;
    // rows placed after it would be ignored.
    if (!entry.long_name) break;
    group.entries.push_back(&entry);
  }
}

// The context takes ownership. The order of adding matters twice: earlier groups are offered an
// argument first, and the help lists groups in the same order.
void d_option_context_add_group(d_option_context &context, std::unique_ptr<d_option_group> group) {
  context.groups.push_back(std::move(group));
}

void d_option_context_add_main_entries(d_option_context &context, const option_table &table) {
  // The name "main" selects the "Main options" heading, and the empty help text adds nothing
  // between it and the rows.
  auto group = d_option_group_new("main", "main", std::string());
  d_option_group_add_entries(*group, table);
  d_option_context_add_group(context, std::move(group));
}

void d_option_set_prgname(const std::string &name) { prgname() = name; }
const std::optional<std::string> &d_option_get_prgname() { return prgname(); }

// The first element is taken as the program name and is never parsed as an option. Arguments that
// were used are blanked in place and the others keep their text and position, so after a false
// return the caller can find the unknown ones in the same vector.
bool d_option_context_parse(d_option_context &context, std::vector<std::string> &args) {
  if (!args.empty()) d_option_set_prgname(args[0]);
  if (args.size() < 2) return true;

  bool all_used = true;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string &arg = args[i];
    // Blank arguments are skipped and do not count as unused, so a vector that was parsed before
    // can be passed in again, for instance with another context.
    if (arg.empty()) continue;
    // Help acts as soon as it is met, so arguments after it are not looked at and those before it
    // have already taken effect, including any fatal error they caused. Only the bare word counts;
    // "help=x" is treated as an ordinary option.
    if (iequals(arg, "help")) {
      d_option_context_get_help(context);
      std::fflush(stdout);
      std::exit(0);
    }
    // Only the first '=' splits, so later ones stay in the value: "key=a=b" gives the name "key"
    // and the value "a=b". With no '=', eq is npos, substr() takes the whole argument as the name,
    // and the value is absent rather than empty.
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::optional<std::string> value =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(eq + 1));

    bool taken = false;
    // The search ends at the first group that takes the argument, so a name present in two groups
    // sets only the field of the earlier one.
    for (const auto &group : context.groups)
      if (parse_option_group(*group, name, value)) {
        taken = true;
        break;
      }
    if (taken)
      arg.clear();
    else
      all_used = false;
  }
  return all_used;
}

std::string d_option_context_help_text(const d_option_context &context) {
  std::string out;
  // The program name may still be unset here, in which case the usage line starts with a space.
  if (context.parameter_string)
    out += format("%s %s\n\n", prgname() ? prgname()->c_str() : "", context.parameter_string->c_str());
  for (const auto &group : context.groups) out += help_option_group(*group);
  return out;
}

void d_option_context_get_help(const d_option_context &context) {
  const std::string text = d_option_context_help_text(context);
  // Written as plain bytes rather than through a format, so a percent sign in a description would
  // print as it is. The text goes to stderr, leaving stdout to data.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// ---------------------------------------------------------------------------
// Option tables

const std::string read_selfdoc = make_read_selfdoc();
const std::string write_selfdoc = make_write_selfdoc();

// Hidden rows parse like the others and are only left out of the help. They serve mainly as second
// names: such a row points at the same field as a visible one.
constexpr int HIDDEN = OPTION_FLAG_HIDDEN;

const option_table main_options = {
    {"verbose", 0, 0, OPTION_ARG_NONE, &config.verbose, "enable debugging output", nullptr},
    {},
};

// In this table "file" fills in_file, the volume to read; in the write table the same word fills
// out_file. The hidden input_file row is unambiguous in both. "interactive" is the one row that
// may come without a value.
const option_table read_options = {
    {"file", 0, 0, OPTION_ARG_STRING, &config.in_file, "required", "PATH"},
    {"output_file", 0, 0, OPTION_ARG_STRING, &config.out_file, "optional (default: stdout)", "PATH"},
    {"query", 0, 0, OPTION_ARG_STRING, &config.query, "required", "..."},
    {"line", 0, 0, OPTION_ARG_STRING, &config.line, "line name (required for 2D volumes)", "NAME"},
    {"interactive", 0, OPTION_FLAG_OPTIONAL_ARG, OPTION_ARG_CALLBACK, parse_interactive,
     "interactive mode protocol version", "..."},
    {"full_headers", 0, 0, OPTION_ARG_NONE, &config.full_headers,
     "read full headers for a time/depth-slice query", nullptr},
    {"no_headers", 0, 0, OPTION_ARG_NONE, &config.no_headers, "write only sample values, no headers",
     nullptr},
    {"pad_query", 0, 0, OPTION_ARG_NONE, &config.pad_query, "if a trace is missing, pad with NANs",
     nullptr},
    {"tile_cache", 0, 0, OPTION_ARG_INT, &config.tile_cache, "override tile cache size (with caution)",
     "MB"},
    {"il_spacing", 0, 0, OPTION_ARG_DOUBLE, &config.il_spacing, "inline spacing in meters", "m"},
    {"cl_spacing", 0, 0, OPTION_ARG_DOUBLE, &config.cl_spacing, "crossline spacing in meters", "m"},
    {"3d_arbline", 0, 0, OPTION_ARG_NONE, &config.arbline_3d, "read a 3D arbline of nearby points",
     nullptr},
    {"checksums", 0, HIDDEN, OPTION_ARG_CALLBACK, parse_checksums, "checksum verification", "..."},
    {"input_file", 0, HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {},
};

// Here "file" is the volume being written, the same field as the hidden output_file. "4thD" fills
// fourthd_name, unlike in the analyse table. Both spellings of optimise_gathers set one field, so
// either or both may be given.
const option_table write_options = {
    {"file", 0, 0, OPTION_ARG_STRING, &config.out_file, "required", "PATH"},
    {"survey", 0, 0, OPTION_ARG_STRING, &config.survey, "required", "PATH"},
    {"subgrid", 0, 0, OPTION_ARG_STRING, &config.subgrid,
     "subgrid name (req'd for 3D; optional for 2D)", "NAME"},
    {"line", 0, 0, OPTION_ARG_STRING, &config.line, "2D line name (required for 2D volumes)", "NAME"},
    {"4thD", 0, 0, OPTION_ARG_STRING, &config.fourthd_name, "4thD name", "NAME"},
    {"bin_count", 0, 0, OPTION_ARG_INT, &config.bin_count,
     "max number of traces at each indexed location", "COUNT"},
    {"optimise_gathers", 0, 0, OPTION_ARG_NONE, &config.optimize_gathers,
     "store gathers together in a tile", nullptr},
    {"sample_size", 0, 0, OPTION_ARG_INT, &config.sample_size,
     "output volume sample size in bits (8, 16, 32)", "16"},
    {"compression", 0, 0, OPTION_ARG_STRING, &config.compression,
     "trace compression method (dct, zlib)", "NONE"},
    {"dct_snr_target", 0, 0, OPTION_ARG_INT, &config.dct_snr_target,
     "approximate per-brick SNR target", "60"},
    {"endian", 0, 0, OPTION_ARG_STRING, &config.endian, "endian for input traces", "little"},
    {"tile_size", 0, 0, OPTION_ARG_CALLBACK, parse_tile_size,
     "override tile size algorithm (with caution)", "# or IL,CL"},
    {"file_size", 0, 0, OPTION_ARG_INT, &config.file_size,
     "override max output file size (with caution)", "MEGABYTES"},
    {"tile_cache", 0, 0, OPTION_ARG_INT, &config.tile_cache, "override tile cache size (with caution)",
     "MB"},
    {"samples_per_brick", 0, 0, OPTION_ARG_INT, &config.samples_per_brick,
     "override samples per brick (with caution)", nullptr},
    {"fix_invalid_samples", 0, 0, OPTION_ARG_NONE, &config.fix_invalid_samples,
     "convert -999.25 samples to NaN (SU only)", nullptr},
    {"invalid", 0, 0, OPTION_ARG_CALLBACK, parse_invalid, "how to handle invalid traces",
     "ignore/strict"},
    {"no_headers", 0, 0, OPTION_ARG_NONE, &config.no_headers, "don't write any headers to disk",
     nullptr},
    {"time", 0, 0, OPTION_ARG_NONE, &config.write_time, "this data's vertical dimension is time",
     nullptr},
    {"depth", 0, 0, OPTION_ARG_NONE, &config.write_depth, "this data's vertical dimension is depth",
     nullptr},
    {"type", 0, HIDDEN, OPTION_ARG_STRING, &config.type, "file format (default SU)", "SU"},
    {"input_file", 0, HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {"ignore_subgrid", 0, HIDDEN, OPTION_ARG_NONE, &config.ignore_subgrid,
     "use subgrid only for anchor/increment", ""},
    {"optimize_gathers", 0, HIDDEN, OPTION_ARG_NONE, &config.optimize_gathers, "alternative spelling",
     nullptr},
    {"output_file", 0, HIDDEN, OPTION_ARG_STRING, &config.out_file, "", "PATH"},
    {"grid", 0, HIDDEN | OPTION_FLAG_DEPRECATED, OPTION_ARG_STRING, &config.survey,
     "survey= is the preferred name", "PATH"},
    {},
};

// "4thD" here names the field to analyse (fourthd_field), and the label goes in "4thD_name".
// validate_analyse() refuses the label without the field.
const option_table analyze_options = {
    {"survey", 0, 0, OPTION_ARG_STRING, &config.survey, "write a survey file", "PATH"},
    {"subgrid", 0, 0, OPTION_ARG_STRING, &config.subgrid,
     "subgrid name in the output grid file (3D volumes)", "NAME"},
    {"line", 0, 0, OPTION_ARG_STRING, &config.line, "line name in the output grid file (2D volumes)",
     "NAME"},
    {"fold_map", 0, 0, OPTION_ARG_STRING, &config.fold_map, "write a fold map", "PATH"},
    {"4thD", 0, 0, OPTION_ARG_STRING, &config.fourthd_field, "optional fourth dimension to analyse",
     "FIELD"},
    {"4thD_name", 0, 0, OPTION_ARG_STRING, &config.fourthd_name, "4thD name in the output grid file",
     "NAME"},
    {"endian", 0, 0, OPTION_ARG_STRING, &config.endian, "endian for input traces", "little"},
    {"type", 0, HIDDEN, OPTION_ARG_STRING, &config.type, "file format (default SU)", "SU"},
    {"grid", 0, HIDDEN | OPTION_FLAG_DEPRECATED, OPTION_ARG_STRING, &config.survey,
     "survey= is the preferred name", "PATH"},
    {},
};

// As in the write table, "file" is the output volume.
const option_table multiwrite_options = {
    {"file", 0, 0, OPTION_ARG_STRING, &config.out_file, "required", "PATH"},
    {"line", 0, 0, OPTION_ARG_STRING, &config.line, "line name (required for 2D volumes)", "NAME"},
    {"tile_cache", 0, 0, OPTION_ARG_INT, &config.tile_cache, "override tile cache size (with caution)",
     "MB"},
    {"endian", 0, 0, OPTION_ARG_STRING, &config.endian, "endian for input traces", "little"},
    {"invalid", 0, 0, OPTION_ARG_CALLBACK, parse_invalid, "how to handle invalid traces",
     "ignore/strict"},
    {"checksums", 0, HIDDEN, OPTION_ARG_CALLBACK, parse_checksums, "checksum verification", "..."},
    {"output_file", 0, HIDDEN, OPTION_ARG_STRING, &config.out_file, "", "PATH"},
    {},
};

const option_table summary_options = {
    {"file", 0, 0, OPTION_ARG_STRING, &config.in_file, "required", "PATH"},
    {"line", 0, 0, OPTION_ARG_STRING, &config.line, "line name (required for 2D volumes)", "NAME"},
    {"csv", 0, 0, OPTION_ARG_NONE, &config.csv, "print summary as comma-separated values", nullptr},
    {"input_file", 0, HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {},
};

// input_files goes through a callback because it fills a list and may be given only once. Both
// rows are mandatory, which is enforced in validate_options() and not by the table.
const option_table merge_options = {
    {"input_files", 0, 0, OPTION_ARG_CALLBACK, merge_input_files, "comma-separated list",
     "f1,f2,f3,..."},
    {"output_file", 0, 0, OPTION_ARG_STRING, &config.out_file, "required", "PATH"},
    {},
};

const option_table md_list_options = {
    {"file", 0, 0, OPTION_ARG_STRING, &config.in_file, "required", "PATH"},
    {"line", 0, 0, OPTION_ARG_STRING, &config.line, "line name (required for 2D volumes)", "NAME"},
    {"input_file", 0, HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {},
};

const option_table md_get_options = {
    {"file", 0, 0, OPTION_ARG_STRING, &config.in_file, "required", "PATH"},
    {"key", 0, 0, OPTION_ARG_STRING, &config.key, "required", "NAME"},
    {"line", 0, 0, OPTION_ARG_STRING, &config.line, "line name (required for 2D volumes)", "NAME"},
    {"input_file", 0, HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {},
};

// The "delete" row stores into config.del, and the key is required with or without it.
const option_table md_set_options = {
    {"file", 0, 0, OPTION_ARG_STRING, &config.in_file, "required", "PATH"},
    {"key", 0, 0, OPTION_ARG_STRING, &config.key, "required", "NAME"},
    {"delete", 0, 0, OPTION_ARG_NONE, &config.del, "delete this key", nullptr},
    {"line", 0, 0, OPTION_ARG_STRING, &config.line, "line name (required for 2D volumes)", "NAME"},
    {"input_file", 0, HIDDEN, OPTION_ARG_STRING, &config.in_file, "", "PATH"},
    {},
};

// ---------------------------------------------------------------------------
// Callbacks

void parse_interactive(const std::string &, const std::optional<std::string> &value) {
  // Without a number the first protocol is meant; text that is not a
  // number reads as 0, which leaves interactive mode off.
  config.interactive = value ? static_cast<int>(std::strtol(value->c_str(), nullptr, 10)) : 1;
}

// Words other than "warn" and "skip" leave the earlier setting as it was, with no message.
void parse_checksums(const std::string &, const std::optional<std::string> &value) {
  if (!value) return;
  if (iequals(*value, "warn"))
    config.checksums = CHECKSUMS_WARN;
  else if (iequals(*value, "skip"))
    config.checksums = CHECKSUMS_SKIP;
}

// Follows parse_checksums(): "strict" and "ignore" are matched in any case, and other text changes
// nothing.
void parse_invalid(const std::string &, const std::optional<std::string> &value) {
  if (!value) return;
  if (iequals(*value, "strict"))
    config.invalid = INVALID_STRICT;
  else if (iequals(*value, "ignore"))
    config.invalid = INVALID_IGNORE;
}

// One number serves both directions: "128" gives {128, 128} and "128,64" gives {128, 64}. Only the
// first comma splits, so in "1,2,3" the second piece is "2,3", which tile_size_piece() refuses.
void parse_tile_size(const std::string &, const std::optional<std::string> &value) {
  const std::string text = value.value_or("");
  const size_t comma = text.find(',');
  const int il = tile_size_piece(text.substr(0, comma));
  const int cl = comma == std::string::npos ? il : tile_size_piece(text.substr(comma + 1));
  // Zero is allowed only for both at once, so "0" passes and "0,64" is refused. Later code can
  // therefore test either size to learn whether the pair is zero.
  if ((il == 0) != (cl == 0)) fatal("If you provide one tile size, you must provide both.\n");
  config.tile_size = {il, cl};
}

void merge_input_files(const std::string &, const std::optional<std::string> &value) {
  // A non-empty list is enough to show the option was seen before, since the loop below adds at
  // least one piece even for an empty value.
  if (!config.input_files.empty()) fatal("\"input_files\" should be provided only once.\n");
  // Empty pieces are kept: "a,,b" names three volumes, the second one "".
  const std::string text = value.value_or("");
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // On the last piece comma is npos, and the huge count this gives is cut to the end of the
    // text. For "a,b" the pieces are substr(0, 1) and then everything from position 2. A trailing
    // comma yields a final empty name, as start may equal the length.
    config.input_files.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// ---------------------------------------------------------------------------
// Validation

namespace {

// An instance of the named trace module.  An unknown name (type=...) lists
// the formats there are and aborts, as it always has.
module_ptr module_named(const std::string &name) {
  // Callers can use the result without a null test, because the failure path below does not
  // return.
  module_ptr m = io_module_get(name);
  if (m) return m;
  if (const std::optional<std::string> &prefix = message_prefix())
    print_plain("%s: unknown file format '%s'", prefix->c_str(), name.c_str());
  else
    print_plain("unknown file format '%s'", name.c_str());
  io_module_list();
  // abort() need not flush open streams, so stderr is flushed by hand to keep the message from
  // being lost.
  std::fflush(stderr);
  std::abort();
}

void validate_read() {
  // Set without looking at the old value: reading works with 32-bit samples whatever was
  // configured.
  config.sample_size = 32;
  if (!config.in_file) usage("An input volume path is required.\n");
  // Any non-zero number gets in here, so 3 or -1 is reported as an unsupported protocol, while
  // interactive=0 behaves as if the option were absent and needs a query.
  if (config.interactive) {
    if (config.query) usage("Interactive mode gets queries via stdin, not the command line.\n");
    if (config.interactive != 1 && config.interactive != 2)
      fatal("Interactive mode protocol %d unsupported.\n", config.interactive);
    // This has to come before the no_headers/full_headers test at the end, so that protocol 2
    // together with full_headers is refused just as an explicit no_headers would be.
    if (config.interactive == 2) config.no_headers = 1;
  } else if (!config.query) {
    usage("A query is required.\n");
  }
  config.input_module = module_named("su-bricks");
  config.output_module = module_named("su");
  if (config.no_headers && config.full_headers)
    usage("no_headers and full_headers are mutually exclusive.\n");
}

void validate_write() {
  // The compression name is turned into compression_type first, as the DCT rules below depend on
  // it.
  if (config.compression) {
    if (iequals(*config.compression, "zlib"))
      config.compression_type = COMPRESSION_ZLIB;
    else if (iequals(*config.compression, "dct"))
      config.compression_type = COMPRESSION_DCT;
    else
      fatal("Unrecognized compression type: %s\n", config.compression->c_str());
    // Zero stands for "not given", so this must be tested before the next line stores 32; the
    // other way round, each compressed write would fail.
    if (config.sample_size) fatal("sample_size= must not be provided when using compression=\n");
    config.sample_size = 32;
  }
  if (config.compression_type == COMPRESSION_DCT) {
    // A named fourth dimension or a non-zero bin_count is what marks the volume as holding
    // gathers; one of them is enough.
    if (!config.fourthd_name && config.bin_count == 0)
      fatal("DCT compression is allowed only for gathers.\n");
    // Both ends are allowed: 40 and 120 pass, 39 and 121 do not.
    if (config.dct_snr_target < 40 || config.dct_snr_target > 120)
      fatal("dct_snr_target must be between 40 and 120\n");
    if (config.samples_per_brick)
      fatal("samples_per_brick= must not be provided when using compression=dct\n");
    // A missing prerequisite is switched on with a notice rather than refused, unlike the
    // conflicts above.
    if (!config.optimize_gathers) {
      config.optimize_gathers = 1;
      print_notice(
          "DCT compression is allowed only for gather-optimised volumes; enabling "
          "optimise_gathers\n");
    }
  }
  // Only uncompressed writes can still have 0 here, because compression has fixed the size at 32.
  // Moving this above the compression block would make 16 look like a value the user gave.
  if (config.sample_size == 0) config.sample_size = 16;
  if (config.write_time && config.write_depth)
    fatal(
        "A volume is either in time or depth -- not both.  Don't provide both \"time\" and "
        "\"depth\" as arguments.\n");
  if (!config.out_file) usage("An output file is required.\n");
  if (!config.type) config.type = "su";
  // Equal sizes are what a single number produces, the form a mistyped tile_cache would take. So
  // tile_size=2000 warns, while 2000,1000 and tile_size=200 do not. The size is kept either way.
  if (config.tile_size[0] > 200 && config.tile_size[0] == config.tile_size[1])
    print_warning("tile_size=%d is very big; did you mean tile_cache?\n", config.tile_size[0]);
  config.input_module = module_named(*config.type);
  // The output name is built from the input type: "su" gives "su-bricks". A type therefore needs
  // both modules to exist, or module_named() aborts.
  config.output_module = module_named(*config.type + "-bricks");
}

// Needs at least one result to produce, a survey file or a fold map. Only an input module is
// created, because the results are not written as traces.
void validate_analyse() {
  if (!config.survey && !config.fold_map)
    usage("Nothing to do -- specify at least one of grid, fold_map, or bin_files\n");
  if (config.fourthd_name && !config.fourthd_field)
    usage("Specifying '4thD_name' only makes sense if also specifying '4thD'.\n");
  // The label, subgrid and line names are used only in the survey file, so giving one with just a
  // fold map is refused instead of ignored. The messages say "grid", which the option table
  // accepts as another name for survey=.
  if (!config.survey) {
    if (config.fourthd_name)
      usage("Specifying '4thD_name' only makes sense if also specifying 'grid'.\n");
    if (config.subgrid) usage("Specifying `subgrid' only makes sense if also specifying `grid'.\n");
    if (config.line) usage("Specifying `line' only makes sense if also specifying `grid'.\n");
  }
  if (!config.type) config.type = "su";
  config.input_module = module_named(*config.type);
}

void validate_metadata() {
  // Listing shows whatever is there, so only get and set need a key.
  if ((config.mode == MODE_MD_GET || config.mode == MODE_MD_SET) && !config.key)
    usage("A key name is required.\n");
  if (!config.in_file) usage("A file is required.\n");
  config.input_module = module_named("su-bricks");
}

}  // namespace

// Rules common to all modes come first, then those of the current mode. Zero passes as a sample
// size because it means "not given"; validate_write() later turns it into 16, or 32 with
// compression.
void validate_options() {
  if (config.sample_size != 0 && config.sample_size != 8 && config.sample_size != 16 &&
      config.sample_size != 32)
    fatal("Invalid sample size; must be 8, 16, or 32.\n");

  // Little-endian is assumed when no endian is given. The two numbers spell out the byte order,
  // 1234 for little and 4321 for big.
  config.input_byte_order = 1234;
  if (config.endian) {
    if (iequals(*config.endian, "big"))
      config.input_byte_order = 4321;
    else if (iequals(*config.endian, "little"))
      config.input_byte_order = 1234;
    else
      fatal("When specifying `endian`, it must be either `big' or `little'.\n");
  }

  // The name is taken by the index of the 3D volume itself.
  if (config.line && iequals(*config.line, "3dvolume"))
    fatal("\"3dvolume\" is the only unacceptable line name.  Please choose another.\n");

  // Sizes and counts become unsigned byte counts and loop bounds further
  // on, where a negative value would wrap into something enormous.
  const std::pair<const char *, int> counts[] = {{"tile_cache", config.tile_cache},
                                                 {"file_size", config.file_size},
                                                 {"bin_count", config.bin_count},
                                                 {"samples_per_brick", config.samples_per_brick}};
  // Zero is let through, as validate_write() reads it as "not given" for bin_count and
  // samples_per_brick. A negative number typed by the user gets this far because store_int()
  // accepts it.
  for (const auto &[name, value] : counts)
    if (value < 0) fatal("%s= must not be negative (%d)\n", name, value);

  // config.mode must be set before this point, since it alone decides which options are required
  // and which modules are created.
  switch (config.mode) {
    case MODE_READ:
      validate_read();
      break;
    case MODE_WRITE:
      validate_write();
      break;
    case MODE_ANALYSE:
      validate_analyse();
      break;
    // Takes plain SU traces in and writes to a brick volume; the type is fixed, not read from
    // config.type as in write mode.
    case MODE_UPDATE:
      if (!config.out_file) usage("An output file is required.\n");
      config.input_module = module_named("su");
      config.output_module = module_named("su-bricks");
      break;
    case MODE_SUMMARY:
      if (!config.in_file) usage("An input volume path is required.\n");
      config.input_module = module_named("su-bricks");
      break;
    case MODE_MERGE:
      // Empty only if the option was never given: "input_files=" already adds one empty name and
      // passes.
      if (config.input_files.empty()) usage("Input files are required.\n");
      if (!config.out_file) usage("An output file is required.\n");
      // Merging reads and writes brick volumes, so both modules are the same kind, held in two
      // separate requests to module_named(). Any earlier type is overwritten.
      config.type = "su";
      config.input_module = module_named("su-bricks");
      config.output_module = module_named("su-bricks");
      break;
    case MODE_MD_LIST:
    case MODE_MD_GET:
    case MODE_MD_SET:
      validate_metadata();
      break;
    // Other modes get only the common checks above and no modules from here.
    default:
      break;
  }
}

}  // namespace zemio
