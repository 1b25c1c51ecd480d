// The USP trace modules the tile library registers: line headers in and
// out of files, the "usp" stream, the "usp-bricks" volume with its side
// file, and the record structure a query gives a USP output.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "base/file_handle.h"
#include "base/modes.h"
#include "base/query_fields.h"
#include "jni/libzemio.h"
#include "jni/usp_bricks.h"
#include "modules/usp.h"
#include "modules/usp_format.h"
#include "test_support.h"

namespace zemio {
namespace {

using testing::ScratchDir;

std::string message(const ErrorSlot &error) { return error ? error->message : "(no error)"; }

// Shifting down from 24 puts the top byte first, and the cast keeps the low eight bits, so 1004
// (0x3EC) becomes the bytes 00 00 03 EC on a host of either byte order.
void put_be32(std::string &bytes, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(v >> shift));
}

// A USP file of a line header (big-endian) with `length` in its length
// word and `extra` bytes after it, and no traces.
std::string usp_file(uint32_t length, size_t extra, int32_t ns) {
  // The length word is taken as given and is not worked out from `extra`, so a test can make the
  // two disagree. In a consistent file it counts the line header and the extra bytes but not its
  // own four: 1004 with no extra data makes a file of 1008 bytes.
  std::string bytes;
  put_be32(bytes, length);
  std::string line(USP_LINE_HEADER_BYTES, '\0');
  std::string be;
  put_be32(be, static_cast<uint32_t>(ns));
  // Overwrites four of the zero bytes in place. The replacement has to be exactly four bytes long,
  // or the header would change size and shift what follows it.
  line.replace(USP_NS, 4, be);
  bytes += line;
  bytes += std::string(extra, 'x');
  return bytes;
}

// Builds the header in host byte order, the form usp_set_vol_header takes, whereas usp_file lays
// out the big-endian form found on disk. Fields that are not set here stay zero.
usp_line_header line_header(int32_t ns, int32_t interval_ms, float delay) {
  usp_line_header h{};
  usp_set_i32(h.data(), USP_NS, ns);
  usp_set_i32(h.data(), USP_INTERVAL, interval_ms);
  usp_set_f32(h.data(), USP_DELAY, delay);
  return h;
}

TEST(UspFormat, SwapTablesHaveTheirRows) {
  EXPECT_EQ(usp_line_defn_rows(), 105u);
  EXPECT_EQ(usp_defn_rows(), 112u);
  // Swapping a trace header twice gives it back; the inline goes big-endian.
  unsigned char header[USP_TRACE_HEADER_BYTES] = {};
  // Four different byte values show the order in memory. A little-endian host stores 04 03 02 01,
  // so one swap brings 01 to the front; on a big-endian host the same swap brings 04 there.
  usp_set_i32(header, USP_DP_PT_LT, 0x01020304);
  zemio_swab_structure(header, usp_defn());
  EXPECT_EQ(header[USP_DP_PT_LT], HOST_BYTE_ORDER == 1234 ? 0x01 : 0x04);
  zemio_swab_structure(header, usp_defn());
  EXPECT_EQ(usp_i32(header, USP_DP_PT_LT), 0x01020304);
}

TEST(UspFormat, LineHeaderLengthsUpToOneMegabyte) {
  ScratchDir dir;
  // Each row gives the length word separately from the bytes really present. The limit is
  // inclusive: 1048576 is read with its 1047572 extra bytes, and 1048577 is refused. In the row
  // that is cut short, a length of 1100 promises 96 extra bytes but only 10 follow.
  struct Case {
    const char *what;
    uint32_t length;
    size_t extra;
    int32_t ns;
    const char *message;  // null: read
  };
  const Case cases[] = {
      {"no extra data", 1004, 0, 10, nullptr},
      {"exactly 1 MiB", 1048576, 1048576 - 1004, 10, nullptr},
      {"one byte more", 1048577, 1048577 - 1004, 10,
       "USP line header is larger than 1 MB?  Are you certain that this is a USP volume?"},
      {"shorter than a line header", 1003, 0, 10,
       "USP line header length (1003) is shorter than the 1004-byte line header"},
      {"too many samples", 1004, 0, 32769, "usp line header error: sample count too high (32769)"},
      {"extra data cut short", 1100, 10, 10, "Failed reading extra USP line header data."},
      {"no line header", 1004, 0, 10, "Failed reading USP line header."},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string path = dir.file("f" + std::to_string(n++));
    std::string bytes = usp_file(c.length, c.extra, c.ns);
    // This row is picked out by its label because usp_file always writes a full line header.
    // Cutting to 100 bytes leaves the length word and 96 bytes of header, so reading the header
    // itself fails. Renaming the row means changing this string too.
    if (std::string(c.what) == "no line header") bytes.resize(100);
    testing::write_file(path, bytes);
    // A fresh slot for each row, so that a message left by one failure cannot be taken for the
    // result of the next.
    ErrorSlot error;
    zemio_fh_ptr fh = zemio_fh_open(path, O_RDONLY, {}, error);
    ASSERT_TRUE(fh);
    usp_line_header line{};
    std::vector<unsigned char> extra;
    // The file is big-endian, so the swap flag is true just on little-endian hosts, where
    // HOST_BYTE_ORDER is 1234. The check of USP_NS below then reads the value in host order, which
    // fails if the swap was left out or done twice.
    const int rc = usp_read_headers(fh.get(), HOST_BYTE_ORDER == 1234, line, extra, error);
    if (!c.message) {
      EXPECT_EQ(rc, 0) << c.what << ": " << message(error);
      EXPECT_EQ(extra.size(), c.extra) << c.what;
      EXPECT_EQ(usp_i32(line.data(), USP_NS), c.ns) << c.what;
    } else {
      EXPECT_EQ(rc, -1) << c.what;
      EXPECT_EQ(message(error), c.message) << c.what;
    }
  }
}

// Writes traces (il, cl, dead?) through a "usp" output.
struct usp_trace {
  int il, cl;
  bool missing;
};

std::string write_usp(const ScratchDir &dir, const std::vector<usp_trace> &traces) {
  // Registration has to come before io_module_get can find "usp". The tests that need the modules
  // each ask for it, so any of them can run alone, and repeated calls in one process have to be
  // harmless.
  libzemio_register_modules();
  const std::string path = dir.file("in.usp");
  module_ptr out = io_module_get("usp");
  field_context_t context{0, 0};
  // The module keeps a plain pointer to this local. `context` is declared after `out` and so is
  // destroyed before it, which is why the module is closed explicitly while the context is still
  // alive.
  out->field_context = &context;
  ErrorSlot error;
  EXPECT_EQ(zemio_module_open(out.get(), path, O_WRONLY | O_CREAT | O_TRUNC, error), 0);
  usp_vol_header header;
  header.line_header = line_header(5, 4, 8.0f);
  // Three extra bytes, an odd number on purpose of the size check: the reader's test counts them
  // both in the file size and in the header it gets back.
  header.extra = std::make_shared<const std::vector<unsigned char>>(3, 0xab);
  EXPECT_EQ(usp_set_vol_header(out.get(), header, error), 0);
  auto trace = zemio_alloc_trace();
  for (const usp_trace &t : traces) {
    *trace = trace_record{};
    trace->il = t.il;
    trace->second = t.cl;
    trace->fourth = -3;
    trace->ns = 5;
    // dt and delrt agree with the line header at a thousand times its values: an interval of 4
    // goes with 4000, and a delay of 8.0 with 8000.
    trace->dt = 4000;
    trace->delrt = 8000;
    trace->is_time = 1;
    trace->missing = t.missing ? 1 : 0;
    // Sample values depend on the trace's own numbers, so a trace returned under the wrong il or
    // cl shows up. Trace (2, 3) holds 203 to 207.
    for (int s = 0; s < 5; ++s) trace->samples[s] = static_cast<float>(t.il * 100 + t.cl + s);
    EXPECT_EQ(zemio_module_write_trace(out.get(), trace.get(), error), 0) << message(error);
  }
  EXPECT_EQ(zemio_module_close(out.get(), error), 0);
  return path;
}

TEST(UspStream, DeadTracesAreSkippedAndLiveOnesComeBackWhole) {
  ScratchDir dir;
  const std::string path = write_usp(dir, {{1, 1, true}, {1, 2, true}, {2, 3, false}, {2, 4, false}});
  // Dead traces still take up room in the file: four traces of 260 header bytes and 20 sample
  // bytes, after 1011 bytes of length word, line header and extra data, make 2131. The skipping
  // therefore happens on reading, not on writing.
  EXPECT_EQ(std::filesystem::file_size(path), 4u + 1004 + 3 + 4 * (260 + 5 * 4));
  module_ptr in = io_module_get("usp");
  field_context_t context{0, 0};
  in->field_context = &context;
  ErrorSlot error;
  ASSERT_EQ(zemio_module_open(in.get(), path, O_RDONLY, error), 0) << message(error);
  auto trace = zemio_alloc_trace();
  std::vector<std::pair<int, int>> seen;
  int rc;
  // Any nonzero result ends the loop, and -1 is what is expected once the traces run out. The
  // comparison of `seen` afterwards makes sure the loop did not stop early.
  while ((rc = zemio_module_next_trace(in.get(), trace.get(), error)) == 0) {
    seen.emplace_back(trace->il, trace->second);
    EXPECT_EQ(trace->fourth, -3);
    EXPECT_EQ(trace->ns, 5);
    EXPECT_EQ(trace->dt, 4000);
    EXPECT_EQ(trace->delrt, 8000);
    EXPECT_EQ(trace->is_time, 1);
    for (int s = 0; s < 5; ++s)
      EXPECT_EQ(trace->samples[s], static_cast<float>(trace->il * 100 + trace->second + s));
  }
  EXPECT_EQ(rc, -1) << message(error);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{2, 3}, {2, 4}}));
  // Asked for after the last trace, so the line header and its extra bytes must outlast the
  // reading of the traces.
  const std::optional<usp_vol_header> header = usp_get_vol_header(in.get());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->extra->size(), 3u);
  EXPECT_EQ(usp_f32(header->line_header.data(), USP_DELAY), 8.0f);
  EXPECT_EQ(zemio_module_close(in.get(), error), 0);
}

