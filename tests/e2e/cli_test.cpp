// The command line as a user meets it: the built zemio run with a mode word
// and options, its exact standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "../cli/expected_texts.h"
#include "test_support.h"

namespace zemio {
namespace {

using namespace expected;
using testing::run_zemio;

enum class Match { EXACT, PREFIX };

struct CliCase {
  std::vector<std::string> args;
  int status;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  Match err_match = Match::EXACT;
};

const std::string READ_GROUP = mode_group("read", READ_ENTRIES, READ_SELFDOC);

const std::vector<CliCase> cases = {
    // Help, version and the silent word.
    {{}, 0, "", FULL_HELP},
    {{"help"}, 0, "", FULL_HELP},
    {{"HELP", "file=x"}, 0, "", FULL_HELP},
    {{"version"}, 0, VERSION_LINE, ""},
    {{"VERSION"}, 0, VERSION_LINE, ""},
    {{"winstacks"}, 0, "", ""},
    {{"winstacks", "5"}, 0, "", ""},
    // "help" among the options prints the help of the mode chosen so far.
    {{"read", "file=v", "help"}, 0, "", MAIN_GROUP + READ_GROUP},
    // Unknown mode words.
    {{"bogus"}, 1, "", "zemio: Invalid mode: bogus\n" + FULL_HELP},
    {{"", "file=v"}, 1, "", "zemio: Invalid mode: \n" + FULL_HELP},
    // Usage output: the message, a blank line, and the help of this mode only,
    // under the mode word as typed.
    {{"Read"}, 1, "",
     usage_text("An input volume path is required.\n", mode_group("Read", READ_ENTRIES, READ_SELFDOC))},
    {{"summary"}, 1, "",
     usage_text("An input volume path is required.\n", mode_group("summary", SUMMARY_ENTRIES))},
    {{"write", "survey=s"}, 1, "",
     usage_text("An output file is required.\n", mode_group("write", WRITE_ENTRIES, WRITE_SELFDOC))},
    {{"md_get", "file=v"}, 1, "",
     usage_text("A key name is required.\n", mode_group("md_get", MD_GET_ENTRIES))},
    // usage ends normally even in verbose mode.
    {{"merge", "verbose"}, 1, "",
     usage_text("Input files are required.\n", mode_group("merge", MERGE_ENTRIES))},
    // Arguments no table knows.
    {{"read", "colour=red"}, 255, "", "zemio Warning: Invalid option: colour=red\n"},
    {{"read", "--file=v", "query=il:1", "x"}, 255, "",
     "zemio Warning: Invalid option: --file=v\nzemio Warning: Invalid option: x\n"},
    // Fatal option errors: exit 1, or an abort in verbose mode.
    {{"write", "verbose=1"}, 1, "", "zemio Error: Option \"verbose\" does not take any parameters.\n"},
    {{"read", "FILE"}, 1, "", "zemio Error: Option \"FILE\" requires a parameter.\n"},
    {{"write", "file=v", "tile_size=40,0"}, 1, "",
     "zemio Error: If you provide one tile size, you must provide both.\n"},
    {{"merge", "input_files=a", "input_files=b"}, 1, "",
     "zemio Error: \"input_files\" should be provided only once.\n"},
    {{"write", "file=v", "verbose", "compression=zip"}, 128 + SIGABRT, "",
     "zemio Error: Unrecognized compression type: zip\n"},
    // Module names are case-sensitive: the formats are listed and the run aborts.
    {{"write", "file=v", "type=SU"}, 128 + SIGABRT, "",
     "zemio: unknown file format 'SU'zemio:     Input file formats:\n", Match::PREFIX},
    // A failure of the work itself ends with one error line and status 1,
    // or an abort in verbose mode.
    {{"md_list", "file=/nonexistent/volume"}, 1, "", "zemio Error: ", Match::PREFIX},
    {{"md_list", "file=/nonexistent/volume", "verbose"}, 128 + SIGABRT, "", "zemio Error: ",
     Match::PREFIX},
};

TEST(CommandLine, ModesHelpAndErrorsAsTheUserSeesThem) {
  for (const CliCase &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const testing::RunResult r = run_zemio(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err_match == Match::EXACT)
      EXPECT_EQ(r.err, c.err);
    else
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
  }
}

}  // namespace
}  // namespace zemio
