// A survey written in parts by GNU parallel, one inline range per job, and
// merged, exactly as README shows it: the merged volume reads back the
// same bytes as the survey written at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "su_traces.h"
#include "test_support.h"

namespace zemio::testing {
namespace {

namespace fs = std::filesystem;

bool parallel_installed() {
  return run_program("/bin/sh", {"-c", "command -v parallel"}).status == 0;
}

TEST(ParallelIngest, PartsWrittenSideBySideMergeToTheSingleWrite) {
  ASSERT_TRUE(parallel_installed()) << "GNU parallel is needed (Debian package parallel)";
  ScratchDir dir;
  fs::create_directory(dir.file("in"));
  // Inline ranges cut on tile boundaries (tiles 4 inlines wide), of unequal
  // sizes; the middle part holds fewer crosslines than the others.
  const std::vector<std::vector<std::string>> ranges = {
      {"--il", "1:8", "--xl", "1:30"}, {"--il", "9:12", "--xl", "1:17"},
      {"--il", "13:16", "--xl", "1:30"}, {"--il", "17:20", "--xl", "3:30"}};
  std::string everything;
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::vector<std::string> args = ranges[i];
    args.insert(args.end(), {"--ns", "300"});
    const std::string traces = synth(args);
    write_file(dir.file("in/part" + std::to_string(i) + ".su"), traces);
    everything += traces;
  }
  const std::string options = "subgrid=il:1-20[1]+cl:1-30[1] tile_size=4,4";

  const std::string zemio_dir = fs::path(ZEMIO_BINARY).parent_path().string();
  const std::string script =
      "set -e\n"
      "cd '" + dir.path().string() + "'\n"
      "PATH='" + zemio_dir + "':$PATH\n"
      "mkdir parts\n"
      "ls in/*.su | parallel --halt now,fail=1 \\\n"
      "    'zemio write file=parts/{/.}.vol " + options + " < {}'\n"
      "zemio merge input_files=$(ls -d parts/*.vol | paste -sd, -) output_file=survey.vol\n";
  const RunResult run = run_program("/bin/sh", {"-c", script});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("zemio: Merge complete.\n"), std::string::npos) << run.err;
  for (size_t i = 0; i < ranges.size(); ++i)
    EXPECT_TRUE(fs::exists(dir.file("parts/part" + std::to_string(i) + ".vol")));

  const std::string single = dir.file("single.vol");
  const RunResult w = run_zemio({"write", "file=" + single, "subgrid=il:1-20[1]+cl:1-30[1]",
                                 "tile_size=4,4"},
                                everything);
  ASSERT_EQ(w.status, 0) << w.err;
  const std::vector<std::string> query = {"query=il:1-20+cl:1-30"};
  const RunResult merged = run_zemio({"read", "file=" + dir.file("survey.vol"), query[0]});
  const RunResult whole = run_zemio({"read", "file=" + single, query[0]});
  ASSERT_EQ(merged.status, 0) << merged.err;
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(parse_su(merged.out).size(), parse_su(everything).size());
  EXPECT_TRUE(merged.out == whole.out) << "the merged volume reads back other traces";

  const RunResult summary = run_zemio({"summary", "file=" + dir.file("survey.vol")});
  ASSERT_EQ(summary.status, 0) << summary.err;
  EXPECT_EQ(summary.out, run_zemio({"summary", "file=" + single}).out);
}

}  // namespace
}  // namespace zemio::testing
