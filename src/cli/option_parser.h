// The option parser: name=value arguments offered to tables of option
// entries, grouped as the help shows them, and the help layout.
//
// Syntax: every option is one argument, "name=value", or just "name" for a
// flag.  Names are matched without leading dashes and without regard to
// letter case; only the first "=" splits, so "file=a=b" names the file
// "a=b".  The parser reports problems itself (fatal errors) and leaves the
// decision about arguments nobody took to its caller.
#pragma once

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

// What an option's value is.
enum option_arg : int {
  OPTION_ARG_NONE,  // a flag: stores 1
  OPTION_ARG_STRING,
  OPTION_ARG_INT,
  OPTION_ARG_DOUBLE,
  OPTION_ARG_CALLBACK,
};

// A callback gets the option name as typed and the value text; the value is
// absent only for an optional-value option given without "=".
using option_callback = void (*)(const std::string &name, const std::optional<std::string> &value);

// Where an option stores: the field matching its kind, or its callback.
using option_target =
    std::variant<std::monostate, int *, std::optional<std::string> *, double *, option_callback>;

// One row of a static option table.  Groups keep pointers to the rows, so
// tables must outlive every context that uses them.
struct option_entry {
  const char *long_name = nullptr;
  int flags = 0;
  option_arg arg = OPTION_ARG_NONE;
  option_target arg_data;
  const char *description = nullptr;      // may be null
  const char *arg_description = nullptr;  // shown after "=" in help; may be null
};

using option_table = std::vector<option_entry>;

struct option_group {
  std::string name;
  std::string description;
  std::optional<std::string> help_text;  // printed verbatim between heading and options
  std::vector<const option_entry *> entries;
};

struct option_context {
  std::optional<std::string> parameter_string;
  std::vector<std::unique_ptr<option_group>> groups;
};

std::unique_ptr<option_context> new_option_context(std::optional<std::string> parameter_string);
std::unique_ptr<option_group> new_option_group(const std::string &name,
                                                   const std::string &description,
                                                   std::optional<std::string> help_text);
void add_entries(option_group &group, const option_table &table);
void add_group(option_context &context, std::unique_ptr<option_group> group);
// Adds the group "main" (description "main", help text "") holding `table`.
void add_main_entries(option_context &context, const option_table &table);

// Parses args[1..] (args[0] is the command name).  Every argument an entry
// takes is blanked (set to ""); empty arguments are skipped.  Returns true
// when every argument was used.  "help" prints the context's help and exits
// with status 0; malformed options are fatal.
bool parse_arguments(option_context &context, std::vector<std::string> &args);

// The help of every group of the context, in order.
std::string help_text(const option_context &context);
// Prints that help to standard error.
void print_help(const option_context &context);

// The command name the option layer prints before a parameter string.
void set_program_name(const std::string &name);
const std::optional<std::string> &program_name();

}  // namespace zemio
