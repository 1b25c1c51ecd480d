// The command-line options: a small parser of our own, the option table of
// every mode, the option callbacks, the long help texts of read and write
// mode, and the validation pass that completes the configuration and
// creates the run's trace modules.
//
// Syntax: every option is one argument, "name=value", or just "name" for a
// flag.  Names are matched without leading dashes and without regard to
// letter case; only the first "=" splits, so "file=a=b" names the file
// "a=b".  The parser reports problems itself (fatal errors) and leaves the
// decision about arguments nobody took to its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zemio {

// Entry flags.
inline constexpr int OPTION_FLAG_HIDDEN = 0x1;         // not listed in help
inline constexpr int OPTION_FLAG_OPTIONAL_ARG = 0x20;  // the value may be left out (callbacks only)
inline constexpr int OPTION_FLAG_DEPRECATED = 0x8000;  // using it prints a notice

// Argument kinds; the numbers are those of the entry layout we share with
// other option tables.
enum option_arg : int {
  OPTION_ARG_NONE = 0,  // a flag: stores 1
  OPTION_ARG_STRING = 1,
  OPTION_ARG_INT = 2,
  OPTION_ARG_CALLBACK = 3,
  OPTION_ARG_FILENAME = 4,
  OPTION_ARG_STRING_ARRAY = 5,    // not supported
  OPTION_ARG_FILENAME_ARRAY = 6,  // not supported
  OPTION_ARG_DOUBLE = 7,
  OPTION_ARG_INT64 = 8,
};

// A callback gets the option name as typed and the value text; the value is
// absent only for an optional-value option given without "=".
using option_callback = void (*)(const std::string &name, const std::optional<std::string> &value);

// Where an option stores: the field matching its kind, or its callback.
using option_target = std::variant<std::monostate, int *, std::optional<std::string> *, double *,
                                   int64_t *, std::vector<std::string> *, option_callback>;

// One row of a static option table.  Groups keep pointers to the rows, so
// tables must outlive every context that uses them.
struct option_entry {
  const char *long_name = nullptr;
  char short_name = 0;  // part of the shared layout; never consulted
  int flags = 0;
  option_arg arg = OPTION_ARG_NONE;
  option_target arg_data;
  const char *description = nullptr;      // may be null
  const char *arg_description = nullptr;  // shown after "=" in help; may be null
};

using option_table = std::vector<option_entry>;

struct d_option_group {
  std::string name;
  std::string description;
  std::optional<std::string> help_text;  // printed verbatim between heading and options
  std::vector<const option_entry *> entries;
};

struct d_option_context {
  std::optional<std::string> parameter_string;
  std::vector<std::unique_ptr<d_option_group>> groups;
};

std::unique_ptr<d_option_context> d_option_context_new(std::optional<std::string> parameter_string);
std::unique_ptr<d_option_group> d_option_group_new(const std::string &name,
                                                   const std::string &description,
                                                   std::optional<std::string> help_text);
void d_option_group_add_entries(d_option_group &group, const option_table &table);
void d_option_context_add_group(d_option_context &context, std::unique_ptr<d_option_group> group);
// Adds the group "main" (description "main", help text "") holding `table`.
void d_option_context_add_main_entries(d_option_context &context, const option_table &table);

// Parses args[1..] (args[0] is the command name).  Every argument an entry
// takes is blanked (set to ""); empty arguments are skipped.  Returns true
// when every argument was used.  "help" prints the context's help and exits
// with status 0; malformed options are fatal.
bool d_option_context_parse(d_option_context &context, std::vector<std::string> &args);

// The help of every group of the context, in order.
std::string d_option_context_help_text(const d_option_context &context);
// Prints that help to standard error.
void d_option_context_get_help(const d_option_context &context);

// The command name the option layer prints before a parameter string.
void d_option_set_prgname(const std::string &name);
const std::optional<std::string> &d_option_get_prgname();

// Option tables of every mode.
extern const option_table main_options;
extern const option_table read_options;
extern const option_table write_options;
extern const option_table analyze_options;
extern const option_table multiwrite_options;
extern const option_table summary_options;
extern const option_table merge_options;
extern const option_table md_list_options;
extern const option_table md_get_options;
extern const option_table md_set_options;

// Long help texts of the read and write groups.
extern const std::string read_selfdoc;
extern const std::string write_selfdoc;

// Option callbacks.
void parse_tile_size(const std::string &name, const std::optional<std::string> &value);
void parse_checksums(const std::string &name, const std::optional<std::string> &value);
void parse_invalid(const std::string &name, const std::optional<std::string> &value);
void parse_interactive(const std::string &name, const std::optional<std::string> &value);
void merge_input_files(const std::string &name, const std::optional<std::string> &value);

// Completes and checks the configuration after parsing, for the current
// mode, and creates the run's input and output trace modules.  Every
// problem ends the process (a fatal error, or usage()).
void validate_options();

}  // namespace zemio
