// The option parser, the option callbacks, the help layout and the
// validation of every mode, run in-process.  Paths that end the process are
// checked with death tests.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/config.h"
#include "base/modes.h"
#include "base/runtime.h"
#include "cli/entry.h"
#include "cli/help_text.h"
#include "cli/option_parser.h"
#include "cli/option_tables.h"
#include "cli/option_validation.h"
#include "cli/run_settings.h"
#include "expected_texts.h"
#include "modules/module.h"

namespace zemio {
namespace {

// A literal text as a (POSIX extended) regular expression for death tests.
std::string literal(const std::string &text) {
  // A backslash goes in front of each character that has a meaning in a pattern, so "a.b" becomes
  // "a\.b" and matches only itself. The backslash is in the set too. The result carries no
  // anchors: a death test looks for it anywhere in the standard error, and callers that want the
  // whole output add "^" and "$".
  std::string out;
  for (char c : text) {
    if (std::string("\\.^$|()[]{}*+?").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The parser writes into process-wide state, so the fixture clears the configuration before each
// test and no test inherits another's options. Death test statements run in a child process; what
// they change there never reaches the parent.
class CliTest : public ::testing::Test {
 protected:
  // Runs once for the suite and not before each test, so a test that changes the message prefix
  // has to put it back itself.
  static void SetUpTestSuite() { zemio_init("zemio"); }
  void SetUp() override {
    // In this style the child starts the test program afresh and runs the test again up to the
    // death statement. Code ahead of an EXPECT_EXIT must therefore give the same result when it is
    // repeated.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    config_clear();
  }
};

// ---------------------------------------------------------------------------
// The parser, on tables of its own

struct Sink {
  // Counts as set when it is 1; the parser needs no value for it.
  int flag = 0;
  // Optional, so that "not given" (no value) can be told from "str=" (an empty string).
  std::optional<std::string> str;
  // Shared by four entries of the two tables: "old", "badopt", "STR" and "late". A value here
  // shows that one of them ran, but not which, so a case should use one of them at a time.
  std::optional<std::string> other;
  int num = 0;
  double real = 0;
  // One element for each callback run, in order, with the option name as the user typed it and no
  // value when the argument had no "=".
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
};
// The tables below hold the addresses of its members. It is therefore reset by assigning a fresh
// Sink to it and must stay the same object.
Sink sink;

// Stores both arguments unchanged, so the tests can tell "opt" (no value) from "OPT=" (an empty
// value).
void record_call(const std::string &name, const std::optional<std::string> &value) {
  sink.calls.emplace_back(name, value);
}

// A row gives the name, flags, kind of argument, destination, description and placeholder; an
// empty row closes the table. "badopt" is wrong on purpose: an optional value is declared for a
// string, although only callbacks may have one.
const option_table first_table = {
    {"flag", 0, OPTION_ARG_NONE, &sink.flag, "a flag", nullptr},
    {"str", 0, OPTION_ARG_STRING, &sink.str, "a string", "TEXT"},
    {"num", 0, OPTION_ARG_INT, &sink.num, "a number", "N"},
    {"real", 0, OPTION_ARG_DOUBLE, &sink.real, "a real", "X"},
    {"opt", OPTION_FLAG_OPTIONAL_ARG, OPTION_ARG_CALLBACK, record_call, "optional value", "V"},
    {"old", OPTION_FLAG_DEPRECATED, OPTION_ARG_STRING, &sink.other, "use str= instead", "TEXT"},
    {"badopt", OPTION_FLAG_OPTIONAL_ARG, OPTION_ARG_STRING, &sink.other, "misdeclared", "V"},
    {},
};
// A second group: "STR" repeats a name of the first group and must never
// receive anything.
const option_table second_table = {
    {"STR", 0, OPTION_ARG_STRING, &sink.other, "shadowed", "TEXT"},
    {"late", 0, OPTION_ARG_STRING, &sink.other, "only here", "TEXT"},
    {},
};

// The order matters: first_table is the main group and is searched before "second", which is why
// "STR=abc" ends up in `str` and not in `other`.
std::unique_ptr<option_context> test_context() {
  auto context = new_option_context(std::nullopt);
  add_main_entries(*context, first_table);
  auto second = new_option_group("second", "second", std::nullopt);
  add_entries(*second, second_table);
  add_group(*context, std::move(second));
  return context;
}

// Parses `args` (without the command name); returns the parse result and
// the arguments left in place.
bool parse(std::vector<std::string> args, std::vector<std::string> *left = nullptr) {
  // Start from an empty sink, or values from the previous parse would pass for results of this
  // one.
  sink = Sink{};
  auto context = test_context();
  // The parser takes element 0 for the command name and does not treat it as an option.
  args.insert(args.begin(), "prog");
  const bool result = parse_arguments(*context, args);
  // An argument the parser has taken is an empty string afterwards, and the vector keeps its
  // length. Collecting the non-empty ones gives the leftovers in their original order. Arguments
  // that were empty from the start drop out as well, so {"", "flag", ""} leaves nothing.
  if (left) {
    left->clear();
    for (size_t i = 1; i < args.size(); ++i)
      if (!args[i].empty()) left->push_back(args[i]);
  }
  return result;
}

// `all_used` is the expected return value of the parse, `left` the arguments it should not have
// touched, and `check` looks at the sink afterwards.
struct ParseCase {
  std::vector<std::string> args;
  bool all_used;
  std::vector<std::string> left;
  std::function<void()> check;
};

// Names match without regard to case, but leading dashes are not stripped, so "--str=abc" is an
// unknown argument. A value begins after the first "=" and may contain more of them: "str=a=b"
// stores "a=b". When an option is repeated, the last value stands.
TEST_F(CliTest, ParserStoresWhatItTakesAndLeavesTheRest) {
  using V = std::vector<std::string>;
  using Call = std::pair<std::string, std::optional<std::string>>;
  const std::vector<ParseCase> cases = {
      {{"STR=abc"}, true, {}, [] {
         EXPECT_EQ(sink.str, "abc");
         EXPECT_FALSE(sink.other) << "a name of a later group must not see a taken argument";
       }},
      {{"--str=abc"}, false, {"--str=abc"}, [] { EXPECT_FALSE(sink.str); }},
      {{"str=a=b"}, true, {}, [] { EXPECT_EQ(sink.str, "a=b"); }},
      {{"str="}, true, {}, [] { EXPECT_EQ(sink.str, ""); }},
      {{"str=one", "str=two"}, true, {}, [] { EXPECT_EQ(sink.str, "two"); }},
      {{"", "flag", ""}, true, {}, [] { EXPECT_EQ(sink.flag, 1); }},
      {{"num=42", "real=2.5"}, true, {}, [] {
         EXPECT_EQ(sink.num, 42);
         EXPECT_DOUBLE_EQ(sink.real, 2.5);
       }},
      {{"num=abc", "real=x"}, true, {}, [] {
         // Text without a leading number is stored as 0, while "12x" further down keeps its
         // leading 12. Neither ends the run.
         EXPECT_EQ(sink.num, 0);
         EXPECT_EQ(sink.real, 0);
       }},
      {{"num=12x"}, true, {}, [] { EXPECT_EQ(sink.num, 12); }},
      {{"opt"}, true, {}, [] { EXPECT_EQ(sink.calls, (std::vector<Call>{{"opt", std::nullopt}})); }},
      {{"OPT=", "opt=3"}, true, {}, [] {
         // "OPT=" passes an empty string and not a missing value, and the callback sees "OPT" in
         // the user's spelling.
         EXPECT_EQ(sink.calls, (std::vector<Call>{{"OPT", ""}, {"opt", "3"}}));
       }},
      {{"str=x", "colour=red", "flag", "verbose"}, false, {"colour=red", "verbose"}, [] {
         // Neither table has "colour" or "verbose", so both are left over and the parse returns
         // false, while the known options around them still take effect.
         EXPECT_EQ(sink.str, "x");
         EXPECT_EQ(sink.flag, 1) << "parsing goes on after an unused argument";
       }},
      {{"late=z"}, true, {}, [] { EXPECT_EQ(sink.other, "z"); }},
  };
  for (const ParseCase &c : cases) {
    // Names the arguments in a failure message, because all cases share the same assertion lines.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    V left;
    ::testing::internal::CaptureStderr();
    // Standard error is captured and dropped, since cases such as "num=abc" print warnings that
    // are checked in a test of their own.
    EXPECT_EQ(parse(c.args, &left), c.all_used);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(left, c.left);
    // Has to come after parse(), which resets the sink and then fills it.
    c.check();
  }
}

// An empty vector does not even have a command name, so the parser must not read element 0
// unchecked. With the name alone there is still nothing to parse, but the program name is taken
// from it.
TEST_F(CliTest, ParserWithNothingToParseSucceeds) {
  auto context = test_context();
  std::vector<std::string> none;
  EXPECT_TRUE(parse_arguments(*context, none));
  std::vector<std::string> only_name = {"prog"};
  EXPECT_TRUE(parse_arguments(*context, only_name));
  EXPECT_EQ(program_name(), "prog");
}

TEST_F(CliTest, NumbersThatAreNotNumbersAreStoredLenientlyButWarned) {
  ::testing::internal::CaptureStderr();
  // "abc" is stored as 0 with a warning and then replaced by 7. The exact comparison also shows
  // that "7" and "1e3" give no warning.
  parse({"num=abc", "num=7", "real=1e3"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zemio Warning: Option \"num\" value \"abc\" is not a valid number; using 0\n");
  EXPECT_EQ(sink.num, 7);

  ::testing::internal::CaptureStderr();
  // 99999999999 is above 2147483647, the largest 32-bit int. Only the warning is checked here; the
  // number that ends up in the field is left open.
  parse({"num=99999999999"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("not a valid number") != std::string::npos,
            true)
      << "a number too big for its field must not be taken silently";
}

TEST_F(CliTest, DeprecatedOptionPrintsANoticeAndStillWorks) {
  ::testing::internal::CaptureStderr();
  // The notice quotes the name as typed, "OLD", and the value is stored as for any other option.
  EXPECT_TRUE(parse({"OLD=v"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zemio: Option \"OLD\" is deprecated: use str= instead\n");
  EXPECT_EQ(sink.other, "v");

  // Without a prefix the notice starts directly with "Option", so the "zemio: " above comes from
  // the message prefix and is not part of the text.
  set_message_prefix(std::nullopt);
  ::testing::internal::CaptureStderr();
  parse({"old=v"});
  // Restored before the comparison, so the following tests see the usual prefix even if this one
  // fails.
  set_message_prefix("zemio");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Option \"old\" is deprecated: use str= instead\n");
}

// A flag refuses any "=", even with nothing after it ("Flag="), and a string or number option
// refuses to stand without one. The messages repeat the user's spelling. The case "str=ok", "late"
// shows that a good argument ahead of a bad one does not save the run, and that the second group
// has the same rule.
TEST_F(CliTest, MalformedOptionsEndTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"flag=1"}, "zemio Error: Option \"flag\" does not take any parameters.\n"},
      {{"Flag="}, "zemio Error: Option \"Flag\" does not take any parameters.\n"},
      {{"str"}, "zemio Error: Option \"str\" requires a parameter.\n"},
      {{"num"}, "zemio Error: Option \"num\" requires a parameter.\n"},
      {{"str=ok", "late"}, "zemio Error: Option \"late\" requires a parameter.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // Anchored at both ends, so the message must be all that is written to standard error: no
    // usage text and no second complaint.
    EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(1), "^" + literal(c.message) + "$");
  }
}

TEST_F(CliTest, VerboseTurnsParserErrorsIntoAnAbort) {
  // The setting turns the exit with status 1 for the same argument into an abort. It is made ahead
  // of the death statement, so the child has it as well.
  config.verbose = 1;
  EXPECT_EXIT(parse({"flag=1"}), ::testing::KilledBySignal(SIGABRT), "does not take any parameters");
}

TEST_F(CliTest, OptionalValueOnANonCallbackIsAProgrammingError) {
  // The wrong declaration is noticed when the option is used without a value, not when its table
  // is added: the other tests build the same context and run through.
  EXPECT_EXIT(parse({"badopt"}), ::testing::KilledBySignal(SIGABRT),
              literal("entry->arg == G_OPTION_ARG_CALLBACK"));
  // With a value the entry works like any string option.
  EXPECT_TRUE(parse({"badopt=v"}));
  EXPECT_EQ(sink.other, "v");
}

TEST_F(CliTest, HelpAmongTheOptionsPrintsTheContextHelpAndSucceeds) {
  // The word is recognised in any case and ends the run at once with status 0, even though an
  // unknown argument follows. The pattern starts right at "Main options:" because this context has
  // no usage line to print first.
  EXPECT_EXIT(parse({"str=x", "HELP", "colour=red"}), ::testing::ExitedWithCode(0),
              "^    Main options:\n        flag=?");
}

// ---------------------------------------------------------------------------
// Help layout

TEST_F(CliTest, HelpLinesUpDescriptionsAfterTheWidestEntryHiddenOnesIncluded) {
  // One row for each layout case: no placeholder, a placeholder, a hidden entry, no description,
  // and an empty placeholder. The last two differ from their neighbours only by a null pointer
  // against an empty string.
  static const option_table table = {
      {"flag", 0, OPTION_ARG_NONE, &sink.flag, "a flag", nullptr},
      {"str", 0, OPTION_ARG_STRING, &sink.str, "a string", "TEXT"},
      {"secret_widest_name", OPTION_FLAG_HIDDEN, OPTION_ARG_STRING, &sink.str, "hidden", "VALUE"},
      {"nodesc", 0, OPTION_ARG_INT, &sink.num, nullptr, "N"},
      {"empty", 0, OPTION_ARG_NONE, &sink.flag, "empty placeholder", ""},
      {},
  };
  auto context = new_option_context(std::nullopt);
  auto group = new_option_group("demo", "demo", std::string("  some help\n"));
  add_entries(*group, table);
  add_group(*context, std::move(group));

  // "secret_widest_name=VALUE" is 24 wide: descriptions start 4 blanks later.
  const std::string expected = std::string("    Options for mode \"demo\"\n") + "  some help\n" +
                               "        flag" + std::string(24 - 4 + 4, ' ') + "a flag\n" +
                               "        str=TEXT" + std::string(24 - 8 + 4, ' ') + "a string\n" +
                               "        nodesc=N" + std::string(24 - 8 + 4, ' ') + "\n" +
                               "        empty=" + std::string(24 - 6 + 4, ' ') +
                               "empty placeholder\n" + "\n";
  // The hidden entry is not printed but still sets the width: "flag" has 4 characters and gets 24
  // - 4 + 4 = 24 blanks. An empty placeholder prints "empty=" with the equals sign, where a null
  // one prints the bare name. An entry without a description keeps its padding as trailing blanks.
  EXPECT_EQ(help_text(*context), expected);
}

TEST_F(CliTest, HelpOfGroupsWithoutVisibleEntriesAndOfTheMainGroup) {
  // With its single entry hidden, the group has nothing to list, yet its heading and closing blank
  // line are still expected.
  static const option_table hidden_only = {
      {"x", OPTION_FLAG_HIDDEN, OPTION_ARG_NONE, &sink.flag, "x", nullptr},
      {},
  };
  auto context = new_option_context(std::string("[options]"));
  // The name "MAIN" is what gives the heading "Main options:"; other groups get "Options for mode"
  // with their own name.
  auto main_group = new_option_group("MAIN", "MAIN", std::nullopt);
  add_entries(*main_group, hidden_only);
  add_group(*context, std::move(main_group));
  add_group(*context, new_option_group("empty", "empty", std::string("text\n")));
  // Set after the context is built, because the usage line takes the program name when the help
  // text is made. It also makes the test independent of earlier ones that parsed under some name.
  set_program_name("prog");
  EXPECT_EQ(help_text(*context),
            "prog [options]\n\n"
            "    Main options:\n\n"
            "    Options for mode \"empty\"\ntext\n\n");
}

TEST_F(CliTest, LongHelpTextsAreLaidOutAsDocumented) {
  // Whole texts are compared, so a lost trailing blank or a shifted line break fails as surely as
  // a wrong word.
  EXPECT_EQ(read_selfdoc(), expected::READ_SELFDOC);
  EXPECT_EQ(write_selfdoc(), expected::WRITE_SELFDOC);
}

TEST_F(CliTest, DimensionTableColumnsStartAtFixedPlaces) {
  // Columns begin 0, 16, 30 and 44 characters after the eight-blank indent.
  size_t rows = 0;
  size_t pos = read_selfdoc().find("        volume type");
  // Stop here if the heading is missing; the position is used as an offset in the loop below.
  ASSERT_NE(pos, std::string::npos);
  // The heading plus twelve dimensions make thirteen lines. The heading has to keep to the columns
  // as well.
  while (rows < 13) {
    const size_t end = read_selfdoc().find('\n', pos);
    const std::string line = read_selfdoc().substr(pos, end - pos);
    SCOPED_TRACE(line);
    // Must be an ASSERT: the loop below reads character 8 + 44 = 52, which exists only in a line
    // of at least 53 characters.
    ASSERT_GT(line.size(), 8u + 44u);
    for (size_t column : {0u, 16u, 30u, 44u}) {
      // A column begins where a non-blank character follows a blank. The second half catches a
      // cell that has run into its neighbour: text at column 30 with no blank at 29 means the cell
      // from column 16 is too long. Column 0 needs no such check, since the indent is in front of
      // it.
      EXPECT_NE(line[8 + column], ' ');
      if (column) {
        EXPECT_EQ(line[8 + column - 1], ' ');
      }
    }
    pos = end + 1;
    ++rows;
  }
  // Cuts the table out of the read text, from its heading up to the blank line before "To
  // request", and looks for the same characters in the write text.
  EXPECT_NE(write_selfdoc().find(read_selfdoc().substr(read_selfdoc().find("        volume type"),
                                                   read_selfdoc().find("        \n        To request") -
                                                       read_selfdoc().find("        volume type"))),
            std::string::npos)
      << "both texts carry the same table";
}

// ---------------------------------------------------------------------------
// Callbacks

TEST_F(CliTest, TileSizeForms) {
  struct Case {
    std::string value;
    // The sizes expected after an accepted value; not looked at when `error` is set.
    int il, cl;
    std::string error;  // empty: accepted
  };
  // A single number serves for both directions, and zeros are accepted only together. The value is
  // split at its first comma, so "40,20,10" is 40 and "20,10", and the message quotes just the
  // second part. Blanks or a plus sign in front of a number are accepted, but anything after it is
  // not: " 7" passes and "40 " fails.
  const std::vector<Case> cases = {
      {"40", 40, 40, ""},
      {"40,20", 40, 20, ""},
      {"0", 0, 0, ""},
      {"0,0", 0, 0, ""},
      {" 7,+9", 7, 9, ""},
      {"40,0", 0, 0, "If you provide one tile size, you must provide both.\n"},
      {"0,40", 0, 0, "If you provide one tile size, you must provide both.\n"},
      {"4x", 0, 0, "Invalid tile size (4x)\n"},
      {"40,20,10", 0, 0, "Invalid tile size (20,10)\n"},
      {"40 ", 0, 0, "Invalid tile size (40 )\n"},
      {",5", 0, 0, "Tile size must be a single number, or il_size,cl_size\n"},
      {"40,", 0, 0, "Tile size must be a single number, or il_size,cl_size\n"},
      {"", 0, 0, "Tile size must be a single number, or il_size,cl_size\n"},
      {"-3", 0, 0, "Invalid tile size (-3)\n"},
      {"40,-2", 0, 0, "Invalid tile size (-2)\n"},
      // Would wrap to 40 if kept in 32 bits unchecked.
      {"4294967336", 0, 0, "Invalid tile size (4294967336)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("tile_size=" + c.value);
    // Without this an accepted case could pass on the sizes left by the one before it.
    config.tile_size = {0, 0};
    if (c.error.empty()) {
      parse_tile_size("tile_size", c.value);
      EXPECT_EQ(config.tile_size, (std::array<int, 2>{c.il, c.cl}));
    } else {
      // An accepted value can be parsed in this process, but a rejected one ends it, so it has to
      // run in a child.
      EXPECT_EXIT(parse_tile_size("tile_size", c.value), ::testing::ExitedWithCode(1),
                  "^" + literal("zemio Error: " + c.error) + "$");
    }
  }
}

TEST_F(CliTest, KeywordCallbacksIgnoreCaseAndKeepTheSettingOnUnknownWords) {
  struct Case {
    // The callbacks share one signature, which lets a single loop drive all three.
    void (*callback)(const std::string &, const std::optional<std::string> &);
    int *field;
    std::optional<std::string> value;
    int expected;
  };
  // An unknown word leaves `checksums` and `invalid` as they were, so -7 is expected there.
  // parse_interactive reads a number instead: no value means 1, and "x" gives 0, which overwrites
  // the old setting.
  const std::vector<Case> cases = {
      {parse_checksums, &config.checksums, "WARN", CHECKSUMS_WARN},
      {parse_checksums, &config.checksums, "skip", CHECKSUMS_SKIP},
      {parse_checksums, &config.checksums, "maybe", -7},
      {parse_invalid, &config.invalid, "Strict", INVALID_STRICT},
      {parse_invalid, &config.invalid, "IGNORE", INVALID_IGNORE},
      {parse_invalid, &config.invalid, "lenient", -7},
      {parse_interactive, &config.interactive, std::nullopt, 1},
      {parse_interactive, &config.interactive, "2", 2},
      {parse_interactive, &config.interactive, "x", 0},
  };
  for (const Case &c : cases) {
    // A missing value has no text to show, hence the substitute.
    SCOPED_TRACE(c.value.value_or("(no value)"));
    *c.field = -7;  // a value no word produces
    c.callback("name", c.value);
    EXPECT_EQ(*c.field, c.expected);
  }
}

TEST_F(CliTest, InputFilesSplitAtEveryCommaAndMayBeGivenOnce) {
  struct Case {
    std::string value;
    std::vector<std::string> files;
  };
  // Empty names are kept, between two commas as well as after a trailing one: "a,b," gives three
  // elements. The list therefore always has one element more than the value has commas.
  const std::vector<Case> cases = {
      {"a,,b", {"a", "", "b"}},
      {"one", {"one"}},
      {"a,b,", {"a", "b", ""}},
  };
  for (const Case &c : cases) {
    // A second call is refused once the list has been filled, so it must be emptied for each case.
    config.input_files.clear();
    merge_input_files("input_files", c.value);
    EXPECT_EQ(config.input_files, c.files) << c.value;
  }
  // Relies on the list the last case left behind: with names already in it, this call counts as
  // the second time the option is given.
  EXPECT_EXIT(merge_input_files("input_files", "c"), ::testing::ExitedWithCode(1),
              "^" + literal("zemio Error: \"input_files\" should be provided only once.\n") + "$");
}

// ---------------------------------------------------------------------------
// Mode choice and validation, through parse_options

void run_options(const std::vector<std::string> &args) {
  // parse_options expects the command name first, as in a real argument list; the mode word
  // follows at index 1.
  std::vector<std::string> argv = {"zemio"};
  argv.insert(argv.end(), args.begin(), args.end());
  parse_options(argv);
}

// A mode may have no module on one side. Returning a text for it lets a comparison fail with a
// readable message instead of following a null pointer.
const char *module_name(const module_ptr &m) { return m ? m->functions->name : "(none)"; }

// Negative, so it cannot be mistaken for an exit status, which lies between 0 and 255.
constexpr int SUCCEEDS = -1;

// A case either returns, and then `check` looks at the configuration, or ends the process with
// `status`, and then `check` is not run. The default check does nothing, for cases where the
// status and the output say enough.
struct ValidationCase {
  std::vector<std::string> args;
  int status;               // SUCCEEDS when parse_options returns
  std::string stderr_text;  // exact standard error on success; a part of it otherwise
  std::function<void()> check = [] {};
};

void run_validation_cases(const std::vector<ValidationCase> &cases) {
  for (const ValidationCase &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // SetUp() clears the configuration once for the whole test, but each case here stands for a
    // separate run of the program.
    config_clear();
    if (c.status == SUCCEEDS) {
      ::testing::internal::CaptureStderr();
      run_options(c.args);
      // Compared exactly, so an empty `stderr_text` demands silence: a case that starts to warn
      // fails even if it still succeeds.
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
      c.check();
    } else {
      // No anchors here, so `stderr_text` may be any part of the output. That is what allows a
      // usage error to be checked by its first line although the whole help follows it.
      EXPECT_EXIT(run_options(c.args), ::testing::ExitedWithCode(c.status), literal(c.stderr_text));
    }
  }
}

TEST_F(CliTest, ModeWordsSelectTheirModeInAnyCase) {
  // "analyze" and "Analyse" select the same mode; it is the one mode here with two spellings.
  const std::vector<std::pair<std::string, int>> words = {
      {"Read", MODE_READ},        {"WRITE", MODE_WRITE},     {"analyze", MODE_ANALYSE},
      {"Analyse", MODE_ANALYSE},  {"update", MODE_UPDATE},   {"SUMMARY", MODE_SUMMARY},
      {"merge", MODE_MERGE},      {"md_list", MODE_MD_LIST}, {"MD_GET", MODE_MD_GET},
      {"md_set", MODE_MD_SET},
  };
  for (const auto &[word, mode] : words) {
    SCOPED_TRACE(word);
    config_clear();
    // Enough options for every mode to pass validation; each mode takes only
    // the ones it knows, so give just those.
    std::vector<std::string> args = {word};
    // The cases show the least each mode asks for: read needs a query besides its file, analyse
    // needs some output to produce, merge needs both ends, and the key modes need a key. The
    // default covers summary and md_list.
    switch (mode) {
      case MODE_READ: args.insert(args.end(), {"file=v", "query=il:1"}); break;
      case MODE_WRITE: case MODE_UPDATE: args.push_back("file=v"); break;
      case MODE_ANALYSE: args.push_back("fold_map=f"); break;
      case MODE_MERGE: args.insert(args.end(), {"input_files=a,b", "output_file=v"}); break;
      case MODE_MD_GET: case MODE_MD_SET: args.insert(args.end(), {"file=v", "key=k"}); break;
      default: args.push_back("file=v"); break;
    }
    run_options(args);
    EXPECT_EQ(config.mode, mode);
    ASSERT_TRUE(config.input_module);
    EXPECT_EQ(volume_settings_from_options().mode, mode) << "the volume is opened for the mode";
  }
}

TEST_F(CliTest, ChecksCommonToEveryMode) {
  // Most rules come with a neighbour on the other side of the limit: sample size 12 fails and 8
  // passes, tile_cache=-5 fails and 0 passes. The reserved line name is refused in any case but
  // compared as a whole, so "3dvolumes" is accepted. The byte order is stored as 4321 for big and
  // 1234 for little.
  run_validation_cases({
      {{"write", "file=v", "sample_size=12"}, 1, "zemio Error: Invalid sample size; must be 8, 16, or 32.\n"},
      {{"write", "file=v", "sample_size=8"}, SUCCEEDS, "", [] { EXPECT_EQ(config.sample_size, 8); }},
      {{"write", "file=v", "endian=BIG"}, SUCCEEDS, "", [] { EXPECT_EQ(config.input_byte_order, 4321); }},
      {{"update", "file=v", "endian=Little"}, SUCCEEDS, "", [] {
         EXPECT_EQ(config.input_byte_order, 1234);
       }},
      {{"analyse", "fold_map=f", "endian=middle"}, 1,
       "zemio Error: When specifying `endian`, it must be either `big' or `little'.\n"},
      {{"write", "file=v", "line=3DVolume"}, 1,
       "zemio Error: \"3dvolume\" is the only unacceptable line name.  Please choose another.\n"},
      {{"read", "file=v", "query=q", "line=3dvolume"}, 1, "\"3dvolume\" is the only unacceptable"},
      {{"summary", "file=v", "LINE=3DVOLUME"}, 1, "\"3dvolume\" is the only unacceptable"},
      {{"summary", "file=v", "line=3dvolumes"}, SUCCEEDS, ""},
      {{"read", "file=v", "query=q", "tile_cache=-5"}, 1,
       "zemio Error: tile_cache= must not be negative (-5)\n"},
      {{"write", "file=v", "file_size=-1"}, 1, "zemio Error: file_size= must not be negative (-1)\n"},
      {{"write", "file=v", "bin_count=-2"}, 1, "zemio Error: invalid max_bin_count specified (-2).\n"},
      {{"write", "file=v", "samples_per_brick=-8"}, 1,
       "zemio Error: samples_per_brick= must not be negative (-8)\n"},
      {{"update", "file=v", "tile_cache=0"}, SUCCEEDS, ""},
  });
}

TEST_F(CliTest, ReadModeValidation) {
  // Usage errors start with this and are followed by the help text. The cases that start with
  // "zemio Error: " end the run with the message alone.
  const std::string usage_head = "zemio: Error: ";
  run_validation_cases({
      {{"read", "file=v", "query=il:1"}, SUCCEEDS, "", [] {
         // Reading settles on 32 bits, whereas a plain write defaults to 16.
         EXPECT_EQ(config.sample_size, 32);
         EXPECT_STREQ(module_name(config.input_module), "su-bricks");
         EXPECT_STREQ(module_name(config.output_module), "su");
       }},
      {{"read", "query=il:1"}, 1, usage_head + "An input volume path is required.\n\n"},
      {{"read", "input_file=v"}, 1, usage_head + "A query is required.\n\n"},
      {{"read", "file=v", "interactive"}, SUCCEEDS, "", [] {
         // Protocol 1, the meaning of a bare "interactive", keeps the headers. Protocol 2 switches
         // no_headers on by itself, which is why "interactive=2" clashes with full_headers below
         // although no_headers was not typed. "interactive=x" counts as 0, not interactive, so a
         // query is asked for.
         EXPECT_EQ(config.interactive, 1);
         EXPECT_EQ(config.no_headers, 0);
       }},
      {{"read", "file=v", "interactive=2"}, SUCCEEDS, "", [] { EXPECT_EQ(config.no_headers, 1); }},
      {{"read", "file=v", "interactive=3"}, 1, "zemio Error: Interactive mode protocol 3 unsupported.\n"},
      {{"read", "file=v", "interactive=-1"}, 1, "zemio Error: Interactive mode protocol -1 unsupported.\n"},
      {{"read", "file=v", "interactive=x"}, 1, usage_head + "A query is required.\n"},
      {{"read", "file=v", "interactive", "query=il:1"}, 1,
       usage_head + "Interactive mode gets queries via stdin, not the command line.\n"},
      {{"read", "file=v", "interactive=2", "full_headers"}, 1,
       usage_head + "no_headers and full_headers are mutually exclusive.\n"},
      {{"read", "file=v", "query=q", "no_headers", "full_headers"}, 1,
       "no_headers and full_headers are mutually exclusive."},
      {{"read", "file=v", "query=q", "checksums=Skip", "il_spacing=12.5"}, SUCCEEDS, "", [] {
         // "Skip" is accepted in mixed case, and il_spacing keeps its fraction.
         EXPECT_EQ(config.checksums, CHECKSUMS_SKIP);
         EXPECT_DOUBLE_EQ(config.il_spacing, 12.5);
       }},
      // The usage output lists the read group with its long help, under the
      // mode word as typed.
      {{"REAd", "query=q"}, 1, "    Options for mode \"REAd\"\n" + expected::READ_SELFDOC},
  });
}

TEST_F(CliTest, WriteModeValidation) {
  // Printed as a notice, not an error: the run goes on with the option switched on.
  const std::string dct_notice =
      "zemio: DCT compression is allowed only for gather-optimised volumes; enabling "
      "optimise_gathers\n";
  run_validation_cases({
      {{"write", "file=v"}, SUCCEEDS, "", [] {
         // The defaults of a plain write. With either compression the sample size becomes 32, as
         // the next cases show, and giving sample_size= together with zlib is refused even for the
         // default value 16.
         EXPECT_EQ(config.sample_size, 16);
         EXPECT_EQ(config.type, "su");
         EXPECT_EQ(config.compression_type, COMPRESSION_NONE);
         EXPECT_STREQ(module_name(config.input_module), "su");
         EXPECT_STREQ(module_name(config.output_module), "su-bricks");
       }},
      {{"write", "survey=s"}, 1, "zemio: Error: An output file is required.\n\n"},
      {{"write", "output_file=v", "compression=ZLIB"}, SUCCEEDS, "", [] {
         // This case names the volume with output_file=, which write accepts in place of file=.
         EXPECT_EQ(config.compression_type, COMPRESSION_ZLIB);
         EXPECT_EQ(config.sample_size, 32);
       }},
      {{"write", "file=v", "compression=zlib", "sample_size=16"}, 1,
       "zemio Error: sample_size= must not be provided when using compression=\n"},
      {{"write", "file=v", "compression=lz4"}, 1, "zemio Error: Unrecognized compression type: lz4\n"},
      {{"write", "file=v", "compression=DCT"}, 1,
       "zemio Error: DCT compression is allowed only for gathers.\n"},
      {{"write", "file=v", "compression=DCT", "bin_count=4"}, SUCCEEDS, dct_notice, [] {
         // DCT needs gathers, which bin_count=4 or a 4thD= field provides; with neither, the run
         // ends. When optimise_gathers was not given it is switched on with the notice, and when
         // it was, as in the next case, nothing is printed. The SNR target may be 40 to 120 with
         // both ends included, so 39 and 121 fail.
         EXPECT_EQ(config.compression_type, COMPRESSION_DCT);
         EXPECT_EQ(config.optimize_gathers, 1);
         EXPECT_EQ(config.sample_size, 32);
       }},
      {{"write", "file=v", "compression=dct", "4thD=offsets", "optimize_gathers"}, SUCCEEDS, ""},
      {{"write", "file=v", "compression=dct", "bin_count=2", "dct_snr_target=40"}, SUCCEEDS,
       dct_notice},
      {{"write", "file=v", "compression=dct", "bin_count=2", "dct_snr_target=120"}, SUCCEEDS,
       dct_notice},
      {{"write", "file=v", "compression=dct", "bin_count=2", "dct_snr_target=39"}, 1,
       "zemio Error: dct_snr_target must be between 40 and 120\n"},
      {{"write", "file=v", "compression=dct", "bin_count=2", "dct_snr_target=121"}, 1,
       "zemio Error: dct_snr_target must be between 40 and 120\n"},
      {{"write", "file=v", "compression=dct", "bin_count=2", "samples_per_brick=64"}, 1,
       "zemio Error: samples_per_brick= must not be provided when using compression=dct\n"},
      {{"write", "file=v", "time", "depth"}, 1,
       "zemio Error: A volume is either in time or depth -- not both.  Don't provide both "
       "\"time\" and \"depth\" as arguments.\n"},
      {{"write", "file=v", "tile_size=300"}, SUCCEEDS,
       "zemio Warning: tile_size=300 is very big; did you mean tile_cache?\n"},
      {{"write", "file=v", "tile_size=300,299"}, SUCCEEDS, ""},
      {{"write", "file=v", "tile_size=200"}, SUCCEEDS, ""},
      {{"write", "file=v", "tile_size=40,20", "time", "bin_count=3", "line=L1", "file_size=100"},
       SUCCEEDS, "", [] {
         // The settings the core is handed, as they stand after validation.
         const volume_settings volume = volume_settings_from_options();
         // Both the volume settings and the trace input settings must carry the unit, since they
         // are derived from the configuration separately.
         EXPECT_EQ(volume.unit, vertical_unit::time);
         EXPECT_EQ(volume.line_name, "L1");
         EXPECT_EQ(volume.file_size_mb, 100);
         EXPECT_EQ(su_input_settings_from_options().unit, vertical_unit::time);
         // The layout's part comes from these at write set-up.
         EXPECT_EQ(config.tile_size, (std::array<int, 2>{40, 20}));
         EXPECT_EQ(config.bin_count, 3);
       }},
      {{"write", "file=v", "bin_count=abc"}, SUCCEEDS,
       "zemio Warning: Option \"bin_count\" value \"abc\" is not a valid number; using 0\n",
       [] { EXPECT_EQ(config.bin_count, 0); }},
      {{"write", "file=v", "grid=s.txt"}, SUCCEEDS,
       "zemio: Option \"grid\" is deprecated: survey= is the preferred name\n",
       [] { EXPECT_EQ(config.survey, "s.txt"); }},
  });
}

TEST_F(CliTest, WriteModeWithAnUnknownTypeListsTheFormatsAndAborts) {
  // Module names are case-sensitive: "SU" is not "su".
  EXPECT_EXIT(run_options({"write", "file=v", "type=SU"}), ::testing::KilledBySignal(SIGABRT),
              "^" + literal("zemio: unknown file format 'SU'zemio:     Input file formats:\n"
                            "zemio:     su\n"
                            "zemio:     segy\n"
                            "zemio: \n    Output file formats:\n"
                            "zemio:     su\n"
                            "zemio:     su-bricks\n"
                            "zemio:     segy\n"));
  // Verbose or not, the same abort.
  EXPECT_EXIT(run_options({"write", "file=v", "verbose", "type=sgy"}),
              ::testing::KilledBySignal(SIGABRT), literal("zemio: unknown file format 'sgy'"));
}

TEST_F(CliTest, OtherModesValidation) {
  // Short for the start of a usage error. Messages that end in two line breaks below are the ones
  // with a blank line between them and the help text.
  const std::string u = "zemio: Error: ";
  run_validation_cases({
      {{"analyse"}, 1,
       u + "Nothing to do -- specify at least one of grid, fold_map, or bin_files\n\n"},
      {{"analyse", "fold_map=f", "4thD_name=g"}, 1,
       u + "Specifying '4thD_name' only makes sense if also specifying '4thD'.\n"},
      {{"analyse", "fold_map=f", "4thD=offset", "4thD_name=g"}, 1,
       u + "Specifying '4thD_name' only makes sense if also specifying 'grid'.\n"},
      {{"analyse", "fold_map=f", "subgrid=s"}, 1,
       u + "Specifying `subgrid' only makes sense if also specifying `grid'.\n"},
      {{"analyse", "fold_map=f", "line=l"}, 1,
       u + "Specifying `line' only makes sense if also specifying `grid'.\n"},
      {{"analyse", "survey=s", "subgrid=g", "4thD=offset", "4thD_name=n"}, SUCCEEDS, "", [] {
         // The complete set: 4thD_name= needs both 4thD= and survey=, and subgrid= needs survey=.
         // The cases above each leave one of these out. Analyse writes no traces, so it has no
         // output module.
         EXPECT_EQ(config.fourthd_field, "offset");
         EXPECT_EQ(config.fourthd_name, "n");
         EXPECT_STREQ(module_name(config.input_module), "su");
         EXPECT_FALSE(config.output_module);
       }},
      {{"update", "line=l"}, 1, u + "An output file is required.\n\n"},
      {{"update", "file=v", "invalid=strict"}, SUCCEEDS, "", [] {
         // For an update, file= is the volume to be changed and is stored as the output. md_set,
         // further down, stores the same option as its input.
         EXPECT_EQ(config.out_file, "v");
         EXPECT_EQ(config.invalid, INVALID_STRICT);
         EXPECT_STREQ(module_name(config.input_module), "su");
         EXPECT_STREQ(module_name(config.output_module), "su-bricks");
       }},
      {{"summary"}, 1, u + "An input volume path is required.\n\n"},
      {{"merge", "output_file=v"}, 1, u + "Input files are required.\n\n"},
      {{"merge", "input_files=a,b"}, 1, u + "An output file is required.\n\n"},
      {{"merge", "input_files=a,,b", "output_file=v"}, SUCCEEDS, "", [] {
         // The empty name passes validation and stays in its place. Both sides of a merge are
         // brick volumes, although `type` keeps its default "su".
         EXPECT_EQ(config.input_files, (std::vector<std::string>{"a", "", "b"}));
         EXPECT_EQ(config.type, "su");
         EXPECT_STREQ(module_name(config.input_module), "su-bricks");
         EXPECT_STREQ(module_name(config.output_module), "su-bricks");
       }},
      {{"merge", "input_files=a", "input_files=b"}, 1, "\"input_files\" should be provided only once."},
      {{"md_list"}, 1, u + "A file is required.\n\n"},
      {{"md_get", "file=v"}, 1, u + "A key name is required.\n\n"},
      {{"md_set", "key=k"}, 1, u + "A file is required.\n\n"},
      {{"md_set", "key=k", "file=v", "delete"}, SUCCEEDS, "", [] {
         EXPECT_EQ(config.del, 1);
         EXPECT_EQ(config.in_file, "v");
       }},
  });
}

// type= chooses the trace format of the stream side.  SEG-Y input goes into
// an ordinary SU brick volume; endian= means nothing for a file that names
// its byte order, and a SEG-Y answer can be neither headerless nor sent
// over the interactive protocol.
TEST_F(CliTest, TypeChoosesTheStreamFormat) {
  const std::string e = "zemio Error: ";
  // A warning and not an error, so each case that expects it also succeeds. It is tied to
  // type=segy: the same endian=big with SU input is silent.
  const std::string ignored =
      "zemio Warning: endian=big is ignored with type=segy: a SEG-Y file's byte order is read "
      "from its binary header\n";
  // Makes a check for a pair of module names. The inner function copies the two pointers, which
  // stay valid because the callers pass string literals.
  auto modules = [](const char *in, const char *out) {
    return [in, out] {
      EXPECT_STREQ(module_name(config.input_module), in);
      EXPECT_STREQ(module_name(config.output_module), out);
    };
  };
  // The type applies to the side that carries traces: it sets the input module for write, update
  // and analyse, and the output module for read, while the volume side stays "su-bricks". Naming
  // "su-bricks" as the type of a read is refused, although it is a module that can write.
  run_validation_cases({
      {{"write", "file=v", "type=segy"}, SUCCEEDS, "", modules("segy", "su-bricks")},
      {{"update", "file=v", "type=segy"}, SUCCEEDS, "", modules("segy", "su-bricks")},
      {{"update", "file=v", "type=segy", "input_file=x.sgy"}, SUCCEEDS, "",
       [] { EXPECT_EQ(config.in_file, "x.sgy"); }},
      {{"analyse", "fold_map=f", "type=segy", "input_file=x.sgy"}, SUCCEEDS, "", [] {
         EXPECT_STREQ(module_name(config.input_module), "segy");
         EXPECT_EQ(config.in_file, "x.sgy");
       }},
      {{"read", "file=v", "query=il:1", "type=segy"}, SUCCEEDS, "", modules("su-bricks", "segy")},
      {{"read", "file=v", "query=il:1"}, SUCCEEDS, "", modules("su-bricks", "su")},
      {{"write", "file=v", "type=segy", "endian=big"}, SUCCEEDS, ignored,
       modules("segy", "su-bricks")},
      {{"analyse", "fold_map=f", "type=segy", "endian=big"}, SUCCEEDS, ignored, [] {}},
      {{"update", "file=v", "type=segy", "endian=big"}, SUCCEEDS, ignored, [] {}},
      {{"write", "file=v", "endian=big"}, SUCCEEDS, "", modules("su", "su-bricks")},
      {{"read", "file=v", "query=il:1", "type=segy", "no_headers"}, 1,
       e + "type=segy cannot be used with no_headers: a SEG-Y trace has a header\n"},
      {{"read", "file=v", "type=segy", "interactive=2"}, 1,
       e + "type=segy cannot be used with interactive: the protocol carries SU traces\n"},
      {{"read", "file=v", "query=il:1", "type=su-bricks"}, 1,
       e + "type=su-bricks is not a trace format a read can write; use su or segy\n"},
  });
}

TEST_F(CliTest, ArgumentsNoTableKnowsAreWarnedAboutWithStatus255) {
  // Each unknown argument gets its own warning, in the order given, and "query=q" between the two
  // is still taken. Apart from the unknown names both commands are complete, so status 255 comes
  // from those names alone and stays distinct from the 1 of a failed validation.
  run_validation_cases({
      {{"read", "file=v", "colour=red", "query=q", "size=2"}, 255,
       "zemio Warning: Invalid option: colour=red\nzemio Warning: Invalid option: size=2\n"},
      // Options of another mode are unknown here.
      {{"summary", "file=v", "delete"}, 255, "zemio Warning: Invalid option: delete\n"},
  });
}

}  // namespace
}  // namespace zemio
