// zemio write, update and summary run as a program: synthetic and real SU
// streams in, volume directories out, inspected file by file; the summary
// texts; the set-up and trace errors; and runs that die half way (killed,
// or a data file that cannot grow) leaving volumes that later opens refuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../brick/volume_files.h"
#include "su_traces.h"
#include "test_support.h"

namespace zemio::testing {
namespace {

namespace fs = std::filesystem;

// The whole standard error expected from a command that opens a volume whose write was killed. The
// durability test compares it with EXPECT_EQ rather than searching for it, so a further line
// printed by summary or update breaks that test too.
const std::string INCOMPLETE =
    "zemio Error: This volume is incomplete; \"zemio write\" was interrupted before it "
    "finished.  Remove it and write it again.\n";

// `args` is taken by value, so putting the command and `file=` in front leaves the caller's list
// alone. `input` becomes the standard input of the run.
RunResult zemio_write(const std::string &vol, std::vector<std::string> args,
                      const std::string &input) {
  args.insert(args.begin(), {"write", "file=" + vol});
  return run_zemio(args, input);
}

// ---------------------------------------------------------------------------
// Summary texts

TEST(WriteSummary, TableAndCsvOf3DTimeVolume) {
  // The expected numbers follow from the arguments: 20 x 30 locations are 600 traces, a trace is
  // 240 + 4 x 100 = 640 bytes, and the last sample lies at 8 + 99 x 4 = 404 ms. 100 samples in
  // bricks of 32 need 4 bricks, and 52900 - 4 x 7220 leaves 24020 bytes, which is 100 headers of
  // 240 bytes plus 20.
  ScratchDir dir;
  const std::string vol = dir.file("vol");
  const RunResult w = zemio_write(vol, {"subgrid=il:1-20[1]+cl:1-30[1]"},
                                  synth({"--il", "1:20", "--xl", "1:30", "--ns", "100", "--delrt", "8"}));
  ASSERT_EQ(w.status, 0) << w.err;
  // Equality instead of a search: a warning on a good input would fail here.
  EXPECT_EQ(w.err,
            "zemio: Processed 600 input traces.\n"
            "zemio: Wrote 600 traces into the zemio volume.\n");

  const RunResult table = run_zemio({"summary", "file=" + vol});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "Format:         su-bricks       # of Samples:         100\n"
            "Traces:         600             Sample Interval (us): 4000\n"
            "Endian:         Little          1st Sample (ms):      8\n"
            "Trace Size:     640   bytes     Last Sample (ms):     404\n"
            "Tile size:      10 IL/10 CL     Tile bytes:           52900\n"
            "Brick bytes:    7220            Type:                 Tile Indexed\n"
            "\n"
            "\n"
            "Header    Value Range         Sort(*)   Std Header      Indexed?\n"
            "------------------------------------------------------------------\n"
            "inline    1-20[1]                       INLINE          Yes\n"
            "crossline 1-30[1]                       CROSSLINE       Yes\n"
            "time      8-404[4]                                      Yes\n"
            "------------------------------------------------------------------\n");