TEST(UspStream, OutputsRefuseWhatTheyCannotWrite) {
  ScratchDir dir;
  libzemio_register_modules();
  module_ptr out = io_module_get("usp");
  field_context_t context{0, 0};
  out->field_context = &context;
  ErrorSlot error;
  ASSERT_EQ(zemio_module_open(out.get(), dir.file("o.usp"), O_WRONLY | O_CREAT, error), 0);
  auto trace = zemio_alloc_trace();
  trace->ns = 5;
  trace->dt = 4000;
  // The trace itself is good; all that is lacking is the line header. The same trace is accepted
  // further down once the header is set, so a refusal does not spoil the output for later writes.
  EXPECT_EQ(zemio_module_write_trace(out.get(), trace.get(), error), -1);
  EXPECT_EQ(message(error), "Programmer error: USP line header not set before traces are written.");
  usp_vol_header header;
  header.line_header = line_header(5, 4, 0);
  ASSERT_EQ(usp_set_vol_header(out.get(), header, error), 0);
  error.reset();
  ASSERT_EQ(zemio_module_write_trace(out.get(), trace.get(), error), 0);
  // The first trace written fixes the sample count at 5, and a later trace with another count is
  // refused.
  trace->ns = 6;
  EXPECT_EQ(zemio_module_write_trace(out.get(), trace.get(), error), -1);
  EXPECT_EQ(message(error), "ns changed (old: 5, new: 6)");
  // The header that was accepted above is refused with its magic cleared, so the magic is checked
  // on each hand-over and not taken on faith.
  header.magic = 0;
  error.reset();
  EXPECT_EQ(usp_set_vol_header(out.get(), header, error), -1);
  EXPECT_EQ(zemio_module_close(out.get(), error), 0);
}

