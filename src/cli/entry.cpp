/*
 * Takes a run from its command line to its exit status. parse_options picks a row of the mode
 * table by the first argument, builds an option context from the main options and that row's
 * table, and leaves the outcome in the global config, which the switch in zemio_main then reads.
 * Modules are registered before the options are parsed, because validation creates the trace
 * modules. The work functions report through one ErrorSlot, checked once after the switch;
 * analysis is the exception and ends the process itself.
 */
#include "cli/entry.h"

#include <strings.h>

#include <cctype>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "analyze/analyze.h"
#include "base/error.h"
#include "base/modes.h"
#include "base/runtime.h"
#include "base/text.h"
#include "brick/builtin_modules.h"
#include "cli/config.h"
#include "cli/driver.h"
#include "cli/exit.h"
#include "cli/help_text.h"
#include "cli/merge_command.h"
#include "cli/metadata_commands.h"
#include "cli/option_parser.h"
#include "cli/option_tables.h"
#include "cli/option_validation.h"
#include "cli/run_settings.h"
#include "modules/su.h"

namespace zemio {

namespace {

// print_preamble puts four blanks before each entry and a newline after it, so the entries carry
// no newline of their own.
const char *const selfdoc[] = {
    "zemio -- convert SU data to and from brick formats",
    "",
    "zemio <mode> [mode-specific options ...]",
    "",
    "Modes:",
    "  summary - print a summary of a zemio volume",
    "  read    - read data from a brick volume, and write SU traces",
    "  write   - read SU traces, and write them to a brick volume",
    "  analyse - read SU traces and produce a grid file, fold map, or bin maps",
    "  update  - add or update traces in an existing brick volume",
    "  merge   - merge several volumes into one",
    "  md_list - list all metadata keys in this volume, one per line",
    "  md_set  - set (from stdin) or delete a metadata key",
    "  md_get  - print a metadata value to stdout",
    "  version - print the version and build ID",
    "",
    "All SU traces are read from stdin, or written to stdout.",
};

// One spelling of a mode. Rows may share a mode number, as analyze and analyse do. The table
// pointer is dereferenced without a check, so a new row needs one.
struct mode_word {
  const char *word;
  int mode;
  const option_table *table;
  const std::string &(*long_help)();  // null: the group has none
};

// In the order the first argument is compared with them.
const mode_word mode_words[] = {
    {"read", MODE_READ, &read_options, &read_selfdoc},
    {"write", MODE_WRITE, &write_options, &write_selfdoc},
    {"analyze", MODE_ANALYSE, &analyze_options, nullptr},
    {"analyse", MODE_ANALYSE, &analyze_options, nullptr},
    {"update", MODE_UPDATE, &multiwrite_options, nullptr},
    {"summary", MODE_SUMMARY, &summary_options, nullptr},
    {"check", MODE_CHECK, &check_options, nullptr},
    {"merge", MODE_MERGE, &merge_options, nullptr},
    {"md_list", MODE_MD_LIST, &md_list_options, nullptr},
    {"md_get", MODE_MD_GET, &md_get_options, nullptr},
    {"md_set", MODE_MD_SET, &md_set_options, nullptr},
};

// The groups of the full help, in the order they are listed.
const std::pair<const char *, const option_table *> full_help_groups[] = {
    {"read", &read_options},       {"write", &write_options},       {"analyse", &analyze_options},
    {"update", &multiwrite_options}, {"merge", &merge_options},     {"summary", &summary_options},
    {"md_list", &md_list_options}, {"md_set", &md_set_options},     {"md_get", &md_get_options},
};

// The option context of the run, while options are parsed and validated;
// usage() prints its help.
std::unique_ptr<option_context> context;


std::string version_line() { return format("zemio %s build %s\n", ZEMIO_VERSION, ZEMIO_BUILD_ID); }

// Version line, general help text and a blank line.
void print_preamble() {
  std::string text = version_line();
  for (const char *line : selfdoc) text += format("    %s\n", line);
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Compares whole words without regard to case: READ finds read, while rea finds nothing. The
// result points into the static table, so it stays valid for the whole run.
const mode_word *find_mode(const std::string &word) {
  for (const mode_word &m : mode_words)
    if (iequals(word, m.word)) return &m;
  return nullptr;
}

// std::exit does not unwind the stack, so destructors of the callers' locals do not run; whatever
// they have to finish must be done before this call.
[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

// `zemio analyse`: status 0, 1 when bad traces were met, an output was not
// written completely or the analysis failed, 255 when an output file was
// refused before anything was read.
[[noreturn]] void run_analysis() {
  module_instance *input = config.input_module.get();
  if (!input) programmer_abort("Programmer error: analyse run without an input module\n");
  su_instance &su = as_su_instance(input);
  su.settings = su_input_settings_from_options();
  analyse_settings settings;
  settings.input = config.in_file.value_or("-");
  settings.fourth_field = config.fourthd_field;
  // The presence of a line name selects a 2D analysis; its text is only passed on in names.
  settings.two_d = config.line.has_value();
  settings.fold_map = config.fold_map;
  settings.survey = config.survey;
  const survey_names names{config.line, config.subgrid, config.fourthd_name};
  analysis_outcome outcome;
  bool output_refused = false;
  ErrorSlot error;
  if (analyze(settings, names, *input, outcome, output_refused, error) != 0) {
    // Only a refused output ends with 255. Other failures leave through fail_with, which does not
    // return, so the two lines below serve the refused case alone.
    if (!output_refused) fail_with(error);
    print_error("%s\n", error->message.c_str());
    exit_now(255);
  }
  // Whatever the input lost is said, with how much.
  std::string lost = outcome.input_lost;
  // Both reasons can apply at once. An input_lost of "3 traces skipped" and an early stop give "3
  // traces skipped; reading stopped after ...", which is then capitalised and closed with a full
  // stop.
  if (outcome.stopped_early)
    lost += std::string(lost.empty() ? "" : "; ") +
            "reading stopped after too many bad traces in a row: the rest of the input was not "
            "read";
  if (!lost.empty()) {
    lost[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(lost[0])));
    if (!outcome.byte_order_hint.empty())
      lost += ".  The input reads as SU traces in the other byte order: pass endian=" +
              outcome.byte_order_hint;
    print_error("%s.\n", lost.c_str());
  } else if (outcome.no_traces && !outcome.bad_traces) {
    print_error("The input holds no traces.\n");
  }
  // One of the four conditions is enough for status 1, so an input without traces fails too,
  // although analyze returned 0.
  exit_now(outcome.bad_traces || outcome.output_failed || !lost.empty() || outcome.no_traces ? 1
                                                                                          : 0);
}

}  // namespace

void print_full_help() {
  if (!program_name()) set_program_name("zemio");
  print_preamble();
  // A separate context that takes the groups of full_help_groups; the run's own context holds just
  // the group of the chosen mode.
  auto help = new_option_context(std::nullopt);
  add_main_entries(*help, main_options);
  for (const auto &[name, table] : full_help_groups) {
    auto group = new_option_group(name, name, std::nullopt);
    add_entries(*group, *table);
    add_group(*help, std::move(group));
  }
  print_help(*help);
}

void usage(const char *message) {
  if (message) print_notice("Error: %s\n", message);
  print_preamble();
  // The context is null before parse_options creates it and again once validation is over; then
  // the output ends with the preamble.
  if (context) print_help(*context);
  exit_now(1);
}

void parse_options(std::vector<std::string> args) {
  context = new_option_context(std::nullopt);
  add_main_entries(*context, main_options);

  // args[0] is the program name, so fewer than two entries means no mode was given. That counts as
  // asking for help, and testing it first keeps the uses of args[1] below within bounds.
  if (args.size() < 2 || iequals(args[1], "help")) {
    print_full_help();
    exit_now(0);
  }
  if (iequals(args[1], "version")) {
    std::fputs(version_line().c_str(), stdout);
    exit_now(0);
  }

  // The group carries the mode word as typed, so help shows "Read" when
  // the user wrote "Read".
  auto group = new_option_group(args[1], args[1], std::nullopt);
  // This word ends the run with status 0 and no output. The test has to precede the lookup, which
  // would reject the word with status 1.
  if (iequals(args[1], "winstacks")) exit_now(0);

  const mode_word *mode = find_mode(args[1]);
  if (!mode) {
    print_notice("Invalid mode: %s\n", args[1].c_str());
    print_full_help();
    exit_now(1);
  }
  config.mode = mode->mode;
  // The group is completed before it is moved into the context, as it must not be used after the
  // move.
  add_entries(*group, *mode->table);
  if (mode->long_help) group->help_text = mode->long_help();
  add_group(*context, std::move(group));

  args[1].clear();  // the mode word is not an option
  if (!parse_arguments(*context, args)) {
    // Starts at 1 to pass over the program name; the mode word was cleared above and is skipped as
    // empty, so it is not reported as an invalid option.
    for (size_t i = 1; i < args.size(); ++i)
      if (!args[i].empty()) print_warning("Invalid option: %s\n", args[i].c_str());
    exit_now(255);
  }

  // The context is released only after validation, because usage() prints its help when an option
  // is refused there.
  validate_options();
  context.reset();
}

int zemio_main(int argc, char **argv) {
  zemio_init("zemio");
  register_builtin_modules();
  parse_options(std::vector<std::string>(argv, argv + argc));
  set_verbose(config.verbose != 0);

  ErrorSlot error;
  int result = 0;
  switch (config.mode) {
    case MODE_ANALYSE:
      // No break is needed, since run_analysis does not return.
      run_analysis();
    case MODE_SUMMARY:
      print_summary(error);
      break;
    case MODE_CHECK:
      check_volume(error);
      break;
    case MODE_MERGE:
      merge_volumes(error);
      break;
    case MODE_MD_LIST:
      md_list(error);
      break;
    case MODE_MD_GET:
      md_get(error);
      break;
    case MODE_MD_SET:
      md_set(error);
      break;
    default:
      // Read, write and update end up here. This is the only branch that sets result; the others
      // signal failure through error alone.
      result = read_write(error);
      break;
  }

  // An error record takes precedence over result, because fail_with ends the process. Without a
  // record, a -1 from read_write is returned as it is.
  if (error) fail_with(error);
  return result;
}

}  // namespace zemio