  const RunResult csv = run_zemio({"summary", "file=" + vol, "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  // The blanks that pad some values, as after `su-bricks` and `640`, belong to the expected text.
  // The interval is 4 here but 4000 in the table, because the CSV gives it in milliseconds and the
  // table in microseconds.
  EXPECT_EQ(csv.out,
            "metadata,Format,su-bricks      \n"
            "metadata,Traces,600\n"
            "metadata,Endian,Little\n"
            "metadata,Trace Size,640  \n"
            "metadata,# of Samples,100\n"
            "metadata,Bits Per Sample,16\n"
            "metadata,Sample Interval,4\n"
            "metadata,1st Sample,8\n"
            "metadata,Last Sample,404\n"
            "metadata,Third Dimension,time\n"
            "metadata,Tile size (IL),10             \n"
            "metadata,Tile size (CL),10             \n"
            "metadata,Tile bytes,52900\n"
            "metadata,Brick bytes,7220           \n"
            "metadata,Headers,Yes\n"
            "metadata,Top Left Tile,il:1-10[1]+cl:1-10[1]+samples:0-99[32]\n"
            "header,inline,1,20,1,INLINE,Yes\n"
            "header,crossline,1,30,1,CROSSLINE,Yes\n"
            "header,time,8,404,4,TIME,Yes\n");
}

// A 2D line of 198 CMPs gets 11-CMP tiles; a 500 dm interval makes it a
// depth volume; two traces per CMP need two bins.
TEST(WriteSummary, TableAndCsvOf2DDepthLineWithBins) {
  // 198 CMPs with two traces each give 396 traces of 240 + 4 x 50 = 440 bytes, and the last sample
  // lies at 5 + 49 x 50 = 2455 m. Two bricks of 448 bytes leave 3544 - 896 = 2648 bytes of the
  // tile, which is 11 headers of 240 bytes plus 8. A tile therefore holds one trace per CMP, and
  // the second bin does not enlarge it.
  ScratchDir dir;
  const std::string vol = dir.file("vol");
  const RunResult w = zemio_write(
      vol, {"line=L1", "subgrid=cmp:1000-1197[1]", "bin_count=2", "sample_size=8"},
      synth({"--cdp", "1000:1197", "--ns", "50", "--dt", "500", "--delrt", "5", "--duplicate",
             "2"}));
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_TRUE(fs::exists(vol + "/L1.0"));

  const RunResult table = run_zemio({"summary", "file=" + vol, "line=L1"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "Format:         su-bricks       # of Samples:         50\n"
            "Traces:         396             Sample Interval (dm): 500\n"
            "Endian:         Little          1st Sample (m):       5\n"
            "Trace Size:     440   bytes     Last Sample (m):      2455\n"
            "Tile size:      11 cmps         Tile bytes:           3544\n"
            "Brick bytes:    448             Type:                 Tile Indexed\n"
            "4th-D bin count: 2\n"
            "\n"
            "\n"
            "Header    Value Range         Sort(*)   Std Header      Indexed?\n"
            "------------------------------------------------------------------\n"
            "cdp       1000-1197[1]                  COMMON_MIDPOINT Yes\n"
            "depth     5-2455[50]                                    Yes\n"
            "------------------------------------------------------------------\n");

  const RunResult csv = run_zemio({"summary", "file=" + vol, "line=L1", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "metadata,Format,su-bricks      \n"
            "metadata,Traces,396\n"
            "metadata,Endian,Little\n"
            "metadata,Trace Size,440  \n"
            "metadata,# of Samples,50\n"
            "metadata,Bits Per Sample,8\n"
            "metadata,Sample Interval,50\n"
            "metadata,1st Sample,5\n"
            "metadata,Last Sample,2455\n"
            "metadata,Third Dimension,depth\n"
            "metadata,4th-D bin count: 2\n"
            "metadata,Tile size (IL),1              \n"
            "metadata,Tile size (CL),11             \n"
            "metadata,Tile bytes,3544\n"
            "metadata,Brick bytes,448            \n"
            "metadata,Headers,Yes\n"
            "metadata,Top Left Tile,cdp:1000-1010[1]+samples:0-49[32]\n"
            "header,cdp,1000,1197,1,COMMON_MIDPOINT,Yes\n"
            "header,depth,5,2455,50,DEPTH,Yes\n");

  // A 2D write leaves the header statistics of its traces in the metadata.
  const stored_index ix = read_index(vol + "/2D-L1.single.idx");
  // `at` throws when a key is missing, so an absent statistic fails the test instead of comparing
  // as an empty string. The fold of 2 comes from `--duplicate 2`.
  EXPECT_EQ(ix.metadata.at("_HDR:CMP_MIN"), "1000");
  EXPECT_EQ(ix.metadata.at("_HDR:CMP_MAX"), "1197");
  EXPECT_EQ(ix.metadata.at("_HDR:CMP_INC"), "1");
  EXPECT_EQ(ix.metadata.at("_HDR:CMP_MAX_FOLD"), "2");
}

// ---------------------------------------------------------------------------
// Set-up and trace errors

struct error_case {
  const char *label;
  std::vector<std::string> synth_args;
  std::vector<std::string> write_args;  // besides file=
  // When this is empty, no survey file is written and no `survey=` option is passed.
  std::string survey;                   // survey file text, when given
  // Searched for anywhere in the output, so a case still passes when other lines are printed
  // around it.
  std::string expected_err;             // must appear in standard error
};

TEST(WriteErrors, RefusedRunsSayWhyAndFail) {
  // A 10 x 10 grid given by three corners: crosslines 1 to 10 span 0 to 90, a step of 10, and
  // inlines do the same on the other axis. It defines one subgrid, named `all`; `subgrid=none`
  // fails because that name is not in it.
  const std::string survey3d =
      "survey_type=3D\nsurvey_name=s\n"
      "survey_pt1_IL_CL_X_Y=1/1,0/0\nsurvey_pt2_IL_CL_X_Y=1/10,0/90\n"
      "survey_pt3_IL_CL_X_Y=10/1,90/0\n"
      "survey=il:1-10+cl:1-10\nsubgrid_name=all\nsubgrid=il:1-10+cl:1-10\n";
  const std::vector<std::string> small = {"--il", "1:3", "--xl", "1:3", "--ns", "10"};
  // The cases without a survey show that a subgrid that cannot stand by itself (a 3D one with a
  // single term, a step of 0, a crossline on a 2D line) is answered with a request for a survey
  // file. In the last case inline 4 lies outside `il:1-3`, and `invalid=strict` turns that into a
  // failure.
  const std::vector<error_case> cases = {
      {"line with a 3D survey", small, {"subgrid=all", "line=L1"}, survey3d,
       "zemio Error: Option 'line' only makes sense for a 2D survey file; you provided a 3D.\n"},
      {"subgrid not in the survey", small, {"subgrid=none"}, survey3d,
       "zemio Error: subgrid none not found in the survey file.\n"},
      {"one-term 3D subgrid", small, {"subgrid=il:1-100"}, "",
       "zemio Error: You must supply a survey file.\n"},
      {"no 3D subgrid", small, {}, "",
       "zemio Error: a subgrid is required when writing a 3D volume.\n"},
      {"zero CMP step", {"--cdp", "1:5", "--ns", "10"}, {"line=L", "subgrid=cmp:1000-2000[0]"}, "",
       "zemio Error: You must supply a survey file.\n"},
      {"crossline is no 2D field", {"--cdp", "1:5", "--ns", "10"}, {"line=L", "subgrid=cl:1-5[1]"},
       "", "zemio Error: You must supply a survey file.\n"},
      {"same field twice", {"--cdp", "1:5", "--ns", "10"},
       {"line=L", "subgrid=channel:1-96[1]", "4thD=channel:1-96[1]"}, "",
       "zemio Error: You can't provide channel as both a subgrid and a 4thd\n"},
      {"strict and off the grid", {"--il", "1:4", "--xl", "1:3", "--ns", "10"},
       {"subgrid=il:1-3[1]+cl:1-3[1]", "invalid=strict"}, "",
       "zemio Error: Exiting with an error because invalid=strict\n"},
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    // A copy, because the survey option holds a path in this round's scratch directory and so
    // cannot be part of the table.
    std::vector<std::string> args = c.write_args;
    if (!c.survey.empty()) {
      write_file(dir.file("survey.txt"), c.survey);
      args.push_back("survey=" + dir.file("survey.txt"));
    }
    const RunResult r = zemio_write(dir.file("vol"), args, synth(c.synth_args));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.expected_err), std::string::npos) << r.err;
  }
}

// Sets the sample interval of every trace of a stream of `ns`-sample traces.
std::string with_interval(std::string stream, int ns, uint16_t dt) {
  // The stride from one trace to the next, which holds only if `ns` is the sample count the stream
  // was made with. For 2 samples it is 240 + 8 = 248 bytes.
  const size_t size = su::HEADER + 4 * static_cast<size_t>(ns);
  // The bound `at + size` leaves an incomplete last trace untouched. The two bytes are copied in
  // the byte order of the host, which makes no difference for the 0 that the test below passes.
  for (size_t at = 0; at + size <= stream.size(); at += size) std::memcpy(&stream[at + su::DT], &dt, 2);
  return stream;
}

// One sample has no distance to a next one, so an interval of 0 is acceptable there. With two
// samples the same header leaves the spacing undefined, and the run must fail.
TEST(WriteErrors, ZeroIntervalIsRefusedOnlyForTracesOfSeveralSamples) {
  for (const int ns : {1, 2}) {
    SCOPED_TRACE(ns);
    ScratchDir dir;
    const std::string input =
        with_interval(synth({"--il", "1:2", "--xl", "1:2", "--ns", std::to_string(ns)}), ns, 0);
    const RunResult r = zemio_write(dir.file("vol"), {"subgrid=il:1-2[1]+cl:1-2[1]"}, input);
    if (ns == 1) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("zemio Error: Sample rate (dt) cannot be 0 if there is more than one "
                           "sample.\n"),
                std::string::npos)
          << r.err;
    }
  }
}

// The first four traces start at 0 and the fifth, at inline 3, starts at 4 ms. Its location is
// inside the subgrid, so only the start time can be the reason for the refusal. The message gives
// the delay in microseconds, hence 4000.
TEST(WriteErrors, TraceThatDoesNotMatchTheVolumeStopsTheWrite) {
  ScratchDir dir;
  const std::string input = synth({"--il", "1:2", "--xl", "1:2", "--ns", "10"}) +
                            synth({"--il", "3:3", "--xl", "1:1", "--ns", "10", "--delrt", "4"});
  const RunResult r = zemio_write(dir.file("vol"), {"subgrid=il:1-3[1]+cl:1-3[1]"}, input);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zemio Error: This trace doesn't have the same delrt (4000) as the "
                       "volume (0).\n"),
            std::string::npos)
      << r.err;
}

