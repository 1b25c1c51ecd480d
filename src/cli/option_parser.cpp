/*
 * Turns name=value arguments into stores to typed fields, driven by tables of rows. A caller
 * builds a context, adds groups whose entries point into those tables, then calls parse_arguments,
 * which splits each argument at its first equals sign and offers it to the groups in order until
 * one row takes it. The row's kind picks the store: a flag, text, a number or a callback. The same
 * groups, walked again, give the help text. The program name is state kept outside the context:
 * parsing sets it from args[0] and the help heading reads it.
 */
#include "cli/option_parser.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/runtime.h"
#include "base/text.h"
#include "cli/exit.h"

namespace zemio {

namespace {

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
  // get_if gives null when the row holds another kind of pointer, and the second test rejects a
  // null one of the right kind. The check runs when the option is used, not when the table is
  // built, so a bad row shows up only once someone types its name.
  if (const T *t = std::get_if<T>(&entry.arg_data); t && *t) return *t;
  programmer_abort("Programmer error: option \"%s\" has no field of its kind %d\n", entry.long_name,
                   static_cast<int>(entry.arg));
}

// Numbers are read the lenient way users of this tool rely on ("abc" is 0,
// "12x" is 12), but a value that is not a whole number gets a warning so a
// typo such as tile_cache=2G does not go unnoticed.
void warn_unless_number(const std::string &name, const std::string &value, const char *end,
                        bool out_of_range, const std::string &stored) {
  // An empty value needs its own test: there end already points at the terminator, so "" would
  // otherwise pass as fully read.
  if (!value.empty() && *end == '\0' && !out_of_range) return;
  print_warning("Option \"%s\" value \"%s\" is not a valid number; using %s\n", name.c_str(),
                value.c_str(), stored.c_str());
}

void store_int(const option_entry &entry, const std::string &name, const std::string &value) {
  // strtol sets errno on overflow but does not reset it on success, so an earlier error would
  // otherwise look like ERANGE here.
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(value.c_str(), &end, 10);
  // Where long has 64 bits, 3000000000 parses without ERANGE yet does not fit an int, hence the
  // extra bounds.
  const bool out_of_range = errno == ERANGE || v < INT_MIN || v > INT_MAX;
  const int stored = static_cast<int>(v);
  *target<int *>(entry) = stored;
  warn_unless_number(name, value, end, out_of_range, std::to_string(stored));
}

void store_double(const option_entry &entry, const std::string &name, const std::string &value) {
  errno = 0;
  char *end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  const bool out_of_range = errno == ERANGE;
  *target<double *>(entry) = v;
  warn_unless_number(name, value, end, out_of_range, format("%g", v));
}

// Offers one argument to one entry; true when the entry took it.
bool parse_entry(const option_entry &entry, const std::string &name,
                   const std::optional<std::string> &value) {
  if (strcasecmp(entry.long_name, name.c_str()) != 0) return false;

  // The notice uses the description as its advice: grid=x prints "survey= is the preferred name".
  if (entry.flags & OPTION_FLAG_DEPRECATED)
    print_notice("Option \"%s\" is deprecated: %s\n", name.c_str(),
                 entry.description ? entry.description : "");

  // Even "verbose=" is refused, since an empty value is still a value.
  if (entry.arg == OPTION_ARG_NONE) {
    if (value) fatal("Option \"%s\" does not take any parameters.\n", name.c_str());
    *target<int *>(entry) = 1;
    return true;
  }
  // After this block only a callback can still have an absent value, so the other cases of the
  // switch may dereference it.
  if (!value) {
    if (!(entry.flags & OPTION_FLAG_OPTIONAL_ARG))
      fatal("Option \"%s\" requires a parameter.\n", name.c_str());
    if (entry.arg != OPTION_ARG_CALLBACK)
      programmer_abort("assertion failed: (entry->arg == G_OPTION_ARG_CALLBACK)\n");
  }

  switch (entry.arg) {
    case OPTION_ARG_STRING:
      *target<std::optional<std::string> *>(entry) = *value;
      break;
    case OPTION_ARG_INT:
      store_int(entry, name, *value);
      break;
    case OPTION_ARG_DOUBLE:
      store_double(entry, name, *value);
      break;
    case OPTION_ARG_CALLBACK:
      target<option_callback>(entry)(name, value);
      break;
    default:
      programmer_abort("unsupported option entry type %d\n", static_cast<int>(entry.arg));
  }
  return true;
}

bool parse_in_group(const option_group &group, const std::string &name,
                        const std::optional<std::string> &value) {
  for (const option_entry *entry : group.entries)
    if (parse_entry(*entry, name, value)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Help

std::string help_entries(const option_group &group) {
  // Widest "name=placeholder" over every entry, hidden ones included, so the
  // descriptions of a group line up.
  int width = 0;
  for (const option_entry *e : group.entries) {
    int w = static_cast<int>(std::strlen(e->long_name));
    if (e->arg_description) w += static_cast<int>(std::strlen(e->arg_description)) + 1;
    if (w > width) width = w;
  }
  std::string out;
  for (const option_entry *e : group.entries) {
    if (e->flags & OPTION_FLAG_HIDDEN) continue;
    const char *description = e->description ? e->description : "";
    if (e->arg_description) {
      // The equals sign takes the one extra column. With width 16 from output_file=PATH, file=PATH
      // gets pad 16 - 4 - 1 = 11, and its description starts in the same column.
      const int pad = width - static_cast<int>(std::strlen(e->long_name)) - 1;
      out += format("        %s=%-*s    %s\n", e->long_name, pad, e->arg_description, description);
    } else {
      out += format("        %-*s    %s\n", width, e->long_name, description);
    }
  }
  return out;
}

std::string group_help(const option_group &group) {
  std::string out = iequals(group.name, "main")
                        ? std::string("    Main options:\n")
                        : format("    Options for mode \"%s\"\n", group.name.c_str());
  if (group.help_text) out += *group.help_text;
  out += help_entries(group);
  out += "\n";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Context, groups and entries

std::unique_ptr<option_context> new_option_context(std::optional<std::string> parameter_string) {
  auto context = std::make_unique<option_context>();
  context->parameter_string = std::move(parameter_string);
  return context;
}

std::unique_ptr<option_group> new_option_group(const std::string &name,
                                                   const std::string &description,
                                                   std::optional<std::string> help_text) {
  auto group = std::make_unique<option_group>();
  group->name = name;
  group->description = description;
  group->help_text = std::move(help_text);
  return group;
}

void add_entries(option_group &group, const option_table &table) {
  for (const option_entry &entry : table) {
    // A row without a name ends the table; rows behind it would be ignored. The group keeps the
    // address of each row, so the table must not grow or shrink afterwards.
    if (!entry.long_name) break;
    group.entries.push_back(&entry);
  }
}

void add_group(option_context &context, std::unique_ptr<option_group> group) {
  context.groups.push_back(std::move(group));
}

void add_main_entries(option_context &context, const option_table &table) {
  auto group = new_option_group("main", "main", std::string());
  add_entries(*group, table);
  add_group(context, std::move(group));
}

void set_program_name(const std::string &name) { prgname() = name; }
const std::optional<std::string> &program_name() { return prgname(); }

bool parse_arguments(option_context &context, std::vector<std::string> &args) {
  if (!args.empty()) set_program_name(args[0]);
  if (args.size() < 2) return true;

  // Parsing goes on after an unknown argument, so on return whatever is still non-empty from
  // args[1] on is exactly what nobody took.
  bool all_used = true;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string &arg = args[i];
    if (arg.empty()) continue;
    if (iequals(arg, "help")) {
      print_help(context);
      std::fflush(stdout);
      std::exit(0);
    }
    // Without an equals sign, eq is npos and the name is the whole argument. "key=" gives an empty
    // value, which is not the same as none.
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::optional<std::string> value =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(eq + 1));

    bool taken = false;
    // Groups are tried in the order they were added, so an earlier group hides a same-named option
    // of a later one.
    for (const auto &group : context.groups)
      if (parse_in_group(*group, name, value)) {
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

std::string help_text(const option_context &context) {
  std::string out;
  if (context.parameter_string)
    out += format("%s %s\n\n", prgname() ? prgname()->c_str() : "", context.parameter_string->c_str());
  for (const auto &group : context.groups) out += group_help(*group);
  return out;
}

void print_help(const option_context &context) {
  const std::string text = help_text(context);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace zemio
