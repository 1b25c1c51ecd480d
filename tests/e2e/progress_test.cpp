// The progress line of long runs: drawn in place on a terminal, taken away
// before every message and at the end; absent when standard error is not
// a terminal, so that scripts see exactly the messages they always saw.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace zemio {
namespace {

using testing::run_program;
using testing::RunResult;
using testing::ScratchDir;
using testing::tool_path;

// Runs the arguments after it with standard error on a pseudo-terminal and
// prints what the terminal received.
const char *UNDER_A_TERMINAL = R"(
import os, pty, subprocess, sys
master, slave = pty.openpty()
with open(sys.argv[1], 'rb') as source:
    child = subprocess.Popen(sys.argv[2:], stdin=source, stdout=subprocess.DEVNULL, stderr=slave)
os.close(slave)
seen = b''
while True:
    try:
        chunk = os.read(master, 65536)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
sys.stdout.buffer.write(seen)
sys.exit(child.wait())
)";

const std::string ERASE = "\r\x1b[K";

struct ProgressLine : ::testing::Test {
  ScratchDir dir;
  std::string input = dir.file("in.su");
  std::string volume = dir.file("vol");

  void SetUp() override {
    // 40 x 50 traces of 500 samples: 4.5 MB, more than a few updates' worth.
    const RunResult s = run_program(tool_path("zemio_synth"),
                                    {"--il", "1:40", "--xl", "1:50", "--ns", "500"});
    ASSERT_EQ(s.status, 0) << s.err;
    std::ofstream(input, std::ios::binary) << s.out;
  }

  std::vector<std::string> args(const std::string &mode) const {
    std::vector<std::string> a = {mode, "file=" + volume};
    if (mode == "write") a.push_back("subgrid=il:1-40[1]+cl:1-50[1]");
    return a;
  }

  RunResult on_terminal(const std::string &mode) const {
    std::vector<std::string> a = {"-c", UNDER_A_TERMINAL, input, ZEMIO_BINARY};
    for (const std::string &arg : args(mode)) a.push_back(arg);
    return run_program("/usr/bin/python3", a);
  }
};

TEST_F(ProgressLine, WriteAndUpdateShowALineOnATerminalAndNoneElsewhere) {
  // A terminal turns "\n" into "\r\n".
  const std::regex line(
      "\r\x1b\\[Kzemio: [0-9][0-9,]* traces, [0-9]+\\.[0-9] MB(, [0-9]+\\.[0-9] MB/s, [0-9]+%, "
      "[0-9]+ (s|min [0-9]+ s) left)?");
  for (const std::string mode : {"write", "update"}) {
    SCOPED_TRACE(mode);
    // The same run with standard error on a pipe: the messages alone.
    if (mode == "write") std::filesystem::remove_all(volume);
    const RunResult plain = run_program(ZEMIO_BINARY, args(mode), "", input);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find("MB"), std::string::npos) << plain.err;

    if (mode == "write") std::filesystem::remove_all(volume);
    const RunResult shown = on_terminal(mode);
    ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
    const std::string &screen = shown.out;
    // At least one line was drawn, with the percentage of the regular
    // file it reads.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(screen, m, line)) << screen;
    EXPECT_TRUE(m[1].matched) << m[0];
    // The last line drawn was taken away before the messages, which are
    // those of the plain run.
    const size_t last_erase = screen.rfind(ERASE);
    ASSERT_NE(last_erase, std::string::npos);
    std::string messages = screen.substr(last_erase + ERASE.size());
    messages = std::regex_replace(messages, std::regex("\r\n"), "\n");
    EXPECT_EQ(messages, plain.err);
  }
}

}  // namespace
}  // namespace zemio