// A "usp-bricks" volume written from a USP stream, as a driver would.
std::string write_usp_bricks(const ScratchDir &dir, const std::string &name,
                             std::optional<std::string> line) {
  const std::string path = dir.file(name);
  module_ptr out = io_module_get("usp-bricks");
  // `line` chooses the kind of volume: with a name it is a 2D line keyed by TRACE_CMP, without one
  // a 3D volume keyed by TRACE_CL. The context, the survey type and the layout's second field all
  // have to make the same choice.
  field_context_t context{static_cast<int>(line ? TRACE_CMP : TRACE_CL), 0};
  out->field_context = &context;
  brick_module &bm = as_brick_module(out.get());
  bm.settings.mode = MODE_WRITE;
  bm.settings.line_name = line;
  bm.settings.sample_bits = 32;
  new_volume_layout layout;
  layout.survey_type = line ? 2 : 3;
  // Just the 3D layout gets an inline axis. Both axes match the numbers 1 to 4 that the loops
  // below write.
  if (!line) layout.inlines = grid_axis{1, 4, 1};
  layout.second_field = line ? TRACE_CMP : TRACE_CL;
  layout.seconds = grid_axis{1, 4, 1};
  bm.settings.layout = layout;
  ErrorSlot error;
  // The settings and layout must be complete before this call, since the volume is created from
  // them. O_EXCL asks for a new volume, so each call needs a name not yet used in the directory.
  EXPECT_EQ(zemio_module_open(out.get(), path, O_CREAT | O_EXCL | O_RDWR, error), 0) << message(error);
  usp_vol_header header;
  header.line_header = line_header(5, 4, 8.0f);
  EXPECT_EQ(usp_set_vol_header(out.get(), header, error), 0) << message(error);
  auto trace = zemio_alloc_trace();
  for (int il = 1; il <= 4; ++il) {
    for (int cl = 1; cl <= 4; ++cl) {
      *trace = trace_record{};
      trace->il = line ? 0 : il;
      // For a 2D line the loops are folded into one run of numbers: il 1 gives 1 to 4, while il 2
      // starts at 11. The test below drops everything over 4, which leaves four traces, all from
      // the first pass.
      trace->second = line ? il * 10 + cl - 10 : cl;
      if (line && trace->second > 4) continue;
      trace->ns = 5;
      trace->dt = 4000;
      trace->is_time = 1;
      trace->delrt = 8000;
      for (int s = 0; s < 5; ++s) trace->samples[s] = static_cast<float>(il * 100 + cl * 10 + s);
      EXPECT_EQ(zemio_module_write_trace(out.get(), trace.get(), error), 0) << message(error);
    }
  }
  // ns is set again because the 2D loop ends on a skipped trace that was cleared and never filled.
  // With ns at 5 the sample count still matches, so dt is the one thing that can be refused.
  trace->ns = 5;
  trace->dt = 2000;
  EXPECT_EQ(zemio_module_write_trace(out.get(), trace.get(), error), -1);
  EXPECT_EQ(message(error), "dt changed (old: 4000, new: 2000)");
  error.reset();
  EXPECT_EQ(zemio_module_close(out.get(), error), 0) << message(error);
  return path;
}

