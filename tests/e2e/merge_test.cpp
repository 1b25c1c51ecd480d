// zemio merge run as a program on real directories: volumes written in
// parts joined by hard links (inode numbers), their tile rows renumbered
// (the index rows), every trace read back as from a single write; the
// header checks and the other refusals, after which nothing of the merge is
// left and the inputs are as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "old_volume.h"
#include "su_traces.h"
#include "test_support.h"
#include "v6_fixture.h"

namespace zemio::testing {
namespace {

namespace fs = std::filesystem;

// Rows of a query as text, columns joined by '|', sorted.
std::vector<std::string> rows(const std::string &db_path, const std::string &sql) {
  std::vector<std::string> out;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path;
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (c) row += '|';
        if (sqlite3_column_type(stmt, c) == SQLITE_BLOB)
          row += std::string(static_cast<const char *>(sqlite3_column_blob(stmt, c)),
                             static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
        else
          row += reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
      }
      out.push_back(row);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  std::sort(out.begin(), out.end());
  return out;
}

void sql(const std::string &db_path, const std::string &statement) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char *message = nullptr;
  const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << statement << ": " << text;
}

std::string index_of(const std::string &vol) { return vol + "/3D-3dvolume.single.idx"; }

// Every file of a directory with its bytes: a volume, for comparing
// before and after.
std::map<std::string, std::string> contents(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = read_file(entry.path().string());
  return files;
}

std::pair<dev_t, ino_t> inode(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// One survey, three parts of it: inlines 1-4 on crosslines 1-60, 5-8 on
// 1-20 and 9-12 on 1-60.  With 2000 samples a tile of 4 x 4 traces takes
// about 80 kB, so with file_size=1 the large parts fill two data files and
// the small one a single file.
struct Parts {
  ScratchDir dir;
  std::vector<std::string> inputs;
  std::vector<std::string> streams;
  std::vector<std::string> layout = {"subgrid=il:1-12[1]+cl:1-60[1]", "tile_size=4,4",
                                     "file_size=1"};

  explicit Parts(const std::vector<std::string> &extra = {}) {
    layout.insert(layout.end(), extra.begin(), extra.end());
    streams = {synth({"--il", "1:4", "--xl", "1:60", "--ns", "2000"}),
               synth({"--il", "5:8", "--xl", "1:20", "--ns", "2000"}),
               synth({"--il", "9:12", "--xl", "1:60", "--ns", "2000"})};
    for (size_t i = 0; i < streams.size(); ++i) {
      inputs.push_back(dir.file("part" + std::to_string(i) + ".vol"));
      write(inputs.back(), streams[i]);
    }
  }
  void write(const std::string &vol, const std::string &input,
             const std::vector<std::string> &extra = {}) const {
    std::vector<std::string> args = {"write", "file=" + vol};
    args.insert(args.end(), layout.begin(), layout.end());
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult w = run_zemio(args, input);
    ASSERT_EQ(w.status, 0) << w.err;
  }
  std::string all_streams() const { return streams[0] + streams[1] + streams[2]; }
  std::string output() const { return dir.file("merged.vol"); }
  RunResult merge(const std::vector<std::string> &volumes) const {
    std::string list;
    for (const std::string &v : volumes) list += (list.empty() ? "" : ",") + v;
    return run_zemio({"merge", "input_files=" + list, "output_file=" + output()});
  }
};

uint32_t file_count(const std::string &vol) {
  return static_cast<uint32_t>(std::stoul(rows(index_of(vol), "SELECT file_count FROM volume")[0]));
}

RunResult read_all(const std::string &vol) {
  return run_zemio({"read", "file=" + vol, "query=il:1-12+cl:1-60"});
}

TEST(Merge, PartsJoinByHardLinksWithTheirTilesRenumbered) {
  Parts parts;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::vector<uint32_t> counts = {file_count(parts.inputs[0]), file_count(parts.inputs[1]),
                                        file_count(parts.inputs[2])};
  ASSERT_EQ(counts, (std::vector<uint32_t>{2, 1, 2}));

  const RunResult m = parts.merge(parts.inputs);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(m.out, "");
  EXPECT_EQ(m.err, "zemio: Merging " + parts.inputs[0] + "\nzemio: Merging " + parts.inputs[1] +
                       "\nzemio: Merging " + parts.inputs[2] + "\nzemio: Merge complete.\n");
  const std::string merged = parts.output();

  // Data file k of the merged volume is the very file of its input, in
  // input order: same device, same inode, two names.
  std::vector<std::string> sources;
  for (size_t i = 0; i < parts.inputs.size(); ++i)
    for (uint32_t n = 0; n < counts[i]; ++n)
      sources.push_back(parts.inputs[i] + "/3dvolume." + std::to_string(n));
  for (size_t k = 0; k < sources.size(); ++k) {
    SCOPED_TRACE(sources[k]);
    const std::string target = merged + "/3dvolume." + std::to_string(k);
    EXPECT_EQ(inode(target), inode(sources[k]));
    EXPECT_EQ(fs::hard_link_count(target), 2u);
  }
  EXPECT_FALSE(fs::exists(merged + "/3dvolume." + std::to_string(sources.size())));

  // The tile rows are the inputs' rows, file numbers shifted by the files
  // of the inputs before.
  std::vector<std::string> want;
  uint32_t shift = 0;
  for (size_t i = 0; i < parts.inputs.size(); ++i) {
    const std::string shifted = "SELECT D1, D2, D4, D5, filenum + " + std::to_string(shift) +
                                ", offset FROM tile_index";
    for (const std::string &row : rows(index_of(parts.inputs[i]), shifted)) want.push_back(row);
    shift += counts[i];
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows(index_of(merged), "SELECT D1, D2, D4, D5, filenum, offset FROM tile_index"), want);
  EXPECT_EQ(want.size(), 15u + 5u + 15u);

  // The header: counts summed, extents combined, marked complete.
  EXPECT_EQ(rows(index_of(merged),
                 "SELECT clean, file_count, trace_count, il_min, il_max, cl_min, cl_max FROM volume"),
            (std::vector<std::string>{"1|5|560|1|12|1|60"}));

  // Every input trace, exactly as the same traces written at once.
  ScratchDir single_dir;
  const std::string single = single_dir.file("single.vol");
  parts.write(single, parts.all_streams());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const RunResult from_merged = read_all(merged);
  const RunResult from_single = read_all(single);
  ASSERT_EQ(from_merged.status, 0) << from_merged.err;
  ASSERT_EQ(from_single.status, 0) << from_single.err;
  std::set<std::pair<int, int>> locations;
  for (const SuTrace &t : parse_su(from_merged.out)) locations.insert({t.il(), t.xl()});
  std::set<std::pair<int, int>> written;
  for (const SuTrace &t : parse_su(parts.all_streams())) written.insert({t.il(), t.xl()});
  EXPECT_EQ(locations, written);
  EXPECT_EQ(locations.size(), 560u);
  EXPECT_TRUE(from_merged.out == from_single.out) << "traces differ";
}

// A compressed tile is read through two rows beside its tile row: the
// stored size of each brick, and a checksum of each brick as stored.  Both
// follow their tile into the merged index with its file number shifted;
// without the checksums a merged tile would be read unchecked.
TEST(Merge, CompressedPartsCarryTheirBrickSizesAndChecksums) {
  Parts parts({"compression=zlib"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::vector<uint32_t> counts;
  for (const std::string &v : parts.inputs) counts.push_back(file_count(v));

  const RunResult m = parts.merge(parts.inputs);
  ASSERT_EQ(m.status, 0) << m.err;
  struct Table {
    const char *name;
    const char *columns_after_filenum;
  };
  const Table tables[] = {{"brick_sizes_index", "start, nr, hex(sizes)"},
                          {"brick_checksums_index", "start, hex(checksums)"}};
  for (const Table &t : tables) {
    SCOPED_TRACE(t.name);
    std::vector<std::string> want;
    uint32_t shift = 0;
    for (size_t i = 0; i < parts.inputs.size(); ++i) {
      const std::string shifted = "SELECT offset, filenum + " + std::to_string(shift) + ", " +
                                  t.columns_after_filenum + " FROM " + t.name;
      for (const std::string &row : rows(index_of(parts.inputs[i]), shifted)) want.push_back(row);
      shift += counts[i];
    }
    std::sort(want.begin(), want.end());
    const std::vector<std::string> got = rows(
        index_of(parts.output()),
        std::string("SELECT offset, filenum, ") + t.columns_after_filenum + " FROM " + t.name);
    // Rows of long hex blobs: say how they differ, not what they hold.
    EXPECT_TRUE(got == want) << got.size() << " rows, " << want.size() << " expected";
    EXPECT_EQ(want.size(), 35u);
  }

  ScratchDir single_dir;
  const std::string single = single_dir.file("single.vol");
  parts.write(single, parts.all_streams());
  const RunResult from_merged = read_all(parts.output());
  ASSERT_EQ(from_merged.status, 0) << from_merged.err;
  EXPECT_EQ(parse_su(from_merged.out).size(), 560u);
  EXPECT_TRUE(from_merged.out == read_all(single).out) << "traces differ";

  // One byte in the middle of the first sample brick of a tile of the last
  // part, whose data files come last in the merged volume.  The merged
  // volume must refuse it by that brick's checksum, before expanding it.
  const uint32_t last_file = counts[0] + counts[1] + counts[2] - 1;
  const std::vector<std::string> tile = rows(
      index_of(parts.output()),
      "SELECT t.D1, t.D2, t.offset, hex(s.sizes) FROM tile_index t JOIN brick_sizes_index s "
      "ON s.filenum = t.filenum AND s.offset = t.offset WHERE t.filenum = " +
          std::to_string(last_file) + " ORDER BY t.offset LIMIT 1");
  ASSERT_EQ(tile.size(), 1u);
  std::vector<std::string> fields;
  for (size_t from = 0, bar; from <= tile[0].size(); from = bar + 1) {
    bar = std::min(tile[0].find('|', from), tile[0].size());
    fields.push_back(tile[0].substr(from, bar - from));
  }
  ASSERT_EQ(fields.size(), 4u);
  // Sizes are 32-bit words in this machine's order, shown in hex.
  auto brick_size = [&](size_t n) {
    uint32_t size = 0;
    for (size_t b = 0; b < 4; ++b)
      reinterpret_cast<unsigned char *>(&size)[b] =
          static_cast<unsigned char>(std::stoul(fields[3].substr(8 * n + 2 * b, 2), nullptr, 16));
    return size;
  };
  const std::string data_file = parts.output() + "/3dvolume." + std::to_string(last_file);
  std::string bytes = read_file(data_file);
  const uint64_t at = std::stoull(fields[2]) + brick_size(0) + brick_size(1) / 2;
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  write_file(data_file, bytes);
  const RunResult damaged = run_zemio(
      {"read", "file=" + parts.output(), "query=il:" + fields[0] + "+cl:" + fields[1]});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out, "");
  EXPECT_NE(damaged.err.find("checksum failed: stored brick 1 of tile il=" + fields[0] +
                             ",cl=" + fields[1]),
            std::string::npos)
      << damaged.err;
}

// Parts indexed by the binary file of old versions (of this machine's
// byte order) merge into a volume with a SQLite index that reads back as
// the survey written at once; an old part and a new one differ in their
// index version, which the merge names.
TEST(Merge, OldPartsMergeIntoANewVolume) {
  Parts parts({"sample_size=32"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ScratchDir single_dir;
  const std::string single = single_dir.file("single.vol");
  parts.write(single, parts.all_streams());
  for (const std::string &v : parts.inputs) {
    make_old_volume(v, 6, HOST_ORDER);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  const RunResult mixed = parts.merge({parts.inputs[0], single});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_NE(mixed.err.find("zemio Error: Found two indices with different values for version (6 vs. "),
            std::string::npos)
      << mixed.err;
  EXPECT_FALSE(fs::exists(parts.output()));

  size_t data_files = 0;
  for (const std::string &v : parts.inputs)
    for (const auto &entry : fs::directory_iterator(v))
      data_files += entry.path().filename().string() != "3dvolume.idx";
  const RunResult m = parts.merge(parts.inputs);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(rows(index_of(parts.output()), "SELECT clean, file_count, trace_count FROM volume"),
            (std::vector<std::string>{"1|" + std::to_string(data_files) + "|560"}));
  const RunResult r = read_all(parts.output());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_su(r.out).size(), 560u);
  EXPECT_TRUE(r.out == read_all(single).out) << "traces differ";
}

TEST(Merge, PartsThatDifferOnlyInBinCountMergeToTheLarger) {
  Parts parts;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string wide = parts.dir.file("bins.vol");
  parts.write(wide, synth({"--il", "5:8", "--xl", "21:40", "--ns", "2000"}), {"bin_count=3"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const RunResult m = parts.merge({parts.inputs[0], wide});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(rows(index_of(parts.output()), "SELECT max_bin_count, trace_count FROM volume"),
            (std::vector<std::string>{"3|320"}));
  const RunResult r = read_all(parts.output());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_su(r.out).size(), 320u);
}

// Each refusal: status 1, its one error line last, no output directory
// left, and every input file as it was before the merge.
TEST(Merge, RefusedMergesLeaveNothingBehindAndTheInputsAlone) {
  struct Case {
    const char *what;
    // Prepares the inputs; returns the volumes to merge.
    std::function<std::vector<std::string>(Parts &)> prepare;
    std::string error;  // the last line, without "zemio Error: "
    bool output_existed = false;
  };
  const Case cases[] = {
      {"the same part twice",
       [](Parts &p) { return std::vector<std::string>{p.inputs[0], p.inputs[1], p.inputs[0]}; },
       "Tile il=1,cl=1,4D=0,5D=0 exists in more than one index."},
      {"another sample interval",
       [](Parts &p) {
         const std::string other = p.dir.file("dt.vol");
         p.write(other, synth({"--il", "5:8", "--xl", "1:20", "--ns", "2000", "--dt", "2000"}));
         return std::vector<std::string>{p.inputs[0], other};
       },
       "Found two indices with different values for trace_dt (4000 vs. 2000)"},
      {"another sample size",
       [](Parts &p) {
         const std::string other = p.dir.file("32bit.vol");
         p.write(other, p.streams[1], {"sample_size=32"});
         return std::vector<std::string>{p.inputs[0], other};
       },
       "Found two indices with different values for sample_bytes (2 vs. 4)"},
      {"another subgrid",
       [](Parts &p) {
         const std::string other = p.dir.file("subgrid.vol");
         const std::vector<std::string> own = {"subgrid=il:5-8[1]+cl:1-60[1]"};
         p.write(other, p.streams[1], own);
         return std::vector<std::string>{p.inputs[0], other};
       },
       "Found two indices with different values for sg_first_min (1 vs. 5)"},
      {"a data file missing from the second part",
       [](Parts &p) {
         fs::remove(p.inputs[1] + "/3dvolume.0");
         return p.inputs;
       },
       "error hard linking %1/3dvolume.0 to %out/3dvolume.2: No such file or directory"},
      {"a tile row past the end of its data file",
       [](Parts &p) {
         sql(index_of(p.inputs[2]),
             "UPDATE tile_index SET offset = 999999999 WHERE rowid = "
             "(SELECT min(rowid) FROM tile_index WHERE filenum = 0)");
         return p.inputs;
       },
       "volume index is corrupt: index contains offset (999999999) larger than the data file "
       "(%length)"},
      {"a tile row in a data file the part does not have",
       [](Parts &p) {
         sql(index_of(p.inputs[1]), "UPDATE tile_index SET filenum = 1 WHERE rowid = 1");
         return p.inputs;
       },
       "volume index is corrupt: invalid filenum (1) >= file_count (1)"},
      {"an interrupted part",
       [](Parts &p) {
         sql(index_of(p.inputs[2]), "UPDATE volume SET clean = 0");
         return p.inputs;
       },
       "This volume is incomplete"},
      {"a directory without a volume",
       [](Parts &p) {
         fs::create_directory(p.dir.file("empty"));
         return std::vector<std::string>{p.inputs[0], p.dir.file("empty")};
       },
       "%empty does not contain a 3D zemio volume"},
      {"a part from a machine of the other byte order",
       [](Parts &p) {
         fs::create_directory(p.dir.file("old"));
         write_file(p.dir.file("old/3dvolume.idx"), v6_3d_fixture(6, ByteOrder::big).bytes());
         return std::vector<std::string>{p.inputs[0], p.dir.file("old")};
       },
       "%old was written on a machine of the other byte order; it cannot be merged here"},
      {"an output that exists",
       [](Parts &p) {
         fs::create_directory(p.output());
         write_file(p.output() + "/mine", "keep me");
         return p.inputs;
       },
       "error creating output volume directory: File exists", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Parts parts;
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::vector<std::string> volumes = c.prepare(parts);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const auto &entry : fs::directory_iterator(parts.dir.path()))
      if (entry.is_directory()) before[entry.path().string()] = contents(entry.path().string());

    const RunResult m = parts.merge(volumes);
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.out, "");
    std::string error = c.error;
    auto put = [&](const std::string &mark, const std::string &text) {
      const size_t at = error.find(mark);
      if (at != std::string::npos) error.replace(at, mark.size(), text);
    };
    put("%1", parts.inputs[1]);
    put("%out", parts.output());
    put("%empty", parts.dir.file("empty"));
    put("%old", parts.dir.file("old"));
    put("%length", std::to_string(fs::file_size(parts.inputs[2] + "/3dvolume.0")));
    const std::string last = m.err.substr(m.err.rfind("zemio Error: "));
    EXPECT_EQ(last.rfind("zemio Error: " + error, 0), 0u) << m.err;
    EXPECT_EQ(last.back(), '\n');

    EXPECT_EQ(fs::exists(parts.output()), c.output_existed);
    for (const auto &[dir, files] : before) EXPECT_EQ(contents(dir), files) << dir;
  }
}

}  // namespace
}  // namespace zemio::testing
