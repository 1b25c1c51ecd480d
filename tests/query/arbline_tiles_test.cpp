// What an arbitrary line reads: only the tiles holding the grid traces its
// points are made from, however large the volume around it.  The volume's
// data files are opened through a file system that records every read, and
// each read is traced back to the tile it fell in through the volume's
// tile index.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/data_file.h"
#include "brick/brick_module.h"
#include "brick/open_close.h"
#include "index/fnv.h"
#include "modules/module.h"
#include "query/arbline_execute.h"
#include "query/arbline_interpolate.h"
#include "query/arbline_nearby.h"
#include "query/query_execute.h"
#include "query/query_parser.h"
#include "test_support.h"

namespace zemio {
namespace {

struct read_at_place {
  std::string path;
  uint64_t offset = 0;
};

// Passes every operation to the POSIX files and notes where each read was.
class read_recorder final : public file_system {
 public:
  std::unique_ptr<data_file> open(const std::string &path, int flags, ErrorSlot &error) override {
    std::unique_ptr<data_file> real = posix_file_system().open(path, flags, error);
    if (!real) return nullptr;
    return std::make_unique<recorded>(std::move(real), *this);
  }

  std::vector<read_at_place> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    reads_.clear();
  }

 private:
  class recorded final : public data_file {
   public:
    recorded(std::unique_ptr<data_file> real, read_recorder &owner)
        : data_file(real->path(), real->size_at_open()), real_(std::move(real)), owner_(owner) {}
    ErrorSlot read_at(uint64_t offset, void *buffer, size_t length) override {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.reads_.push_back({path(), offset});
      }
      return real_->read_at(offset, buffer, length);
    }
    ErrorSlot write_at(uint64_t offset, const void *buffer, size_t length) override {
      return real_->write_at(offset, buffer, length);
    }
    ErrorSlot sync() override { return real_->sync(); }
    ErrorSlot close() override { return real_->close(); }

   private:
    std::unique_ptr<data_file> real_;
    read_recorder &owner_;
  };

  mutable std::mutex mutex_;
  std::vector<read_at_place> reads_;
};

int count_only(module_instance *, trace_record *, ErrorSlot &) { return 0; }

const trace_module &counting_output() {
  static trace_module functions = [] {
    trace_module f;
    f.name = "count";
    f.write_trace = count_only;
    return f;
  }();
  return functions;
}

// A tile as the index places it: data file and offset.
using tile_place = std::pair<uint32_t, uint64_t>;

// Writes a volume of inlines 1..n and crosslines 1..n in tiles of 4 x 4.
void write_square_volume(const std::string &path, int n) {
  const std::string grid = "1:" + std::to_string(n);
  const testing::RunResult s = testing::run_program(testing::tool_path("zemio_synth"),
                                                    {"--il", grid, "--xl", grid, "--ns", "8"});
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string range = "1-" + std::to_string(n) + "[1]";
  const testing::RunResult w =
      testing::run_zemio({"write", "file=" + path, "subgrid=il:" + range + "+cl:" + range,
                          "tile_size=4,4", "sample_size=32"},
                         s.out);
  ASSERT_EQ(w.status, 0) << w.err;
}

// A volume opened through a read_recorder, with an empty tile cache.
class RecordedVolume {
 public:
  explicit RecordedVolume(const std::string &path) {
    volume_ = io_module_get("su-bricks");
    volume_->field_context = &context_;
    volume_settings settings;
    settings.files = &recorder_;
    ErrorSlot error;
    opened_ = brick_open(bm(), path, O_RDONLY, settings, error) == 0;
    EXPECT_TRUE(opened_) << (error ? error->message : "");
    output_ = zemio_module_new(&counting_output());
    output_->field_context = &context_;
  }
  ~RecordedVolume() {
    ErrorSlot error;
    if (opened_) zemio_module_close(volume_.get(), error);
  }

  brick_module &bm() { return as_brick_module(volume_.get()); }
  bool opened() const { return opened_; }