TEST(UspBricks, TheLineHeaderLivesInASideFileAndTracesKeepTheirHeaders) {
  ScratchDir dir;
  libzemio_register_modules();
  // With no line name the side file has the fixed name 3dvolume.usp; with one it is named after
  // the line, here L7.usp. Both are looked for inside the volume's directory after the output has
  // been closed.
  const std::string volume = write_usp_bricks(dir, "v3", std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(volume + "/3dvolume.usp"));
  const std::string line = write_usp_bricks(dir, "v2", std::string("L7"));
  EXPECT_TRUE(std::filesystem::exists(line + "/L7.usp"));
  EXPECT_FALSE(std::filesystem::exists(line + "/3dvolume.usp"));

  // Read back through the library: the line header from the side file,
  // the 260-byte trace headers from the header brick.
  ErrorSlot error;
  auto v = libzemio_new(MODE_READ, 3, error, "usp-bricks");
  ASSERT_TRUE(v);
  ASSERT_EQ(libzemio_open(*v, volume.c_str(), error), 0) << message(error);
  EXPECT_EQ(v->hdr().data_format, USP_BRICK_DATA_FORMAT);
  EXPECT_EQ(v->hdr().hdr_bytes, 260u);
  const std::optional<usp_vol_header> header = usp_get_vol_header(v->module.get());
  ASSERT_TRUE(header);
  EXPECT_EQ(usp_i32(header->line_header.data(), USP_NS), 5);
  tile_t key;
  ASSERT_EQ(libzemio_make_tile(*v, key, 3, 2, 0, 0), 0);
  std::vector<unsigned char> tile(v->geometry().tile_bytes);
  // One brick more than the samples need, so that the header brick comes along. Without it the
  // trace headers checked below would not be in the buffer.
  ASSERT_EQ(libzemio_read_bricks(*v, key, 0, libzemio_sample_bricks(*v) + 1, tile.data(),
                                 static_cast<int64_t>(tile.size()), error), 0)
      << message(error);
  auto trace = zemio_alloc_trace();
  ASSERT_EQ(libzemio_get_trace(*v, key, tile.data(), static_cast<int64_t>(tile.size()), 3, 2, 0, 0,
                               5, *trace, error), 0)
      << message(error);
  EXPECT_EQ(usp_i32(trace->header, USP_DP_PT_LT), 3);
  EXPECT_EQ(usp_i32(trace->header, USP_DP_PT_LN), 2);
  // The writer set none of these header words itself, so the module filled them in from il, second
  // and ns. The size counts samples and header: 20 + 260 = 280.
  EXPECT_EQ(usp_i32(trace->header, USP_SIZE), 5 * 4 + 260);
  // The last sample of trace (3, 2) as write_usp_bricks made it: 324.
  EXPECT_EQ(trace->samples[4], 3 * 100 + 2 * 10 + 4.0f);
  EXPECT_EQ(libzemio_close(v.get(), error), 0);

  // Without its side file the volume cannot be read as USP.
  std::filesystem::remove(volume + "/3dvolume.usp");
  auto bare = libzemio_new(MODE_READ, 3, error, "usp-bricks");
  EXPECT_EQ(libzemio_open(*bare, volume.c_str(), error), -1);
  // Only the file name is looked for, so the rest of the message is free to change.
  EXPECT_NE(message(error).find("3dvolume.usp"), std::string::npos) << message(error);
}

