// SEG-Y through the command line: files given as SU by mistake are refused
// before anything is made from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace zemio::testing {
namespace {

namespace fs = std::filesystem;

const char *const F3_SUBGRID = "subgrid=il:111-133[1]+cl:875-892[1]";

// The files of a folder with a hash of their bytes, sorted: what a refused
// run must leave unchanged.
std::vector<std::string> listing(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::recursive_directory_iterator(dir))
    names.push_back(fs::relative(entry.path(), dir).string() + " " +
                    (entry.is_regular_file()
                         ? std::to_string(std::hash<std::string>{}(read_file(entry.path())))
                         : "dir"));
  std::sort(names.begin(), names.end());
  return names;
}

// A SEG-Y file piped into a mode that reads SU stops before the mode makes
// anything: no volume, no survey file, no fold map, an existing volume left
// as it was.  The message names the way out.
TEST(SegyByMistake, RefusedBeforeAnythingIsMade) {
  struct Case {
    const char *file;
    const char *mode;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases{
      {"f3_cube.sgy", "write", {"file=@/vol", F3_SUBGRID}},
      {"f3_cube_ibm.sgy", "write", {"file=@/vol", F3_SUBGRID}},
      {"penobscot_xl1155.sgy", "write", {"file=@/vol", "subgrid=il:1000-1600[1]+cl:1155-1155[1]"}},
      {"alaska_31_81_stack.sgy", "write", {"file=@/vol", "line=L31", "subgrid=cmp:101-634[1]"}},
      {"f3_cube.sgy", "analyse", {"survey=@/survey", "fold_map=@/fold"}},
      {"viking_shots.sgy", "analyse", {"line=V", "survey=@/survey", "4thD=off"}},
      {"f3_cube.sgy", "update", {"file=@/existing"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.file);
    const std::string data = real_data(c.file);
    if (data.empty()) GTEST_SKIP() << c.file << " not available";
    ScratchDir dir;
    const RunResult made = run_zemio({"write", "file=" + dir.file("existing"), F3_SUBGRID},
                                     read_file(real_data("f3_cube.su")));
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<std::string> before = listing(dir.path());

    std::vector<std::string> args{c.mode};
    for (std::string option : c.options) {
      if (const size_t at = option.find('@'); at != std::string::npos)
        option.replace(at, 1, dir.path().string());
      args.push_back(option);
    }
    const RunResult r = run_zemio(args, read_file(data));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("looks like a SEG-Y file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("type=segy"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    EXPECT_EQ(listing(dir.path()), before);
  }
}

}  // namespace
}  // namespace zemio::testing