// Three targets: a plain file where the volume directory should be, a volume that already exists,
// and an update of a path that does not exist.
TEST(WriteErrors, PlacesThatCannotHoldAVolume) {
  ScratchDir dir;
  const std::string input = synth({"--il", "1:2", "--xl", "1:2", "--ns", "10"});
  const std::string subgrid = "subgrid=il:1-2[1]+cl:1-2[1]";
  write_file(dir.file("plain"), "not a volume");
  RunResult r = zemio_write(dir.file("plain"), {subgrid}, input);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zemio Error: \"" + dir.file("plain") + "\" is not a zemio volume.\n"),
            std::string::npos)
      << r.err;

  // This write has to succeed, since the identical command after it must find a volume already in
  // place.
  ASSERT_EQ(zemio_write(dir.file("vol"), {subgrid}, input).status, 0);
  r = zemio_write(dir.file("vol"), {subgrid}, input);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zemio Error: A volume of that type and name already exists\n"),
            std::string::npos)
      << r.err;

  r = run_zemio({"update", "file=" + dir.file("missing")}, input);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zemio Error: File not found: " + dir.file("missing") + "\n"),
            std::string::npos)
      << r.err;
}

// ---------------------------------------------------------------------------
// Counting input traces

TEST(WriteCounts, BadInputTracesAreSkippedCountedAndFailTheRun) {
  const std::vector<std::string> grid = {"--il", "1:10", "--xl", "1:10", "--ns", "20"};
  const std::string subgrid = "subgrid=il:1-10[1]+cl:1-10[1]";
  // The byte counts come from the sizes: a bad trace takes 240 + 160000 = 160240 bytes, so four
  // are 640960 and five are 801200. The 30 good traces ahead of them take 30 x 320 = 9600 bytes,
  // which puts the stop at 9600 + 801200 = 810800. Rejected traces are left out of the processed
  // count and shown in brackets beside it.
  struct count_case {
    const char *label;
    std::vector<std::string> extra;
    std::string processed;
    std::string wrote;
    // Whether the run gave up at the fifth bad trace in a row; with four it reads on and still
    // stores all 100 good ones.
    bool aborted;
    std::string lost;  // the last line: what the input lost ("" for none)
  };
  // A bad trace is 240 + 4 x 40000 bytes: its header gives its length.
  const std::vector<count_case> cases = {
      {"four bad traces", {"--bad", "4", "--bad-after", "30"},
       "zemio: Processed 100 input traces (4 errors).\n",
       "zemio: Wrote 100 traces into the zemio volume.\n", false,
       "zemio Error: 4 input traces (640960 bytes) were rejected and skipped.\n"},
      {"five bad traces in a row", {"--bad", "5", "--bad-after", "30"},
       "zemio: Processed 30 input traces (5 errors).\n",
       "zemio: Wrote 30 traces into the zemio volume.\n", true,
       "zemio Error: 5 input traces (801200 bytes) were rejected and skipped; reading stopped "
       "after 5 bad traces in a row, at byte 810800: the rest of the input was not read.\n"},
      {"one trace", {"--traces", "1"}, "zemio: Processed 1 input trace.\n",
       "zemio: Wrote 1 trace into the zemio volume.\n", false, ""},
  };
  for (const count_case &c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    std::vector<std::string> args = grid;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = zemio_write(dir.file("vol"), {subgrid}, synth(args));
    EXPECT_EQ(r.status, c.lost.empty() ? 0 : 1) << r.err;
    EXPECT_NE(r.err.find(c.processed), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.wrote), std::string::npos) << r.err;
    // Compares two truth values, so the warning must be present in the aborted case and absent
    // from the others.
    EXPECT_EQ(r.err.find("zemio Warning: Too many bad traces; aborting.\n") != std::string::npos,
              c.aborted)
        << r.err;
    if (!c.lost.empty()) {
      // Without this check a shorter output would make the subtraction below wrap around, and
      // `substr` would throw instead of the test showing what was printed.
      ASSERT_GE(r.err.size(), c.lost.size());
      EXPECT_EQ(r.err.substr(r.err.size() - c.lost.size()), c.lost) << r.err;
    }
    // What was written before the copy stopped is a complete volume.
    const RunResult s = run_zemio({"summary", "file=" + dir.file("vol"), "csv"});
    EXPECT_EQ(s.status, 0) << s.err;
  }
}