// Items keep the order they are listed in, which matters because the query check treats the first
// item specially and may move others.
query make_query(std::initializer_list<std::pair<uint32_t, std::vector<query_range>>> items) {
  query q;
  for (const auto &[field, ranges] : items) q.items.push_back({field, 0, ranges});
  return q;
}

TEST(UspBricks, CheckQueryGivesTheRecordStructure) {
  libzemio_register_modules();
  struct Case {
    const char *what;
    int32_t fourth_field;
    uint32_t max_bin_count;
    query q;
    int rc;
    int32_t num_rec, num_trc;
    std::vector<uint32_t> order;  // fields after the check
  };
  // Ranges include both ends, so these stand for 10, 3 and 11 values in turn. The time range would
  // stand for 251, a factor that would be plain to see if it slipped into a trace count.
  const std::vector<query_range> cl_1_10{{1, 10, 1}};
  const std::vector<query_range> il_5_7{{5, 7, 1}};
  const std::vector<query_range> off_0_100{{0, 100, 10}};
  const std::vector<query_range> time_0_1000{{0, 1000, 4}};
  // The first item decides the number of records and the others go into the traces per record. Ten
  // crosslines lead to 10 records, each of 2 * 3 * 11 = 66 traces. Several ranges in one later
  // item are added up: 1 to 10 gives 10 and 20, 22, 24 gives 3.
  const Case cases[] = {
      {"cl+il+off with a fourth field", TRACE_OFF, 2,
       make_query({{TRACE_CL, cl_1_10}, {TRACE_IL, il_5_7}, {TRACE_OFF, off_0_100}}), 1, 10,
       2 * 3 * 11, {TRACE_CL, TRACE_IL, TRACE_OFF}},
      {"off first is moved last", TRACE_OFF, 2,
       make_query({{TRACE_OFF, off_0_100}, {TRACE_CL, cl_1_10}, {TRACE_IL, il_5_7}}), 1, 10,
       2 * 3 * 11, {TRACE_CL, TRACE_IL, TRACE_OFF}},
      {"time items are not counted", 0, 2,
       make_query({{TRACE_IL, il_5_7}, {TRACE_TIME, time_0_1000}, {TRACE_CL, {{1, 10, 1}, {20, 24, 2}}}}),
       1, 3, 2 * 2 * (10 + 3), {TRACE_IL, TRACE_TIME, TRACE_CL}},
  };
  for (const Case &c : cases) {
    module_ptr m = io_module_get("usp-bricks");
    usp_brick_module &u = as_usp_brick_module(m.get());
    // No volume is opened here. The check works from these header fields and the query, so setting
    // them by hand is enough.
    u.hdr.fourth_field = c.fourth_field;
    u.hdr.max_bin_count = c.max_bin_count;
    // The check reorders the query in place, so it works on a copy and the order is read back from
    // that copy afterwards.
    query q = c.q;
    ErrorSlot error;
    EXPECT_EQ(usp_brick_check_query(m.get(), q, error), c.rc) << c.what << ": " << message(error);
    // The counts come back through the module's line header, not through the return value, which
    // is 1 for a query that passes.
    EXPECT_EQ(usp_i32(u.line_header.data(), USP_NUM_REC), c.num_rec) << c.what;
    EXPECT_EQ(usp_i32(u.line_header.data(), USP_NUM_TRC), c.num_trc) << c.what;
    std::vector<uint32_t> order;
    for (const query_item &item : q.items) order.push_back(item.field);
    EXPECT_EQ(order, c.order) << c.what;
  }
  struct Bad {
    const char *what;
    query q;
    const char *message;
  };
  // Several ranges are refused just in the first item; the third good case above has two in a
  // later one. Offset and shot both count as fourth-dimension fields, hence the "not 2" in the
  // second message.
  const Bad bad[] = {
      {"two ranges first", make_query({{TRACE_IL, {{1, 2, 1}, {5, 6, 1}}}, {TRACE_CL, cl_1_10}}),
       "The first element of a USP query should have a single range.  ie, inline:10-20 is OK, but "
       "not inline:10-20,80-100"},
      {"two fourth-dimension items",
       make_query({{TRACE_OFF, off_0_100}, {TRACE_SHOT, cl_1_10}, {TRACE_IL, il_5_7}}),
       "A USP query may hold one 4th dimension field, not 2"},
  };
  for (const Bad &b : bad) {
    module_ptr m = io_module_get("usp-bricks");
    query q = b.q;
    ErrorSlot error;
    EXPECT_EQ(usp_brick_check_query(m.get(), q, error), -1) << b.what;
    EXPECT_EQ(message(error), b.message) << b.what;
  }
}

TEST(UspRegistry, TheLibraryRegistersBothModulesAfterTheSuOnes) {
  libzemio_register_modules();
  for (const char *name : {"su", "su-bricks", "usp", "usp-bricks"})
    EXPECT_NE(io_module_lookup(name), nullptr) << name;
  // The brick flag tells the tiled volume from the plain stream of the same format.
  EXPECT_TRUE(io_module_lookup("usp-bricks")->brick);
  EXPECT_FALSE(io_module_lookup("usp")->brick);
}

}  // namespace
}  // namespace zemio
