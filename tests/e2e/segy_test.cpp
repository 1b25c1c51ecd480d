// SEG-Y through the command line, on the real files and their SU twins:
// analyse, write and update with type=segy make what the SU twin makes;
// read with type=segy writes a file segyio opens; byte order from the
// file; cut files and files given as SU by mistake are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "base/runtime.h"
#include "modules/segy_reader.h"
#include "su_traces.h"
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

    // Nothing stands in the way of the same command with type=segy.
    args.push_back("type=segy");
    const RunResult again = run_zemio(args, read_file(data));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(listing(dir.path()), before);
  }
}

// ---------------------------------------------------------------------------
// SEG-Y in

// How each real file is written: its survey layout, and a query that reads
// all of it back.
struct RealFile {
  const char *name;  // without extension: NAME.sgy and its twin NAME.su
  std::vector<std::string> layout;
  std::vector<std::string> read;  // query and line
  size_t traces;
  // The notice about stale trace-header counts, when the file has them.
  std::string stale;
};

const std::vector<RealFile> &real_files() {
  static const std::vector<RealFile> files{
      {"f3_cube",
       {F3_SUBGRID},
       {"query=il:*"},
       414,
       "zemio: 414 SEG-Y trace headers gave 462 samples per trace; every trace was read with "
       "the binary header's 75.\n"},
      {"viking_shots",
       {"line=V", "subgrid=shot:101-104[1]", "4thD=off:-3237--262[25]"},
       {"line=V", "query=shot:*"},
       480,
       "zemio: 480 SEG-Y trace headers gave 1500 samples per trace; every trace was read with "
       "the binary header's 600.\n"},
      {"alaska_31_81_stack",
       {"line=L31", "subgrid=cmp:101-634[1]"},
       {"line=L31", "query=cmp:*"},
       534,
       ""},
      {"penobscot_xl1155",
       {"subgrid=il:1000-1600[1]+cl:1155-1155[1]"},
       {"query=il:*"},
       601,
       ""},
  };
  return files;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each real SEG-Y file, piped in with type=segy, makes the volume its SU
// twin makes: the same summary and the same traces read back, float for
// float and header word for header word, with no option.  The IBM-float
// copy of F3 makes the same volume as the 16-bit one.  Files whose trace
// headers carry a stale sample count say so once.
TEST(SegyIn, RealFilesMakeTheVolumesOfTheirSuTwins) {
  std::vector<std::pair<RealFile, std::string>> runs;
  for (const RealFile &f : real_files()) runs.emplace_back(f, std::string(f.name) + ".sgy");
  runs.emplace_back(real_files()[0], "f3_cube_ibm.sgy");
  for (const auto &[f, segy_name] : runs) {
    SCOPED_TRACE(segy_name);
    const std::string segy = real_data(segy_name);
    const std::string su = real_data(std::string(f.name) + ".su");
    if (segy.empty() || su.empty()) GTEST_SKIP() << "real data folder not found";
    ScratchDir dir;
    const std::string from_su = dir.file("from_su"), from_segy = dir.file("from_segy");

    const RunResult w_su = run_zemio(joined({"write", "file=" + from_su}, f.layout), read_file(su));
    ASSERT_EQ(w_su.status, 0) << w_su.err;
    const RunResult w_segy =
        run_zemio(joined({"write", "type=segy", "file=" + from_segy}, f.layout), read_file(segy));
    ASSERT_EQ(w_segy.status, 0) << w_segy.err;
    EXPECT_EQ(w_segy.err, w_su.err + f.stale);

    const std::vector<std::string> line(f.read.begin(), f.read.end() - 1);
    const RunResult s_su = run_zemio(joined({"summary", "file=" + from_su}, line));
    const RunResult s_segy = run_zemio(joined({"summary", "file=" + from_segy}, line));
    ASSERT_EQ(s_su.status, 0) << s_su.err;
    EXPECT_EQ(s_segy.out, s_su.out);

    const RunResult r_su = run_zemio(joined({"read", "file=" + from_su}, f.read));
    const RunResult r_segy = run_zemio(joined({"read", "file=" + from_segy}, f.read));
    ASSERT_EQ(r_su.status, 0) << r_su.err;
    ASSERT_EQ(r_segy.status, 0) << r_segy.err;
    EXPECT_EQ(parse_su(r_su.out).size(), f.traces);
    EXPECT_TRUE(r_segy.out == r_su.out) << "the reads differ";
  }
}

// Analysis of a SEG-Y file, from standard input or input_file=, reports and
// writes what the analysis of its SU twin does.
TEST(SegyIn, AnalysisEqualsThatOfTheSuTwin) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    bool from_file;
  };
  const std::vector<Case> cases{
      {"f3_cube", {}, false},
      {"f3_cube_ibm", {}, true},
      {"alaska_31_81_stack", {"line=L31"}, false},
      {"viking_shots", {"line=V", "4thD=off"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string segy = real_data(std::string(c.name) + ".sgy");
    const std::string su = real_data(std::string(c.name) + ".su");
    if (segy.empty() || su.empty()) GTEST_SKIP() << "real data folder not found";
    ScratchDir dir;
    auto analyse = [&](const std::string &tag, std::vector<std::string> extra,
                       const std::string &input) {
      std::vector<std::string> args{"analyse", "survey=" + dir.file(tag + ".survey"),
                                    "fold_map=" + dir.file(tag + ".fold")};
      args = joined(joined(args, c.options), extra);
      const RunResult r = run_zemio(args, input);
      EXPECT_EQ(r.status, 0) << r.err;
      return r.err;
    };
    const std::string su_report = analyse("su", {}, read_file(su));
    const std::string segy_report =
        c.from_file ? analyse("segy", {"type=segy", "input_file=" + segy}, "")
                    : analyse("segy", {"type=segy"}, read_file(segy));
    // The SEG-Y report may start with the stale-count notice.
    EXPECT_NE(segy_report.find(su_report), std::string::npos) << segy_report;
    EXPECT_EQ(read_file(dir.file("segy.survey")), read_file(dir.file("su.survey")));
    EXPECT_EQ(read_file(dir.file("segy.fold")), read_file(dir.file("su.fold")));
    EXPECT_FALSE(read_file(dir.file("su.fold")).empty());
  }
}

// update type=segy replaces traces of a volume with those of a SEG-Y file.
TEST(SegyIn, UpdateReplacesTracesFromASegyFile) {
  const std::string segy = real_data("f3_cube_ibm.sgy");
  const std::string su = real_data("f3_cube.su");
  if (segy.empty() || su.empty()) GTEST_SKIP() << "real data folder not found";
  ScratchDir dir;
  const std::string vol = dir.file("vol");
  // A volume of the F3 grid holding only inline 111, scaled: the update must
  // bring every trace of the file, in its own values.
  std::vector<SuTrace> first_line = parse_su(read_file(su));
  ASSERT_EQ(first_line.size(), 414u);
  first_line.resize(18);
  std::string scaled;
  for (SuTrace &t : first_line) {
    for (float &v : t.samples) v = v * 2 + 1;
    scaled.append(reinterpret_cast<const char *>(t.header.data()), su::HEADER);
    scaled.append(reinterpret_cast<const char *>(t.samples.data()), 4 * t.samples.size());
  }
  const RunResult w = run_zemio({"write", "file=" + vol, "sample_size=32", F3_SUBGRID}, scaled);
  ASSERT_EQ(w.status, 0) << w.err;
  const RunResult u =
      run_zemio({"update", "file=" + vol, "type=segy", "input_file=" + segy}, "");
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_NE(u.err.find("Wrote 414 traces"), std::string::npos) << u.err;
  const RunResult r = run_zemio({"read", "file=" + vol, "query=il:*"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == read_file(su)) << "the updated volume does not read as the file";
}

// SEG-Y files in little-endian byte order, made here from the SU twin of F3
// (whose headers are already the SEG-Y header words in little-endian order)
// behind an ASCII textual header and a little-endian binary header: read
// without endian=, in IEEE float and in 16-bit integers, they make the
// volume the SU file makes.
TEST(SegyIn, LittleEndianFilesAreReadByTheirOwnByteOrder) {
  const std::string su = real_data("f3_cube.su");
  if (su.empty()) GTEST_SKIP() << "real data folder not found";
  const std::vector<SuTrace> traces = parse_su(read_file(su));
  ASSERT_EQ(traces.size(), 414u);

  auto put16 = [](std::string &s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
  };
  auto little_endian_segy = [&](int format) {
    std::string text;
    for (int card = 1; card <= 40; ++card) {
      std::string line = "C" + std::to_string(card) + (card < 10 ? "  " : " ") +
                         (card == 1 ? "LITTLE-ENDIAN COPY OF THE F3 CUBE" : "");
      line.resize(80, ' ');
      text += line;
    }
    std::string binary(400, '\0');
    put16(binary, 16, 4000);  // interval, bytes 3217-3218
    put16(binary, 20, 75);    // samples, bytes 3221-3222
    put16(binary, 24, static_cast<uint16_t>(format));
    std::string out = text + binary;
    for (const SuTrace &t : traces) {
      out.append(reinterpret_cast<const char *>(t.header.data()), su::HEADER);
      for (float v : t.samples) {
        if (format == 5) {
          out.append(reinterpret_cast<const char *>(&v), 4);
        } else {
          std::string word(2, '\0');
          put16(word, 0, static_cast<uint16_t>(static_cast<int16_t>(v)));
          out += word;
        }
      }
    }
    return out;
  };

  ScratchDir dir;
  const RunResult w_su = run_zemio({"write", "file=" + dir.file("su"), F3_SUBGRID}, read_file(su));
  ASSERT_EQ(w_su.status, 0) << w_su.err;
  const RunResult r_su = run_zemio({"read", "file=" + dir.file("su"), "query=il:*"});
  ASSERT_EQ(r_su.status, 0) << r_su.err;
  for (int format : {5, 3}) {
    SCOPED_TRACE("format " + std::to_string(format));
    const std::string vol = dir.file("le" + std::to_string(format));
    const RunResult w =
        run_zemio({"write", "type=segy", "file=" + vol, F3_SUBGRID}, little_endian_segy(format));
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.err, w_su.err);
    const RunResult r = run_zemio({"read", "file=" + vol, "query=il:*"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == r_su.out) << "the reads differ";
  }
}

// A SEG-Y file cut short fails the run with a message that says where, and
// a non-zero status; nothing is left behind (a write met by the cut after it
// created its volume removes it).
TEST(SegyIn, CutFilesFailWithAClearError) {
  const std::string segy = real_data("f3_cube.sgy");
  if (segy.empty()) GTEST_SKIP() << "real data folder not found";
  const std::string whole = read_file(segy);
  const size_t trace_bytes = 240 + 75 * 2;
  struct Case {
    const char *where;
    size_t length;
    std::string message;
  };
  const std::vector<Case> cases{
      {"nothing", 0, "the SEG-Y stream is empty: no textual header"},
      {"textual header", 1000,
       "the SEG-Y stream ends inside its textual header (1000 of 3200 bytes)"},
      {"binary header", 3300,
       "the SEG-Y stream ends inside its binary header (100 of 400 bytes)"},
      {"header of trace 11", 3600 + 10 * trace_bytes + 100,
       "the SEG-Y stream ends inside the header of trace 11 (100 of 240 bytes at offset 7500)"},
      {"samples of trace 1", 3600 + 240 + 20,
       "the SEG-Y stream ends inside the samples of trace 1 (20 of 150 bytes at offset 3840)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.where);
    const std::string cut = whole.substr(0, c.length);
    ScratchDir dir;
    const RunResult w =
        run_zemio({"write", "type=segy", "file=" + dir.file("vol"), F3_SUBGRID}, cut);
    EXPECT_EQ(w.status, 1);
    EXPECT_NE(w.err.find("zemio Error: standard input: " + c.message), std::string::npos) << w.err;
    EXPECT_FALSE(fs::exists(dir.file("vol")));

    const RunResult a = run_zemio(
        {"analyse", "type=segy", "survey=" + dir.file("survey"), "fold_map=" + dir.file("fold")},
        cut);
    EXPECT_EQ(a.status, 1);
    EXPECT_NE(a.err.find(c.message), std::string::npos) << a.err;
    EXPECT_FALSE(fs::exists(dir.file("survey")));
    EXPECT_FALSE(fs::exists(dir.file("fold")));
  }
}

// ---------------------------------------------------------------------------
// SEG-Y out

// The traces of a SEG-Y file as SU traces, through the reader the module
// uses; the textual header as text.
struct SegyFile {
  std::string text;
  int samples = 0, interval = 0, format = 0;
  std::vector<SuTrace> traces;
};

SegyFile parse_segy(const std::string &bytes) {
  SegyFile f;
  memory_byte_source source(bytes.data(), bytes.size());
  segy_reader reader(source);
  ErrorSlot error;
  if (reader.open(error) != 0) {
    ADD_FAILURE() << error->message;
    return f;
  }
  f.text = reader.textual_header();
  f.samples = reader.samples();
  f.interval = reader.interval();
  f.format = reader.format();
  EXPECT_EQ(reader.byte_order(), segy_byte_order::big);
  std::vector<float> samples(MAX_TRACE_SAMPLES);
  SuTrace t;
  int rc;
  while ((rc = reader.next_trace(t.header.data(), samples.data(), error)) == 0) {
    t.samples.assign(samples.begin(), samples.begin() + reader.samples());
    f.traces.push_back(t);
  }
  EXPECT_EQ(rc, -1) << (error ? error->message : "");
  EXPECT_EQ(reader.stale_sample_counts(), 0);
  return f;
}

void expect_same_traces(const std::vector<SuTrace> &got, const std::vector<SuTrace> &want,
                        bool except_line_numbers) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("trace " + std::to_string(i));
    for (int at = 0; at < su::HEADER; ++at) {
      if (except_line_numbers && at >= su::INLINE && at < su::CROSSLINE + 4) continue;
      ASSERT_EQ(got[i].header[at], want[i].header[at]) << "header byte " << at;
    }
    ASSERT_EQ(got[i].samples.size(), want[i].samples.size());
    for (size_t k = 0; k < got[i].samples.size(); ++k)
      ASSERT_TRUE(same_bits(got[i].samples[k], want[i].samples[k])) << "sample " << k;
  }
}

// read type=segy writes the answer as a SEG-Y file: a textual header that
// names the volume, the query and the date; a binary header with the
// answer's sample count (that of its time window), interval and IEEE
// format; the SU answer's traces, big-endian.  A 2D line's traces, which
// carry no line numbers, are numbered as one inline.
TEST(SegyOut, TheAnswerAsASegyFile) {
  const std::string f3 = real_data("f3_cube.sgy");
  const std::string alaska = real_data("alaska_31_81_stack.sgy");
  if (f3.empty() || alaska.empty()) GTEST_SKIP() << "real data folder not found";
  ScratchDir dir;
  const std::string cube = dir.file("cube"), line = dir.file("line");
  ASSERT_EQ(run_zemio({"write", "type=segy", "file=" + cube, F3_SUBGRID}, read_file(f3)).status, 0);
  ASSERT_EQ(run_zemio({"write", "type=segy", "file=" + line, "line=L31", "subgrid=cmp:101-634[1]"},
                      read_file(alaska))
                .status,
            0);

  struct Case {
    const char *label;
    std::string volume;
    std::vector<std::string> options;
    std::string query;
    size_t traces;
    int samples;
    int first_sample_ms;
  };
  const std::vector<Case> cases{
      {"whole cube", cube, {}, "il:*", 414, 75, 4},
      {"a patch", cube, {}, "cl:880-885+il:115-117", 18, 75, 4},
      {"a time window", cube, {"full_headers"}, "il:115-117+cl:880-885+time:100-200", 18, 26, 100},
      {"a 2D line", line, {"line=L31"}, "cmp:200-300", 101, 1501, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::string> args =
        joined({"read", "file=" + c.volume, "query=" + c.query}, c.options);
    const RunResult su = run_zemio(args);
    ASSERT_EQ(su.status, 0) << su.err;
    const RunResult segy = run_zemio(joined(args, {"type=segy"}));
    ASSERT_EQ(segy.status, 0) << segy.err;
    EXPECT_EQ(segy.err.find("Warning"), std::string::npos) << segy.err;

    const SegyFile f = parse_segy(segy.out);
    EXPECT_EQ(segy.out.size(), 3600 + c.traces * (240 + 4 * static_cast<size_t>(c.samples)));
    EXPECT_EQ(f.samples, c.samples);
    EXPECT_EQ(f.interval, 4000);
    EXPECT_EQ(f.format, 5);
    EXPECT_NE(f.text.find("VOLUME " + c.volume), std::string::npos) << f.text;
    EXPECT_NE(f.text.find("QUERY  " + c.query), std::string::npos) << f.text;
    EXPECT_NE(f.text.find("DATE   20"), std::string::npos) << f.text;
    const std::vector<SuTrace> want = parse_su(su.out);
    ASSERT_EQ(want.size(), c.traces);
    EXPECT_EQ(want[0].delrt(), c.first_sample_ms);
    const bool two_d = c.volume == line;
    expect_same_traces(f.traces, want, two_d);
    if (two_d) {
      for (size_t i = 0; i < f.traces.size(); ++i) {
        EXPECT_EQ(f.traces[i].il(), 1);
        EXPECT_EQ(f.traces[i].xl(), want[i].cdp());
      }
    }
  }
}

// segyio opens the answers with its defaults (inline at 189, crossline at
// 193) and finds their geometry, sample times and samples.  Checked by
// Debian's python3-segyio; skipped where it is missing.
TEST(SegyOut, SegyioOpensTheAnswersWithItsDefaults) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0 ||
      run_program(python, {"-c", "import segyio, numpy"}).status != 0)
    GTEST_SKIP() << "python3-segyio is not installed";
  const std::string f3 = real_data("f3_cube_ibm.sgy");
  const std::string penobscot = real_data("penobscot_xl1155.sgy");
  const std::string alaska = real_data("alaska_31_81_stack.sgy");
  if (f3.empty() || penobscot.empty() || alaska.empty()) GTEST_SKIP() << "real data not found";
  ScratchDir dir;
  ASSERT_EQ(run_zemio({"write", "type=segy", "file=" + dir.file("f3"), F3_SUBGRID}, read_file(f3))
                .status,
            0);
  ASSERT_EQ(run_zemio({"write", "type=segy", "file=" + dir.file("pen"),
                       "subgrid=il:1000-1600[1]+cl:1155-1155[1]"},
                      read_file(penobscot))
                .status,
            0);
  ASSERT_EQ(run_zemio({"write", "type=segy", "file=" + dir.file("al"), "line=L31",
                       "subgrid=cmp:101-634[1]"},
                      read_file(alaska))
                .status,
            0);

  const char *check = R"(
import sys, numpy as np, segyio
sgy, su, inlines, crosslines, first = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
raw = open(su, "rb").read()
ns = int(np.frombuffer(raw, "<u2", 1, 114)[0])
tr = np.frombuffer(raw, np.uint8).reshape(-1, 240 + 4 * ns)
with segyio.open(sgy) as f:
    assert (len(f.ilines), len(f.xlines)) == (inlines, crosslines), (len(f.ilines), len(f.xlines))
    assert len(f.samples) == ns and f.samples[0] == first and f.samples[1] - f.samples[0] == 4, f.samples[:2]
    assert np.array_equal(f.trace.raw[:], tr[:, 240:].copy().view("<f4")), "samples differ"
print("ok")
)";
  struct Case {
    const char *volume;
    std::vector<std::string> options;
    std::string query;
    int inlines, crosslines;
    int first_sample;
  };
  const std::vector<Case> cases{
      {"f3", {}, "il:*", 23, 18, 4},
      {"f3", {}, "il:120-125+cl:*+time:40-120", 6, 18, 40},
      {"pen", {}, "il:1100-1199", 100, 1, 0},
      {"al", {"line=L31"}, "cmp:*", 1, 534, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.volume) + " " + c.query);
    const std::vector<std::string> args = joined(
        {"read", "file=" + dir.file(c.volume), "query=" + c.query, "full_headers"}, c.options);
    const std::string su_out = dir.file("answer.su"), segy_out = dir.file("answer.sgy");
    fs::remove(su_out);
    fs::remove(segy_out);
    ASSERT_EQ(run_zemio(joined(args, {"output_file=" + su_out})).status, 0);
    ASSERT_EQ(run_zemio(joined(args, {"type=segy", "output_file=" + segy_out})).status, 0);
    const RunResult py = run_program(
        python, {"-c", check, segy_out, su_out, std::to_string(c.inlines),
                 std::to_string(c.crosslines), std::to_string(c.first_sample)});
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "ok\n");
  }
}

}  // namespace
}  // namespace zemio::testing