// ---------------------------------------------------------------------------
// Update

TEST(WriteUpdate, ReplacesTracesAndRefusesAFullBin) {
  // The second pass sends the same locations with trace id 7, which marks the new headers. The
  // index must still count 100 traces, and the data file must hold nothing beyond the tiles the
  // index lists, so replaced tiles are not appended as second copies.
  ScratchDir dir;
  const std::string vol = dir.file("vol");
  ASSERT_EQ(zemio_write(vol, {"subgrid=il:1-10[1]+cl:1-10[1]"},
                        synth({"--il", "1:10", "--xl", "1:10", "--ns", "20"}))
                .status,
            0);
  // The same locations again, with other samples: the count stays 100.
  const RunResult u =
      run_zemio({"update", "file=" + vol},
                synth({"--il", "1:10", "--xl", "1:10", "--ns", "20", "--trid", "7"}));
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_NE(u.err.find("zemio: Wrote 100 traces into the zemio volume.\n"), std::string::npos);
  const stored_index ix = read_index(vol + "/3D-3dvolume.single.idx");
  EXPECT_EQ(ix["trace_count"], 100);
  EXPECT_EQ(ix["clean"], 1);
  const tile_layout L(ix);
  const std::string data = read_file(vol + "/3dvolume.0");
  ASSERT_EQ(data.size(), ix.tiles.size() * L.tile_bytes);
  for (const stored_tile &t : ix.tiles) {
    const auto *tile = reinterpret_cast<const unsigned char *>(data.data()) + t.offset;
    // Looks at the slots without asking the presence bits, so it relies on the 10 x 10 grid
    // filling its tiles completely. An unused slot would not carry the 7.
    for (int64_t i = 0; i < L.traces; ++i) {
      int16_t trid;
      // `memcpy` avoids a misaligned read from the byte buffer; the value is taken in the byte
      // order of the host.
      std::memcpy(&trid, L.header(tile, i) + su::TRID, 2);
      EXPECT_EQ(trid, 7);
    }
  }

  // With two bins, a third trace at a location has nowhere to go in an update.
  ScratchDir dir2;
  const std::string vol2 = dir2.file("vol");
  // `--duplicate 2` fills both bins at all four locations, so the single trace sent next to 1/1
  // finds neither free.
  ASSERT_EQ(zemio_write(vol2, {"subgrid=il:1-2[1]+cl:1-2[1]", "bin_count=2"},
                        synth({"--il", "1:2", "--xl", "1:2", "--ns", "20", "--duplicate", "2"}))
                .status,
            0);
  const RunResult full = run_zemio({"update", "file=" + vol2},
                                   synth({"--il", "1:1", "--xl", "1:1", "--ns", "20"}));
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("zemio Error: In the update mode, this is a fatal error.\n"),
            std::string::npos)
      << full.err;
}

