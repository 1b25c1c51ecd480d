// What write, update and analyse do when their input or their volume lets
// them down: input that is rejected, cut short, empty or in the other byte
// order is reported with how much was lost and fails the run; a write that
// fails takes back what it created; an update that stops finishes what it
// changed (or stays marked for the check); interrupts are runs that stop,
// not runs that die; and a survey one line thick is stored without padding.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "su_traces.h"
#include "test_support.h"

namespace zemio::testing {
namespace {

namespace fs = std::filesystem;

// 3 x 4 locations of 10 samples: 12 traces of 280 bytes.
const std::vector<std::string> SMALL = {"--il", "1:3", "--xl", "1:4", "--ns", "10"};
const std::string SMALL_SUBGRID = "subgrid=il:1-3[1]+cl:1-4[1]";
constexpr size_t SMALL_TRACE = 280;

// The end of what a run printed, for its last line.
bool ends_with(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct lost_input_case {
  const char *name;
  std::string input;
  std::vector<std::string> options;  // beyond file= and the subgrid
  bool volume_kept;                  // some traces could be written
  int traces_kept;
  std::string last_line;             // of the write
  std::string analyse_line;          // the last line of analyse on the same input
};

TEST(WriteSafety, LostInputIsReportedWithHowMuchAndFailsTheRun) {
  const std::string good = synth(SMALL);
  const std::string big = synth({"--il", "1:3", "--xl", "1:4", "--ns", "10", "--endian", "big"});
  std::string garbage(4000, '\0');
  for (size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string one_more_header = good.substr(0, su::HEADER);
  const std::vector<lost_input_case> cases = {
      {"an empty stream", "", {}, false, 0,
       "zemio Error: No trace was written: the input holds no traces.\n",
       "zemio Error: The input holds no traces.\n"},
      {"garbage", garbage, {}, false, 0,
       "zemio Error: No trace was written: the input held none that could be read.\n",
       "zemio Error: The input ends inside the trace at byte 0 (4000 of its 96116 bytes).\n"},
      {"a last trace cut short", good.substr(0, good.size() - 20), {}, true, 11,
       "zemio Error: The input ends inside the trace at byte 3080 (260 of its 280 bytes).\n",
       "zemio Error: The input ends inside the trace at byte 3080 (260 of its 280 bytes).\n"},
      {"a stream that ends right after a header", good + one_more_header, {}, true, 12,
       "zemio Error: The input ends inside the trace at byte 3360 (240 of its 280 bytes).\n",
       "zemio Error: The input ends inside the trace at byte 3360 (240 of its 280 bytes).\n"},
      {"a stream that ends inside a header", good + one_more_header.substr(0, 100), {}, true, 12,
       "zemio Error: The input ends inside a trace header at byte 3360 (100 of 240 bytes).\n",
       "zemio Error: The input ends inside a trace header at byte 3360 (100 of 240 bytes).\n"},
      {"big-endian read as little-endian", big, {}, false, 0,
       "zemio Error: No trace was written: the input held none that could be read.\n",
       "The input reads as SU traces in the other byte order: pass endian=big.\n"},
      {"the same stream with endian=big", big, {"endian=big"}, true, 12, "", ""},
  };
  for (const lost_input_case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string vol = dir.file("vol");
    std::vector<std::string> args = {"write", "file=" + vol, SMALL_SUBGRID};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult w = run_zemio(args, c.input);
    EXPECT_EQ(w.status, c.last_line.empty() ? 0 : 1) << w.err;
    if (!c.last_line.empty()) {
      EXPECT_TRUE(ends_with(w.err, c.last_line)) << w.err;
    }
    EXPECT_EQ(fs::exists(vol), c.volume_kept) << w.err;
    if (c.volume_kept) {
      const RunResult all = run_zemio({"read", "file=" + vol, "query=*"});
      EXPECT_EQ(all.status, 0) << all.err;
      EXPECT_EQ(parse_su(all.out).size(), static_cast<size_t>(c.traces_kept));
    } else {
      EXPECT_NE(w.err.find("Nothing was kept: the unfinished volume " + vol + " was removed."),
                std::string::npos)
          << w.err;
    }
    std::vector<std::string> analyse = {"analyse", "fold_map=" + dir.file("fold")};
    analyse.insert(analyse.end(), c.options.begin(), c.options.end());
    const RunResult a = run_zemio(analyse, c.input);
    EXPECT_EQ(a.status, c.analyse_line.empty() ? 0 : 1) << a.err;
    if (!c.analyse_line.empty()) {
      EXPECT_TRUE(ends_with(a.err, c.analyse_line)) << a.err;
    }
  }
}

// A write that fails part way removes what it created, whatever made it
// fail, and the same command with the right input then simply works.
TEST(WriteSafety, AFailedWriteRemovesWhatItCreatedSoTheRetryWorks) {
  const std::string good = synth(SMALL);
  std::string zero_samples = synth({"--il", "1:1", "--xl", "1:1", "--ns", "1"}).substr(0, su::HEADER);
  zero_samples[su::NS] = zero_samples[su::NS + 1] = 0;
  struct Case {
    const char *name;
    std::string input;
    std::vector<std::string> options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a trace off the grid with invalid=strict",
       good + synth({"--il", "7:7", "--xl", "1:1", "--ns", "10"}), {"invalid=strict"},
       "zemio Error: Exiting with an error because invalid=strict\n"},
      {"a first trace without samples", zero_samples + good, {},
       "zemio Error: The first trace has no samples (ns is 0); a volume needs traces of at least "
       "one sample.\n"},
      {"a trace unlike the first in the grid's sample interval",
       good + synth({"--il", "1:1", "--xl", "1:1", "--ns", "10", "--dt", "2000"}), {},
       "zemio Error: This trace doesn't have the same sample rate (2000) as the volume (4000).\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string vol = dir.file("vol");
    std::vector<std::string> args = {"write", "file=" + vol, SMALL_SUBGRID};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult w = run_zemio(args, c.input);
    EXPECT_EQ(w.status, 1);
    EXPECT_TRUE(ends_with(w.err, c.error)) << w.err;
    EXPECT_FALSE(fs::exists(vol)) << w.err;
    const RunResult again = run_zemio({"write", "file=" + vol, SMALL_SUBGRID}, good);
    EXPECT_EQ(again.status, 0) << again.err;
  }
}

// A write killed before it stored its first header row leaves its
// directory with an index file that is empty, or that holds the tables and
// no row.  Every command names that as the interrupted write it is and
// says what to do; doing it works.
TEST(WriteSafety, AWriteKilledRightAfterCreatingItsVolumeIsNamedAsInterrupted) {
  const std::string good = synth(SMALL);
  const std::string interrupted =
      "zemio Error: This volume is incomplete; \"zemio write\" was interrupted before it "
      "finished.  Remove it and write it again.\n";
  struct State {
    const char *name;
    // Leaves in `vol` (a complete volume) what the killed write would.
    std::function<void(const std::string &vol)> leave;
  };
  const State states[] = {
      {"an empty index file",
       [](const std::string &vol) {
         for (const auto &entry : fs::directory_iterator(vol)) fs::remove(entry.path());
         write_file(vol + "/3D-3dvolume.single.idx", "");
       }},
      {"the tables without rows",
       [](const std::string &vol) {
         for (const auto &entry : fs::directory_iterator(vol))
           if (entry.path().extension() != ".idx") fs::remove(entry.path());
         sqlite3 *db = nullptr;
         ASSERT_EQ(sqlite3_open((vol + "/3D-3dvolume.single.idx").c_str(), &db), SQLITE_OK);
         const int rc = sqlite3_exec(db,
                                     "DELETE FROM volume; DELETE FROM tile_index; "
                                     "DELETE FROM brick_sizes_index; DROP TABLE metadata",
                                     nullptr, nullptr, nullptr);
         sqlite3_close(db);
         ASSERT_EQ(rc, SQLITE_OK);
       }},
  };
  for (const State &state : states) {
    SCOPED_TRACE(state.name);
    ScratchDir dir;
    const std::string vol = dir.file("vol");
    ASSERT_EQ(run_zemio({"write", "file=" + vol, SMALL_SUBGRID}, good).status, 0);
    state.leave(vol);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::vector<std::string>> commands = {
        {"summary", "file=" + vol},
        {"read", "file=" + vol, "query=*"},
        {"check", "file=" + vol},
        {"merge", "input_files=" + vol, "output_file=" + dir.file("merged")}};
    for (const std::vector<std::string> &command : commands) {
      SCOPED_TRACE(command[0]);
      const RunResult r = run_zemio(command);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(ends_with(r.err, interrupted)) << r.err;
    }
    const RunResult update = run_zemio({"update", "file=" + vol}, good);
    EXPECT_EQ(update.status, 1);
    EXPECT_TRUE(ends_with(update.err, interrupted)) << update.err;

    fs::remove_all(vol);
    const RunResult again = run_zemio({"write", "file=" + vol, SMALL_SUBGRID}, good);
    EXPECT_EQ(again.status, 0) << again.err;
  }
}

// A zemio run fed through a pipe that stays open, so that it waits for
// more input while a test signals it; its standard error is kept.
class waiting_zemio {
 public:
  explicit waiting_zemio(const std::vector<std::string> &args, const std::string &err_path)
      : err_path_(err_path) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      std::vector<char *> argv{const_cast<char *>(ZEMIO_BINARY)};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(ZEMIO_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    to_child_ = fds[1];
  }
  ~waiting_zemio() {
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool feed(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(to_child_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Signals the run while its input stays open, and waits for it to end.
  int interrupt(int sig) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  std::string err() const { return read_file(err_path_); }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool reaped_ = false;
};

// SIGINT and SIGTERM stop a run between two traces, even while it waits
// for input: an update finishes what it changed and says so, a write takes
// back what it created.
TEST(WriteSafety, AnInterruptStopsTheRunAndLeavesTheVolumeWhole) {
  const std::string grid = synth({"--il", "1:20", "--xl", "1:20", "--ns", "20"});
  const std::string subgrid = "subgrid=il:1-20[1]+cl:1-20[1]";
  const size_t trace = su::HEADER + 20 * 4;
  for (const int sig : {SIGINT, SIGTERM}) {
    for (const bool update : {true, false}) {
      SCOPED_TRACE(std::string(update ? "update, " : "write, ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
      ScratchDir dir;
      const std::string vol = dir.file("vol");
      if (update) {
        ASSERT_EQ(run_zemio({"write", "file=" + vol, subgrid}, grid).status, 0);
      }
      waiting_zemio z(update ? std::vector<std::string>{"update", "file=" + vol, "tile_cache=0"}
                             : std::vector<std::string>{"write", "file=" + vol, subgrid},
                      dir.file("err"));
      ASSERT_TRUE(z.feed(grid.substr(0, 150 * trace)));
      const int status = z.interrupt(sig);
      ASSERT_TRUE(WIFEXITED(status)) << z.err();
      EXPECT_EQ(WEXITSTATUS(status), 1);
      const std::string err = z.err();
      EXPECT_TRUE(ends_with(err, std::string("zemio Error: Interrupted by ") +
                                     (sig == SIGINT ? "SIGINT" : "SIGTERM") + ".\n"))
          << err;
      if (update) {
        EXPECT_NE(err.find("The update stopped early: the 150 traces before that point were "
                           "applied, and the volume is complete"),
                  std::string::npos)
            << err;
        const RunResult all = run_zemio({"read", "file=" + vol, "query=*"});
        EXPECT_EQ(all.status, 0) << all.err;
        EXPECT_EQ(parse_su(all.out).size(), 400u);
      } else {
        EXPECT_FALSE(fs::exists(vol)) << err;
      }
    }
  }
}

// An update validates before it changes anything, stops at a trace it
// must refuse after finishing the tiles it changed, and never rewrites a
// tile that fails its checksum -- whatever the read policy.
TEST(UpdateSafety, AnUpdateThatStopsLeavesTheVolumeCompleteAndSaysWhat) {
  const std::string grid = synth(SMALL);
  struct Case {
    const char *name;
    std::string input;
    std::vector<std::string> options;
    bool damage_first_tile;
    std::string notice;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a first trace of another sample interval",
       synth({"--il", "1:3", "--xl", "1:4", "--ns", "10", "--dt", "2000"}), {}, false,
       "zemio: The update stopped before it changed anything: the volume is as it was.\n",
       "zemio Error: This trace doesn't have the same sample rate (2000) as the volume (4000).\n"},
      {"a trace off the grid with invalid=strict, after some were applied",
       grid + synth({"--il", "9:9", "--xl", "1:1", "--ns", "10"}), {"invalid=strict"}, false,
       "zemio: The update stopped early: the 12 traces before that point were applied, and the "
       "volume is complete; the rest of the input was not applied.\n",
       "zemio Error: Exiting with an error because invalid=strict\n"},
      {"a damaged tile with checksums=warn", grid, {"checksums=warn"}, true,
       "zemio: The update stopped before it changed anything: the volume is as it was.\n",
       "was left as it is: an update does not rewrite a tile that fails its checksum"},
      {"a damaged tile with checksums=skip", grid, {"checksums=skip"}, true,
       "zemio: The update stopped before it changed anything: the volume is as it was.\n",
       "was left as it is: an update does not rewrite a tile that fails its checksum"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string vol = dir.file("vol");
    ASSERT_EQ(run_zemio({"write", "file=" + vol, SMALL_SUBGRID}, grid).status, 0);
    const std::string data_path = vol + "/3dvolume.0";
    if (c.damage_first_tile) {
      std::string data = read_file(data_path);
      data[100] = static_cast<char>(data[100] ^ 0x40);  // a header brick byte
      write_file(data_path, data);
    }
    const std::string before = read_file(data_path);
    std::vector<std::string> args = {"update", "file=" + vol};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult u = run_zemio(args, c.input);
    EXPECT_EQ(u.status, 1);
    EXPECT_NE(u.err.find(c.notice), std::string::npos) << u.err;
    EXPECT_NE(u.err.find(c.error), std::string::npos) << u.err;
    // Opens as a complete volume; a damaged tile keeps its damage, which
    // a default read still reports.
    const RunResult s = run_zemio({"summary", "file=" + vol});
    EXPECT_EQ(s.status, 0) << s.err;
    if (c.damage_first_tile) {
      EXPECT_EQ(read_file(data_path), before);
      const RunResult r = run_zemio({"read", "file=" + vol, "query=*"});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("checksum failed"), std::string::npos) << r.err;
    } else {
      const RunResult all = run_zemio({"read", "file=" + vol, "query=*"});
      EXPECT_EQ(all.status, 0) << all.err;
      EXPECT_EQ(parse_su(all.out).size(), 12u);
    }
  }
}

// The check refuses to vouch for a tile that lost its write, and leaves
// such a volume marked; a complete volume it only reads.
TEST(UpdateSafety, TheCheckFindsADamagedTileAndLeavesTheVolumeMarked) {
  const std::string grid = synth(SMALL);
  ScratchDir dir;
  const std::string vol = dir.file("vol");
  ASSERT_EQ(run_zemio({"write", "file=" + vol, SMALL_SUBGRID}, grid).status, 0);
  const RunResult sound = run_zemio({"check", "file=" + vol});
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(sound.err, "zemio: Checked 1 tile holding 12 traces: every tile is sound.\n");

  // A lost write leaves zeros where the tile was.
  const std::string data_path = vol + "/3dvolume.0";
  write_file(data_path, std::string(read_file(data_path).size(), '\0'));
  const RunResult zeroed = run_zemio({"check", "file=" + vol});
  EXPECT_EQ(zeroed.status, 1);
  EXPECT_NE(zeroed.err.find("holds no trace"), std::string::npos) << zeroed.err;
  EXPECT_TRUE(ends_with(zeroed.err, "zemio Error: 1 of 1 tiles failed the check\n")) << zeroed.err;
}

// A survey one crossline (or one CMP) thick gets tiles one step wide in
// that dimension, instead of tiles padded to ten or more.
TEST(WriteThin, ASingleGridPositionGetsTilesOneStepWide) {
  struct Case {
    const char *file;
    std::vector<std::string> options;
    std::string tile_line;
    double most_bytes_per_input_byte;
  };
  const std::vector<Case> cases = {
      {"penobscot_xl1155.su", {"subgrid=il:1000-1600[1]+cl:1155-1155[1]", "sample_size=32"},
       "Tile size:      33 IL/1 CL", 1.25},
      {"gom_cdp_nmo.su",
       {"line=L", "subgrid=cmp:1010-1010[1]", "4thD=off:-15993--68[175]", "sample_size=32"},
       "Tile size:      1 cmps", 1.25},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = real_data(c.file);
    if (path.empty()) GTEST_SKIP() << c.file << " not available";
    ScratchDir dir;
    const std::string vol = dir.file("vol");
    std::vector<std::string> args = {"write", "file=" + vol};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string input = read_file(path);
    const RunResult w = run_zemio(args, input);
    ASSERT_EQ(w.status, 0) << w.err;
    uintmax_t stored = 0;
    for (const auto &entry : fs::directory_iterator(vol))
      if (entry.path().filename().string().find(".idx") == std::string::npos)
        stored += entry.file_size();
    EXPECT_LE(static_cast<double>(stored), c.most_bytes_per_input_byte * input.size());
    std::vector<std::string> summary = {"summary", "file=" + vol};
    if (c.options[0].rfind("line=", 0) == 0) summary.push_back(c.options[0]);
    const RunResult s = run_zemio(summary);
    EXPECT_NE(s.out.find(c.tile_line), std::string::npos) << s.out;
  }
}

}  // namespace
}  // namespace zemio::testing