  // Runs the query; the tiles its reads fell in.
  std::set<tile_place> tiles_read_by(const std::string &text, const read_settings &settings,
                                     uint64_t &traces) {
    recorder_.forget();
    query_volume qv = query_volume_of(bm());
    ErrorSlot error;
    const std::optional<query> q = query_parse(&qv, text, error);
    EXPECT_TRUE(q.has_value()) << (error ? error->message : "");
    if (!q) return {};
    traces = query_execute(*q, bm(), output_.get(), nullptr, settings, error) / bm().hdr.trace_ns;
    EXPECT_FALSE(error) << error->message;
    std::set<tile_place> tiles;
    for (const read_at_place &r : recorder_.reads()) {
      const std::optional<tile_place> t = tile_holding(r);
      EXPECT_TRUE(t.has_value()) << "a read outside every tile: " << r.path << " at " << r.offset;
      if (t) tiles.insert(*t);
    }
    return tiles;
  }

  // The tiles of the grid traces the line's points are made from, or with
  // `nearby` the tiles of the grid nodes around them.
  std::set<tile_place> tiles_needed(const arbline_polyline &line, const arbline_spacings &sp,
                                    bool nearby) {
    const arbline_grid grid = arbline_grid_of(bm().hdr);
    ErrorSlot error;
    const auto points = arbline_points(line, grid, sp, {}, error);
    EXPECT_TRUE(points.has_value());
    std::set<tile_place> tiles;
    if (!points) return tiles;
    std::vector<std::pair<int32_t, int32_t>> nodes;
    for (const arbline_point &p : *points) {
      if (nearby) {
        for (const arbline_node &n : arbline_nodes_near(p.il, p.cl, grid))
          if (n.in_grid) nodes.push_back({n.il, n.cl});
      } else {
        for (const arbline_neighbour &n : arbline_cell_of(p.il, p.cl, grid).needed())
          if (n.in_grid) nodes.push_back({n.il, n.cl});
      }
    }
    for (const auto &[il, cl] : nodes) {
      tile_t key;
      EXPECT_EQ(make_tile_t(bm().hdr, key, il, cl, 0, 0), 0);
      const auto found = bm().index.tiles.find(key);
      EXPECT_NE(found, bm().index.tiles.end()) << tile_string(key);
      if (found != bm().index.tiles.end()) tiles.insert({found->filenum, found->offset});
    }
    return tiles;
  }

  size_t tiles_in_volume() { return bm().index.tiles.size(); }

 private:
  std::optional<tile_place> tile_holding(const read_at_place &r) {
    uint32_t filenum = 0;
    while (filenum < bm().files.size() && bm().files[filenum]->path() != r.path) ++filenum;
    for (const tile_t &t : bm().index.tiles)
      if (t.filenum == filenum && r.offset >= t.offset && r.offset < t.offset + bm().geom.tile_bytes)
        return tile_place{t.filenum, t.offset};
    return std::nullopt;
  }

  read_recorder recorder_;
  field_context_t context_{0, 0};
  module_ptr volume_;
  module_ptr output_;
  bool opened_ = false;
};

TEST(ArblineTiles, OnlyTheTilesThePointsTouchAreRead) {
  // A diagonal across 28 inlines and 18 crosslines, one point every 25 m.
  const std::string text = "al:2/3,30/21[25]";
  const arbline_polyline line{{{2, 3}, {30, 21}}, 25};
  read_settings settings;
  settings.il_spacing = settings.cl_spacing = 25;

  std::map<std::string, size_t> read_per_size;
  testing::ScratchDir dir;
  // Both volumes are anchored at inline and crossline 1, so the line's
  // cells fall in the same tiles of either.
  for (const int n : {40, 120}) {
    SCOPED_TRACE(n);
    const std::string path = dir.file("vol" + std::to_string(n));
    ASSERT_NO_FATAL_FAILURE(write_square_volume(path, n));
    for (const bool nearby : {false, true}) {
      SCOPED_TRACE(nearby ? "nearby points" : "interpolated");
      RecordedVolume vol(path);
      ASSERT_TRUE(vol.opened());
      settings.arbline_nearby_points = nearby;
      uint64_t traces = 0;
      const std::set<tile_place> read = vol.tiles_read_by(text, settings, traces);
      EXPECT_EQ(read, vol.tiles_needed(line, {25, 25}, nearby));
      EXPECT_GT(traces, 30u);
      // A few tiles along the diagonal, not the volume's 100 or 900.
      EXPECT_LT(read.size() * 4, vol.tiles_in_volume());
      read_per_size[std::to_string(n) + (nearby ? " nearby" : "")] = read.size();
    }
  }
  EXPECT_EQ(read_per_size["40"], read_per_size["120"]);
  EXPECT_EQ(read_per_size["40 nearby"], read_per_size["120 nearby"]);
}

}  // namespace
}  // namespace zemio