// ---------------------------------------------------------------------------
// Runs that die half way

// zemio running with its standard input on a pipe that the test feeds.
class fed_zemio {
 public:
  // Returns as soon as the child is forked, without waiting for zemio to start, so a test must
  // allow time before it expects any effect. The ignored SIGPIPE makes a write to a dead child
  // return an error instead of killing the test program, and it stays ignored in the child after
  // `execv`.
  explicit fed_zemio(const std::vector<std::string> &args) {
    ::signal(SIGPIPE, SIG_IGN);  // the child may be gone before the pipe is drained
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // The child closes both pipe ends once the read end is its standard input. If it kept the
    // write end open it would hold its own input open and never see the end of it. `_exit` keeps a
    // child whose `execv` failed from carrying on as a second copy of the test program.
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      // Nothing here reads what the fed run prints; the tests judge it by its wait status and by
      // the files it leaves.
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      // `execv` wants a null-terminated array of non-const pointers, hence the casts and the final
      // `nullptr`. The pointers refer to strings in `args`, which outlive the call.
      std::vector<char *> argv{const_cast<char *>(ZEMIO_BINARY)};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(ZEMIO_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    // The parent keeps only the write end. With its copy of the read end closed, a write fails
    // once the child is gone instead of blocking on a full pipe.
    to_child_ = fds[1];
  }
  // Covers a test that leaves early through a failed ASSERT: the child is killed and reaped, so it
  // neither runs on nor stays behind as a zombie.
  ~fed_zemio() {
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // One blocking `write`: with more bytes than the pipe can hold it returns only as zemio reads
  // them. A true result means the pipe took everything, not that zemio has processed it. An error
  // or a short write gives false.
  bool feed(const std::string &bytes) {
    return ::write(to_child_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Sends the signal without waiting for any effect. The leading `::` calls elsewhere in the class
  // are needed because this member hides the library function of the same name.
  void signal(int sig) { ::kill(pid_, sig); }
  // Closes the pipe (end of input) and waits; the wait status.
  int finish() {
    ::close(to_child_);
    // Marks the pipe as closed so that the destructor does not close the descriptor again, by
    // which time its number may belong to another file.
    to_child_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // After `waitpid` the system may give the process id to another process; this flag keeps the
    // destructor from signalling it.
    reaped_ = true;
    // The raw status, to be read with WIFEXITED, WEXITSTATUS or WIFSIGNALED.
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool reaped_ = false;
};

// A fixed pause for the child to read what is in the pipe or to act on a signal. Nothing is
// acknowledged, so a test that depends on it assumes 150 ms is enough.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// Polls up to 300 times at 10 ms, about three seconds, and returns the same way whether or not the
// path appeared. The caller has to check for itself.
void wait_for(const std::string &path) {
  for (int i = 0; i < 300 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(WriteDurability, KilledWriteOrUpdateLeavesAVolumeThatOpensRefuse) {
  // 2500 traces of 640 bytes are 1600000 bytes, so the half fed later is exactly 1250 whole
  // traces. That is far more than a pipe holds by default on Linux, so the feed cannot finish
  // before zemio has read most of it.
  const std::string input = synth({"--il", "1:50", "--xl", "1:50", "--ns", "100"});
  const std::string subgrid = "subgrid=il:1-50[1]+cl:1-50[1]";
  // `%VOL%` stands for the path of the volume, which differs from round to round and is filled in
  // below.
  const std::string update_refusal =
      "zemio Error: This volume is incomplete; \"zemio update\" was interrupted before it "
      "finished.  \"zemio check file=%VOL%\" checks every tile and, when all are sound, marks "
      "it complete again.\n";
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "write");
    ScratchDir dir;
    const std::string vol = dir.file("vol");
    const std::string index = vol + "/3D-3dvolume.single.idx";
    if (update) ASSERT_EQ(zemio_write(vol, {subgrid}, input).status, 0);
    {
      // Without a cache the update writes each tile as it moves on.
      fed_zemio z(update ? std::vector<std::string>{"update", "file=" + vol, "tile_cache=0"}
                         : std::vector<std::string>{"write", "file=" + vol, subgrid});
      ASSERT_TRUE(z.feed(input.substr(0, input.size() / 2)));
      // For a write this waits until the volume has been created. For an update the index is
      // already there and the call returns at once, leaving the pause after it to let the update
      // get going.
      wait_for(index);
      settle();
      // SIGKILL cannot be caught, so zemio gets no chance to finish or remove anything, unlike
      // with SIGINT or SIGTERM.
      z.signal(SIGKILL);
      const int status = z.finish();
      // Proves that the signal ended the run; had zemio already stopped with an error, the checks
      // below would be testing something else.
      ASSERT_TRUE(WIFSIGNALED(status));
    }
    ASSERT_TRUE(fs::exists(index));
    std::string refusal = update ? update_refusal : INCOMPLETE;
    if (update) refusal.replace(refusal.find("%VOL%"), 5, vol);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"summary", "file=" + vol},
          std::vector<std::string>{"update", "file=" + vol}}) {
      // The input is empty, so the refusal has to come from opening the volume and not from a
      // trace.
      const RunResult r = run_zemio(args, "");
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.err, refusal) << args[0];
    }
    // The repair that follows is for an interrupted update; the message for an interrupted write
    // asks for the volume to be removed and written again.
    if (!update) continue;
    // The way back: every tile is checked, the volume marked complete, and
    // every trace reads back whole (the update wrote the same samples).
    const RunResult c = run_zemio({"check", "file=" + vol});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.err.find("every tile is sound"), std::string::npos) << c.err;
    EXPECT_EQ(read_index(index)["clean"], 1);
    EXPECT_EQ(read_index(index)["trace_count"], 2500);
    const RunResult all = run_zemio({"read", "file=" + vol, "query=*"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(parse_su(all.out).size(), 2500u);
  }
}

// SIGHUP asks a running write to put its cached tiles on disk; the write
// then goes on and the volume ends up whole.
TEST(WriteDurability, HangupWritesTheCacheOutAndTheWriteGoesOn) {
  // Every seventh location missing: no tile is ever complete, so nothing
  // reaches the data file before the hangup (or the close).
  const std::string input =
      synth({"--il", "1:20", "--xl", "1:20", "--ns", "50", "--drop-every", "7"});
  // Used to cut the input on trace boundaries: 240 + 200 = 440 bytes. The number of traces is
  // worked out from the stream, so the test need not know which locations were dropped.
  const size_t trace_bytes = 240 + 50 * 4;
  const size_t traces = input.size() / trace_bytes;
  ScratchDir dir;
  const std::string vol = dir.file("vol");
  const std::string data = vol + "/3dvolume.0";
  fed_zemio z({"write", "file=" + vol, "subgrid=il:1-20[1]+cl:1-20[1]"});
  const size_t first = traces / 2;
  ASSERT_TRUE(z.feed(input.substr(0, first * trace_bytes)));
  settle();
  EXPECT_FALSE(fs::exists(data));
  z.signal(SIGHUP);
  settle();
  // The request is taken between two traces.
  ASSERT_TRUE(z.feed(input.substr(first * trace_bytes, trace_bytes)));
  settle();
  ASSERT_TRUE(fs::exists(data));
  EXPECT_GT(fs::file_size(data), 0u);
  ASSERT_TRUE(z.feed(input.substr((first + 1) * trace_bytes)));
  const int status = z.finish();
  // The default action of SIGHUP ends a process, so a normal exit shows that zemio handled the
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const stored_index ix = read_index(vol + "/3D-3dvolume.single.idx");
  EXPECT_EQ(ix["clean"], 1);
  EXPECT_EQ(ix["trace_count"], static_cast<int64_t>(traces));
  // Tiles written at the hangup and again at the close kept their place.
  EXPECT_EQ(fs::file_size(data), ix.tiles.size() * tile_layout(ix).tile_bytes);
}

// A data file that cannot grow (the file size limit of the process) must
// fail the run, and the volume must not look complete afterwards.
TEST(WriteDurability, FailedDataFileWriteFailsTheRun) {
  // The headers of the 600 traces alone take 144000 bytes. The limit of 64 blocks is 32768 or
  // 65536 bytes, depending on whether the shell counts in 512 or 1024, so the data file must run
  // into it either way.
  ScratchDir dir;
  const std::string vol = dir.file("vol");
  const std::string input = synth({"--il", "1:20", "--xl", "1:30", "--ns", "100"});
  write_file(dir.file("in.su"), input);
  // `trap ''` makes the shell ignore SIGXFSZ, and an ignored signal stays ignored across `exec`. A
  // write past the limit then returns "File too large" for zemio to report, instead of killing it.
  // `exec` also makes the status checked below that of zemio itself.
  const RunResult r = run_program(
      "/bin/sh",
      {"-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\" write file=\"$1\" subgrid=il:1-20[1]+cl:1-30[1]",
       ZEMIO_BINARY, vol},
      "", dir.file("in.su"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zemio Error: write failed: File too large\n"), std::string::npos) << r.err;
  // The failed write took back what it created, so the same command can
  // simply be run again.
  EXPECT_FALSE(fs::exists(vol)) << r.err;
  // The same command without the limit; it can succeed only if the failed run left no volume in
  // the way.
  const RunResult again = run_program(
      "/bin/sh", {"-c", "exec \"$0\" write file=\"$1\" subgrid=il:1-20[1]+cl:1-30[1]", ZEMIO_BINARY, vol},
      "", dir.file("in.su"));
  EXPECT_EQ(again.status, 0) << again.err;
}

// ---------------------------------------------------------------------------
// A real cube

TEST(WriteRealData, F3CubeWithACommandLineSubgrid) {
  const std::string path = real_data("f3_cube.su");
  if (path.empty()) GTEST_SKIP() << "f3_cube.su not available";
  const std::string input = read_file(path);
  const std::vector<SuTrace> traces = parse_su(input);
  // 414 is 23 x 18, the size of the subgrid below, so the cube has one trace for each location.
  ASSERT_EQ(traces.size(), 414u);

  ScratchDir dir;
  const std::string vol = dir.file("vol");
  const RunResult w = zemio_write(vol, {"subgrid=il:111-133[1]+cl:875-892[1]"}, input);
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.err,
            "zemio: Processed 414 input traces.\n"
            "zemio: Wrote 414 traces into the zemio volume.\n");

  const stored_index ix = read_index(vol + "/3D-3dvolume.single.idx");
  const tile_layout L(ix);
  EXPECT_EQ(ix["clean"], 1);
  EXPECT_EQ(ix["trace_count"], 414);
  EXPECT_EQ(ix["trace_ns"], 75);
  EXPECT_EQ(ix["trace_delrt"], 4000);
  EXPECT_EQ(ix["il_min"], 111);
  EXPECT_EQ(ix["il_max"], 133);
  EXPECT_EQ(ix["cl_min"], 875);
  EXPECT_EQ(ix["cl_max"], 892);
  // 23 x 18 locations in 10 x 10 tiles: 3 x 2 tiles, nothing more.
  ASSERT_EQ(ix.tiles.size(), 6u);
  const std::string data = read_file(vol + "/3dvolume.0");
  ASSERT_EQ(data.size(), 6 * L.tile_bytes);

  // Holds pointers into `traces`, which must not be changed or resized while the map is in use.
  std::map<std::pair<int, int>, const SuTrace *> by_location;
  for (const SuTrace &t : traces) by_location[{t.il(), t.xl()}] = &t;
  size_t found = 0;
  for (const stored_tile &t : ix.tiles) {
    const auto *tile = reinterpret_cast<const unsigned char *>(data.data()) + t.offset;
    // Brick -1 is the one with the trace headers; the sample bricks count from 0.
    for (int64_t k = -1; k < L.bricks; ++k)
      EXPECT_EQ(L.stored_checksum(tile, k), L.computed_checksum(tile, k));
    for (int64_t i = 0; i < L.traces; ++i) {
      // Turns a slot into a location in a tile of 10 x 10, with the crossline running fastest:
      // slot 37 is inline D1 + 3 and crossline D2 + 7.
      const int il = t.D1 + static_cast<int>(i / 10);
      const int xl = t.D2 + static_cast<int>(i % 10);
      const auto in = by_location.find({il, xl});
      // Checks both directions: a slot is marked as used exactly when the input has a trace there.
      // The six tiles have 600 slots, so 186 of them lie outside the survey and must be unmarked.
      ASSERT_EQ(L.bit(tile, -1, i), in != by_location.end()) << il << "/" << xl;
      if (in == by_location.end()) continue;
      ++found;
      // The stored header is the input header, byte for byte.
      EXPECT_EQ(std::memcmp(L.header(tile, i), in->second->header.data(), 240), 0)
          << il << "/" << xl;
      // The samples are stored in 16 bits instead of the 4 bytes of the input, so they cannot be
      // compared byte for byte as the header is.
      expect_samples(L.samples(tile, i), in->second->samples, 0, BITS16,
                     std::to_string(il) + "/" + std::to_string(xl));
    }
  }
  // Closes the gap the loop leaves: it checks the slots it visits, and this total shows that no
  // input trace is missing from the tiles.
  EXPECT_EQ(found, 414u);
}

}  // namespace
}  // namespace zemio::testing
