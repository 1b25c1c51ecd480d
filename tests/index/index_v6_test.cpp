// The binary index file of old volumes against files built byte by byte:
// every version in both byte orders, 2D and 3D, read back through the index
// open path; damaged and truncated files; entries appended by an update and
// the header rewritten on close.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>

#include "brick/geometry.h"
#include "index/index_v6.h"
#include "index/fnv.h"
#include "index/index_v6_format.h"
#include "index_fixture.h"
#include "v6_fixture.h"

namespace zemio::testing {
namespace {

namespace fs = std::filesystem;

// HOST_ORDER is what the tests compare a file's order with: the reader must report swab exactly
// when the two differ.
constexpr ByteOrder HOST_ORDER =
    std::endian::native == std::endian::little ? ByteOrder::little : ByteOrder::big;
constexpr ByteOrder BOTH_ORDERS[] = {ByteOrder::little, ByteOrder::big};

ByteOrder other(ByteOrder o) { return o == ByteOrder::little ? ByteOrder::big : ByteOrder::little; }

// The first four bytes as this machine reads them.
uint32_t host_word(const std::string &bytes) {
  // The magic number is what reveals the byte order, so an unknown magic can only be reported as
  // this machine reads it, whatever order the file was built in. Copying with memcpy avoids an
  // unaligned read; the string must hold at least four bytes.
  uint32_t w = 0;
  std::memcpy(&w, bytes.data(), 4);
  return w;
}

// Orders tiles by their coordinates alone, inline first, then crossline or cmp, then D4 and D5.
// File number and offset take no part, so two entries with the same key would come out in no fixed
// order.
bool operator_less(const tile_t &a, const tile_t &b) {
  return std::tie(a.D1, a.D2, a.D4, a.D5) < std::tie(b.D1, b.D2, b.D4, b.D5);
}

// A tile together with where its brick lies. Equality covers key, file number and offset, so a
// comparison of places catches a right tile that points to the wrong spot.
struct Place {
  tile_t key;
  uint32_t filenum;
  uint64_t offset;
  bool operator==(const Place &o) const {
    return tile_equal(key, o.key) && filenum == o.filenum && offset == o.offset;
  }
};

// Lets a failed comparison of place lists print coordinates and positions instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Place &p) {
  return os << "{" << p.key.D1 << "," << p.key.D2 << "," << p.key.D4 << "," << p.key.D5 << " @ "
            << p.filenum << "/" << p.offset << "}";
}

// D1 is the inline (0 for a 2D line) and D2 the crossline or cmp. Without a fourth field the bin
// goes in D4, as in key(120, 21, 1); with one, D4 holds the fourth-field value and D5 the bin, as
// in key(120, 21, 20, 2). The position is not set here; add() fills it in.
tile_t key(int32_t d1, int32_t d2, int32_t d4 = 0, int32_t d5 = 0) {
  tile_t t;
  t.D1 = d1;
  t.D2 = d2;
  t.D4 = d4;
  t.D5 = d5;
  return t;
}

// An index opened the way volume open does it: the header, then the
// geometry from it, then the entries checked against data files that are
// long enough.
struct LoadedIndex {
  // The members fill up in the order of open(): t gets the header, geom is worked out from it, and
  // lengths follows the file count in the header. The tile counts in geom mean nothing before
  // open() has got that far.
  IndexUnderTest t;
  brick_geometry geom;
  std::vector<uint64_t> lengths;
  uint64_t next_tile_offset = 0;

  explicit LoadedIndex(int mode, std::optional<std::string> line = std::nullopt)
      : t(mode, std::move(line)) {}
  module_instance m;

  // Built anew for each call because geom and lengths change during open(). It carries the address
  // of next_tile_offset, so the result must not outlive this object.
  index_volume_facts facts() {
    return {lengths, geom.tile_bytes, &next_tile_offset, geom.tiles2d, geom.tiles3d, geom.tiles4d};
  }
  // Each step needs the one before: the geometry comes from the decoded header, and the tile
  // counts it yields are needed to turn stored tile numbers into keys. The first failure ends the
  // open and leaves its message in t.error.
  int open(const std::string &dir, int flags) {
    if (t.open(dir, flags) != 0) return -1;
    if (brick_precalculate(m, geometry_settings{t.context.mode, 4095, 2048}, t.hdr, geom,
                           t.error) != 0)
      return -1;
    // One length for each data file the header announces. 2^40 bytes lies well beyond the largest
    // offset in the fixtures, 2^33, so no entry is refused for pointing past the end of its file.
    lengths.assign(t.hdr.file_count, uint64_t{1} << 40);
    return index_read_values(t.context, t.vi, t.hdr, facts(), t.error);
  }
  // Goes through index_add with the same facts that open() used, so an added tile is numbered with
  // the geometry of the open volume. The result is nonzero on failure, with the reason in t.error.
  int add(const tile_t &k, uint32_t filenum, uint64_t offset) {
    tile_t tile = k;
    tile.filenum = filenum;
    tile.offset = offset;
    tile.file_valid = 1;
    return index_add(t.context, t.vi, t.hdr, facts(), tile, t.error);
  }
  // Sorted by key, so that comparisons do not depend on the order in which the index holds its
  // tiles or the file lists them.
  std::vector<Place> places() const {
    std::vector<tile_t> tiles(t.vi.tiles.begin(), t.vi.tiles.end());
    std::sort(tiles.begin(), tiles.end(), operator_less);
    std::vector<Place> out;
    for (const tile_t &tile : tiles) out.push_back({key(tile.D1, tile.D2, tile.D4, tile.D5), tile.filenum, tile.offset});
    return out;
  }
};

// Takes its argument by value and returns it in the order that LoadedIndex::places() uses;
// expected lists must pass through here before they are compared.
std::vector<Place> sorted(std::vector<Place> places) {
  std::sort(places.begin(), places.end(),
            [](const Place &a, const Place &b) { return operator_less(a.key, b.key); });
  return places;
}

// Holds one scratch directory per test. Tests that loop over cases make a directory of their own
// in each turn, so that no index file or update mark carries over from one case to the next.
class BinaryIndex : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string vol() const { return dir.path().string(); }
  std::string file_3d() const { return dir.file("3dvolume.idx"); }
};

// Entries of the 3D fixture: tile numbers and the tiles they stand for.
// 5 tiles across the crosslines, 50 in the grid, 100 with the two bins.
const std::vector<std::pair<V6FixtureEntry, Place>> ENTRIES_3D = {
    {{7, 0, 0}, {key(120, 21), 0, 0}},
    {{0, 1, 4096}, {key(100, 1), 1, 4096}},
    {{49, 1, 8192}, {key(280, 41), 1, 8192}},
    {{57, 0, uint64_t{1} << 33}, {key(120, 21, 1), 0, uint64_t{1} << 33}},
};
// Entries of the 2D fixture: 18 tiles of 11 cmps.
const std::vector<std::pair<V6FixtureEntry, Place>> ENTRIES_2D = {
    {{3, 0, 0}, {key(0, 1033), 0, 0}},
    {{17, 0, 700}, {key(0, 1187), 0, 700}},
    {{0, 0, 1400}, {key(0, 1000), 0, 1400}},
};

// Entries go into the file in table order, which is not sorted by tile number. Number 57 in the 3D
// table is 50 + 7, so bin 1 and grid tile 7; 7 is 1 * 5 + 2, so row 1 and column 2, which gives
// inline 100 + 1 * 10 * 2 = 120 and crossline 1 + 2 * 10 = 21. In 2D, number 3 is cmp 1000 + 3 *
// 11 = 1033.
V6Fixture fixture_with_entries(int dims, uint32_t version, ByteOrder order) {
  V6Fixture f = dims == 3 ? v6_3d_fixture(version, order) : v6_2d_fixture(version, order);
  for (const auto &[entry, place] : dims == 3 ? ENTRIES_3D : ENTRIES_2D) f.entries.push_back(entry);
  return f;
}

// The same tables as fixture_with_entries, seen from the reader's side, so a file and its expected
// places cannot drift apart.
std::vector<Place> places_of(int dims) {
  std::vector<Place> out;
  for (const auto &[entry, place] : dims == 3 ? ENTRIES_3D : ENTRIES_2D) out.push_back(place);
  return sorted(out);
}

// The volume header the fixtures stand for, after the geometry settled the
// second field of these old volumes (cl in 3D, cmp in 2D).
idx_hdr expected_header(int dims, uint32_t version, const std::string &bytes, ByteOrder order) {
  idx_hdr h;
  h.version = version;
  h.data_format = 0x11112222;
  h.hdr_bytes = 240;
  if (dims == 3) {
    h.sample_bytes = 2;
    h.samples_per_brick = 32;
    h.file_count = 2;
    // Larger than 32 bits can hold, so losing the upper half of the stored size would show.
    h.max_file_size = 0x100000FFFull;
    h.survey_type = 3;
    h.il_anchor = h.sg_il_min = 100;
    // 100 inlines from 100 in steps of 2 end at 298. With 10 inlines to a tile that is 10 rows,
    // and with 50 crosslines in 5 columns the grid has 50 tiles.
    h.sg_il_max = 298;
    h.il_increment = 2;
    h.cl_anchor = h.sg_cl_min = 1;
    h.sg_cl_max = 50;
    h.cl_increment = 1;
    h.second_field = 2;
    h.max_bin_count = 2;
    // The range of the data is narrower than the subgrid on purpose, so a mix-up between the two
    // sets of limits is caught.
    h.il_min = 100;
    h.il_max = 296;
    h.cl_min = 2;
    h.cl_max = 49;
    h.fourth_max = 1;
    h.trace_ns = 100;
    h.trace_dt = 4000;
    // Negative, to show that the delay is read as a signed number in both byte orders.
    h.trace_delrt = -8000;
    h.il_tile_width = h.cl_tile_width = 10;
    // Does not fit in a signed 32-bit number; sign extension would turn it into -16.
    h.trace_count = 0xFFFFFFF0ll;
    h.vertical_dimension = 1;
  } else {
    h.sample_bytes = 4;
    h.samples_per_brick = 50;
    h.file_count = 1;
    h.max_file_size = 4095;
    h.survey_type = 2;
    // A 2D line has no inline limits, so its inline subgrid is left open over the whole int range.
    h.il_anchor = h.sg_il_min = INT_MIN;
    h.sg_il_max = INT_MAX;
    h.il_increment = 1;
    h.cl_anchor = h.sg_cl_min = 1000;
    // 18 tiles of 11 cmps starting at 1000 end at 1000 + 18 * 11 - 1 = 1197.
    h.sg_cl_max = 1197;
    h.cl_increment = 1;
    h.second_field = 8;
    h.max_bin_count = 1;
    h.cl_min = 1000;
    h.cl_max = 1197;
    h.trace_ns = 50;
    h.trace_dt = 500;
    h.trace_delrt = 50;
    h.il_tile_width = 1;
    h.cl_tile_width = 11;
    h.trace_count = 198;
    // 2 stands for depth: the interval of 500 is below 1000, the bound from which version 5 takes
    // it as time. The 3D fixture, with 4000, is time and has 1.
    h.vertical_dimension = 2;
  }
  h.fourth_increment = 1;
  // The expected checksums are the words stored in the file at 124 and 128, read in the file's
  // order, so this only shows that they were decoded. Whether they match the contents is settled
  // by the open itself.
  h.hdr_checksum = static_cast<uint32_t>(get_number(bytes, 124, 4, order));
  h.entries_checksum = static_cast<uint32_t>(get_number(bytes, 128, 4, order));
  return h;
}

// A 3D volume has one fixed index name, while a 2D index is named after its line. The name here
// must agree with the line that line_of returns, or the open will not find the file.
std::string index_file(const ScratchDir &d, int dims) {
  return d.file(dims == 3 ? "3dvolume.idx" : "L1.idx");
}

std::optional<std::string> line_of(int dims) {
  return dims == 3 ? std::nullopt : std::optional<std::string>("L1");
}

TEST_F(BinaryIndex, EveryVersionOpensInBothByteOrdersIn2DAnd3D) {
  // Brick sizes show that the version reached the geometry: no bitmap
  // before 3, bitmaps from the squared crossline width in 3 and 4, and
  // 4096-byte padding before 4.
  struct Case {
    // extra is 4 bytes without a bitmap. With one it grows by a bit per trace position, rounded up
    // to bytes: a 10 by 10 tile adds 13 and gives 17. In 2D, versions 3 and 4 count 11 * 11 = 121
    // bits, 16 bytes, and give 20, while versions 5 and 6 count 11 bits, 2 bytes, and give 6.
    int dims;
    uint32_t version;
    int32_t extra;
    int32_t ns_brick_bytes;
  };
  // The 2D brick sizes follow from 11 traces of 50 four-byte samples, 2200 bytes. With the 20
  // extra bytes of version 4 that makes 2220; the 6 of version 5 are rounded up to 8 and make
  // 2208. Before version 4 the total is padded to 4096, and the 3D bricks to 8192.
  const Case cases[] = {
      {3, 1, 4, 8192}, {3, 2, 4, 8192}, {3, 3, 17, 8192}, {3, 4, 17, 7220}, {3, 5, 17, 7220},
      {3, 6, 17, 7220}, {2, 1, 4, 4096}, {2, 2, 4, 4096}, {2, 3, 20, 4096}, {2, 4, 20, 2220},
      {2, 5, 6, 2208},  {2, 6, 6, 2208},
  };
  for (const Case &c : cases) {
    for (ByteOrder order : BOTH_ORDERS) {
      SCOPED_TRACE(::testing::Message() << c.dims << "D version " << c.version << ", "
                                        << order_name(order) << "-endian");
      ScratchDir d;
      const V6Fixture f = fixture_with_entries(c.dims, c.version, order);
      const std::string bytes = f.bytes();
      write_file(index_file(d, c.dims), bytes);

      LoadedIndex l(MODE_READ, line_of(c.dims));
      ASSERT_EQ(l.open(d.path().string(), O_RDONLY), 0) << l.t.message();
      // Swapping is needed only when the file's order is not the machine's. As both orders are
      // run, each version is read once with swapping and once without, on any host.
      EXPECT_EQ(l.t.vi.swab, order != HOST_ORDER);
      expect_same_header(l.t.hdr, expected_header(c.dims, c.version, bytes, order));
      EXPECT_EQ(l.geom.extra, c.extra);
      EXPECT_EQ(l.geom.ns_brick_bytes, c.ns_brick_bytes);
      EXPECT_EQ(l.places(), places_of(c.dims));
      EXPECT_EQ(l.t.close(), 0) << l.t.message();
      // Opened for reading only: the file is left exactly as it was.
      EXPECT_EQ(read_file(index_file(d, c.dims)), bytes);
    }
  }
}

// These cases stop after the header is decoded and never run the geometry, so they see the fields
// as the file gives them.
TEST_F(BinaryIndex, HeaderWordsMapOntoTheVolumeHeaderByVersion) {
  struct Case {
    const char *what;
    std::function<void(V6Fixture &)> change;
    std::function<void(const idx_hdr &)> check;
  };
  // Where two stored words compete, a case gives them different values, so that reading the wrong
  // one shows. The version 5 cases with an interval store the opposite vertical dimension from the
  // one expected: 500 must give depth (2) although 1 is stored, and 1000, the first value that
  // counts as time, must give 1 although 2 is stored.
  const Case cases[] = {
      {"version 4: the word at 120 is both widths",
       [](V6Fixture &f) { f.set("version", 4).set("tile_width_120", 12).set("cl_tile_width_140", 7); },
       [](const idx_hdr &h) {
         EXPECT_EQ(h.il_tile_width, 12u);
         // The 7 stored at 140 must be ignored here; version 4 has one width for both directions.
         EXPECT_EQ(h.cl_tile_width, 12u);
       }},
      {"version 5: the widths are separate",
       [](V6Fixture &f) { f.set("version", 5).set("tile_width_120", 12).set("cl_tile_width_140", 7); },
       [](const idx_hdr &h) {
         EXPECT_EQ(h.il_tile_width, 12u);
         EXPECT_EQ(h.cl_tile_width, 7u);
       }},
      {"version 5: a 500 interval is depth whatever is stored",
       [](V6Fixture &f) { f.set("version", 5).set("trace_dt", 500).set("vertical_dimension", 1); },
       [](const idx_hdr &h) { EXPECT_EQ(h.vertical_dimension, 2u); }},
      {"version 5: 999 is depth, 1000 time",
       [](V6Fixture &f) { f.set("version", 5).set("trace_dt", 1000).set("vertical_dimension", 2); },
       [](const idx_hdr &h) { EXPECT_EQ(h.vertical_dimension, 1u); }},
      {"version 5: without an interval the stored word stays",
       [](V6Fixture &f) { f.set("version", 5).set("trace_dt", 0).set("vertical_dimension", 2); },
       [](const idx_hdr &h) { EXPECT_EQ(h.vertical_dimension, 2u); }},
      {"version 6: the stored vertical dimension wins over the interval",
       [](V6Fixture &f) { f.set("version", 6).set("trace_dt", 500).set("vertical_dimension", 1); },
       [](const idx_hdr &h) { EXPECT_EQ(h.vertical_dimension, 1u); }},
      {"bins come from 76 without a fourth field",
       [](V6Fixture &f) { f.set("bins_plain", 3).set("bins_fourth", 5); },
       [](const idx_hdr &h) { EXPECT_EQ(h.max_bin_count, 3u); }},
      {"bins come from 80 with a fourth field",
       [](V6Fixture &f) {
         f.set("fourth_field", 3).set("sg_fourth_max", 2).set("bins_plain", 3).set("bins_fourth", 5);
       },
       [](const idx_hdr &h) {
         EXPECT_EQ(h.max_bin_count, 5u);
         EXPECT_EQ(h.fourth_field, 3);
       }},
      {"data format 0 is SU bricks", [](V6Fixture &f) { f.set("data_format", 0); },
       [](const idx_hdr &h) { EXPECT_EQ(h.data_format, 0x11112222u); }},
      {"another data format is kept", [](V6Fixture &f) { f.set("data_format", 0x22223333); },
       [](const idx_hdr &h) { EXPECT_EQ(h.data_format, 0x22223333u); }},
      {"anchors are the subgrid minima",
       [](V6Fixture &f) {
         // A negative minimum shows that the fourth anchor follows the subgrid and is kept as a
         // signed number.
         f.set("sg_fourth_min", -4).set("sg_fourth_max", 4).set("fourth_field", 3).set("bins_fourth", 1);
       },
       [](const idx_hdr &h) {
         EXPECT_EQ(h.il_anchor, 100);
         EXPECT_EQ(h.cl_anchor, 1);
         EXPECT_EQ(h.fourth_anchor, -4);
       }},
      {"what the file has no room for stays 0", [](V6Fixture &) {},
       [](const idx_hdr &h) {
         EXPECT_EQ(h.brick_indexed, 0);
         EXPECT_EQ(h.compression, 0u);
         EXPECT_EQ(h.optimize_gathers, 0);
         EXPECT_EQ(h.dct_target, 0u);
         EXPECT_EQ(h.second_field, 0);  // settled later by the geometry
       }},
  };
  for (const Case &c : cases) {
    for (ByteOrder order : BOTH_ORDERS) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << order_name(order) << "-endian");
      ScratchDir d;
      V6Fixture f = v6_3d_fixture(6, order);
      // The change comes before bytes() is called, so the checksums are made for the changed
      // header and the open gets as far as decoding it. Cases that set no version run as version
      // 6.
      c.change(f);
      write_file(d.file("3dvolume.idx"), f.bytes());
      IndexUnderTest t(MODE_READ);
      ASSERT_EQ(t.open(d.path().string(), O_RDONLY), 0) << t.message();
      c.check(t.hdr);
    }
  }
}

// The first number is the checksum as stored, the second the one computed from the bytes at hand.
// Pass the damaged bytes, not the originals, as the reader computes its value from what it finds.
std::string header_checksum_message(const std::string &bytes, ByteOrder order) {
  return format("Index header checksum failed: %x vs. %x",
                static_cast<unsigned>(get_number(bytes, 124, 4, order)),
                v6_fixture_header_checksum(bytes));
}

// Covers everything after the 388-byte header, so both missing entries and changed ones alter the
// second number.
std::string entries_checksum_message(const std::string &bytes, ByteOrder order) {
  return format("checksum failed for index entries: %x vs. %x",
                static_cast<unsigned>(get_number(bytes, 128, 4, order)),
                csum_of(bytes.substr(V6_FIXTURE_HEADER)));
}

// Expected for any file too short to hold the whole header, the empty file included.
const std::string INCOMPLETE = "This volume was not properly written (incomplete index).";

// Damage is done in two ways. Flipping a byte in the finished file leaves the stored checksums
// stale, so a checksum must catch it; setting a field before the file is built gives valid
// checksums, so only the check of that value can refuse it.
TEST_F(BinaryIndex, DamagedFilesAreRefusedWithTheirFault) {
  using Message = std::function<std::string(const std::string &bytes, ByteOrder)>;
  auto fixed = [](std::string text) -> Message {
    return [text](const std::string &, ByteOrder) { return text; };
  };
  // Flips a single bit of the finished bytes and does not recompute any checksum.
  auto flip_byte = [](size_t at) {
    return [at](V6Fixture &, std::string &bytes) { bytes[at] = static_cast<char>(bytes[at] ^ 0x40); };
  };
  // Builds the bytes again after the change and replaces the old ones, so the checksums agree with
  // the bad value.
  auto set_field = [](const char *name, int64_t value) {
    return [name, value](V6Fixture &f, std::string &bytes) { bytes = f.set(name, value).bytes(); };
  };
  struct Case {
    const char *what;
    std::function<void(V6Fixture &, std::string &)> damage;
    Message message;
  };
  // Entries are 16 bytes: tile number at 0, file number at 4, offset at 8. So 388 + 16 + 4 is the
  // file number of the second entry, 388 + 32 the tile number of the third, and 388 + 48 + 15 the
  // last offset byte of the fourth. The header checksum also covers the stored entries checksum,
  // which is why a change at byte 129 is reported as a header fault and not as one in the entries.
  const Case cases[] = {
      {"empty file", [](V6Fixture &, std::string &b) { b.clear(); }, fixed(INCOMPLETE)},
      {"one byte short of a header", [](V6Fixture &, std::string &b) { b.resize(387); },
       fixed(INCOMPLETE)},
      {"magic 0 (interrupted write)", set_field("magic", 0),
       fixed("This volume has an invalid index, probably caused by \"zemio write\" being "
             "interrupted.")},
      {"unknown magic", set_field("magic", 0x12345678),
       [](const std::string &b, ByteOrder) {
         return format("Corrupt volume index (bad magic number (%x))", host_word(b));
       }},
      {"version 7", set_field("version", 7),
       fixed("Unsupported index version (7); was this volume written with a newer version of "
             "zemio?")},
      {"version 0", set_field("version", 0),
       fixed("Unsupported index version (0); was this volume written with a newer version of "
             "zemio?")},
      {"header byte 8 changed", flip_byte(8), header_checksum_message},
      {"header byte 123 changed", flip_byte(123), header_checksum_message},
      {"header checksum word changed", flip_byte(125), header_checksum_message},
      {"entries checksum word changed", flip_byte(129), header_checksum_message},
      {"reserved byte changed", flip_byte(200), header_checksum_message},
      {"last header byte changed", flip_byte(387), header_checksum_message},
      {"an entry's file number changed", flip_byte(388 + 16 + 4), entries_checksum_message},
      {"an entry's tile number changed", flip_byte(388 + 32), entries_checksum_message},
      {"an entry's offset changed", flip_byte(388 + 48 + 15), entries_checksum_message},
      {"stored entries checksum wrong under a good header checksum",
       [](V6Fixture &f, std::string &b) {
         // The header checksum is made after this value is put in, so the header passes and the
         // fault is found only when the entries are summed.
         f.entries_checksum = 0xBADC0DE;
         b = f.bytes();
       },
       entries_checksum_message},
      {"two entries swapped",
       [](V6Fixture &f, std::string &b) {
         // The header stays, the entries at 388 and 404 change places, and the rest follows from
         // 420. The same entries in another order must fail, so the checksum depends on order.
         b = b.substr(0, 388) + b.substr(404, 16) + b.substr(388, 16) + b.substr(420);
       },
       entries_checksum_message},
      {"sample size 3", set_field("sample_bytes", 3), fixed("Corrupt volume index (sample_bytes 3)")},
      {"survey type 4", set_field("survey_type", 4), fixed("Corrupt volume index (survey_type 4)")},
      {"no samples per brick", set_field("samples_per_brick", 0),
       fixed("Corrupt volume index (samples_per_brick 0)")},
      {"zero crossline step", set_field("cl_increment", 0),
       fixed("volume index is corrupt: unusable volume header (cl_increment is 0)")},
      {"zero tile width", set_field("tile_width_120", 0),
       fixed("volume index is corrupt: unusable volume header (il_tile_width is 0)")},
      {"subgrid maximum below its minimum", set_field("sg_cl_max", -100),
       fixed("volume index is corrupt: unusable volume header (sg_cl_max is -100, below "
             "sg_cl_min)")},
  };
  for (const Case &c : cases) {
    for (ByteOrder order : BOTH_ORDERS) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << order_name(order) << "-endian");
      ScratchDir d;
      V6Fixture f = fixture_with_entries(3, 6, order);
      std::string bytes = f.bytes();
      c.damage(f, bytes);
      write_file(d.file("3dvolume.idx"), bytes);

      LoadedIndex l(MODE_READ);
      // The failure may come from any of the three steps in LoadedIndex::open; bad sizes,
      // checksums and field values are not all found at the same stage.
      ASSERT_NE(l.open(d.path().string(), O_RDONLY), 0);
      ASSERT_TRUE(l.t.error.has_value());
      EXPECT_EQ(l.t.error->domain, ZEMIO_ERROR_DOMAIN);
      EXPECT_EQ(l.t.error->code, ZEMIO_ERROR_SYSTEM);
      EXPECT_EQ(l.t.error->message, c.message(bytes, order));
      // A refused index must not leave some of its entries behind for the caller to use.
      EXPECT_TRUE(l.t.vi.tiles.empty());
      // A slot that already holds an error tells the close that the run failed. The close must
      // still release the descriptor and must not write to the damaged file.
      ErrorSlot pending = Error{};
      index_close(l.t.context, l.t.vi, l.t.hdr, pending);
      EXPECT_EQ(l.t.vi.v6_fd, -1);
      EXPECT_EQ(read_file(d.file("3dvolume.idx")), bytes);
    }
  }
}

TEST_F(BinaryIndex, TruncatedAtEveryLengthGivesItsError) {
  for (ByteOrder order : BOTH_ORDERS) {
    const std::string whole = fixture_with_entries(3, 6, order).bytes();
    // The bound is inclusive, so the last turn opens the whole file and must succeed. With four
    // entries that is 388 + 4 * 16 = 452 bytes.
    for (size_t length = 0; length <= whole.size(); ++length) {
      SCOPED_TRACE(::testing::Message() << length << " bytes, " << order_name(order) << "-endian");
      const std::string bytes = whole.substr(0, length);
      std::string expected;
      // The three faults are tested in this order. A length of 387 is an incomplete header; 410 is
      // one entry and 6 bytes, so the short read is reported at offset 404, where the partial
      // entry starts; 404 is a whole number of entries, so only the checksum reveals that three
      // are gone.
      if (length < V6_FIXTURE_HEADER)
        expected = INCOMPLETE;
      else if ((length - V6_FIXTURE_HEADER) % V6_FIXTURE_ENTRY != 0)
        expected = format("error reading index data at offset %zu; short read",
                          length - (length - V6_FIXTURE_HEADER) % V6_FIXTURE_ENTRY);
      else if (length < whole.size())
        expected = entries_checksum_message(bytes, order);
      ScratchDir d;
      write_file(d.file("3dvolume.idx"), bytes);
      LoadedIndex l(MODE_READ);
      const int rc = l.open(d.path().string(), O_RDONLY);
      // No expected message stands for the one length at which nothing is missing.
      if (expected.empty()) {
        EXPECT_EQ(rc, 0) << l.t.message();
      } else {
        EXPECT_NE(rc, 0);
        EXPECT_EQ(l.t.message(), expected);
      }
    }
  }
}

TEST_F(BinaryIndex, ALineNameThatLeadsToTheSqliteIndexIsNamedAsSuch) {
  // A real SQLite database where the binary index of line "2D-L12.single"
  // would be.
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("2D-L12.single.idx").c_str(), &db), SQLITE_OK);
  // SQLite writes nothing to a new file until something is stored in it, so without a table the
  // file would be empty and would be reported as an incomplete index instead.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  IndexUnderTest t(MODE_READ, "2D-L12.single");
  ASSERT_NE(t.open(vol(), O_RDONLY), 0);
  EXPECT_EQ(t.message(),
            "Invalid line name; the line name should not include 2D- at the start, or .single at "
            "the end.");
}

TEST_F(BinaryIndex, AMissingFileIsNoBinaryIndex) {
  IndexUnderTest t(MODE_READ);
  // A result of -1 with no error set means that there is no binary index here, which differs from
  // a file that is present and damaged. The caller can then go on to look for a SQLite index.
  EXPECT_EQ(index_v6_open(t.context, t.vi, t.hdr, vol(), O_RDONLY, t.error), -1);
  EXPECT_FALSE(t.error.has_value());
  EXPECT_EQ(t.vi.v6_fd, -1);
  // ... and with no SQLite index either there is no volume.
  ASSERT_NE(t.open(vol(), O_RDONLY), 0);
  EXPECT_EQ(t.message(), vol() + " does not contain a 3D zemio volume");
}

// Update runs: tiles added to an open volume are appended in the file's
// byte order and the header is rewritten at a clean close, so that the
// volume opens again without checksum errors and keeps its header.
TEST_F(BinaryIndex, AddedTilesAreAppendedAndTheVolumeReopens) {
  struct Case {
    int dims;
    uint32_t version;
    // Tiles to add, with the position each is given; numbers runs parallel to this list.
    std::vector<Place> added;
    std::vector<int32_t> numbers;  // tile numbers the file must hold for them
  };
  // The numbers are worked out by hand. For key(200, 31) the row is (200 - 100) / 2 / 10 = 5 and
  // the column (31 - 1) / 10 = 3, so 5 * 5 + 3 = 28; key(100, 1, 1) is the first tile of the
  // second bin, 50. In 2D, cmp 1176 is (1176 - 1000) / 11 = 16.
  const Case cases[] = {
      {3, 6, {{key(200, 31), 1, 12288}, {key(100, 1, 1), 1, 16384}}, {5 * 5 + 3, 50}},
      // A 2D volume of version 4 keeps its one tile width through the
      // rewritten header (in memory its inline width is 1).
      {2, 4, {{key(0, 1011), 0, 2100}, {key(0, 1176), 0, 2800}}, {1, 16}},
      {2, 6, {{key(0, 1011), 0, 2100}}, {1}},
  };
  for (const Case &c : cases) {
    for (ByteOrder order : BOTH_ORDERS) {
      SCOPED_TRACE(::testing::Message() << c.dims << "D version " << c.version << ", "
                                        << order_name(order) << "-endian");
      ScratchDir d;
      const std::string path = index_file(d, c.dims);
      const std::string before = fixture_with_entries(c.dims, c.version, order).bytes();
      write_file(path, before);

      idx_hdr opened;
      {
        LoadedIndex u(MODE_UPDATE, line_of(c.dims));
        ASSERT_EQ(u.open(d.path().string(), O_RDWR), 0) << u.t.message();
        // Copied while the volume is open, after the geometry has settled the widths, so that the
        // reopened header can be compared with it below.
        opened = u.t.hdr;
        for (const Place &p : c.added)
          ASSERT_EQ(u.add(p.key, p.filenum, p.offset), 0) << u.t.message();
        // Closing without a pending error is what rewrites the header. It must happen before the
        // file is read back.
        EXPECT_EQ(u.t.close(), 0) << u.t.message();
      }

      const std::string after = read_file(path);
      ASSERT_EQ(after.size(), before.size() + 16 * c.added.size());
      EXPECT_EQ(after.substr(V6_FIXTURE_HEADER, before.size() - V6_FIXTURE_HEADER),
                before.substr(V6_FIXTURE_HEADER));
      // The new entries, decoded here in the file's own order.
      for (size_t i = 0; i < c.added.size(); ++i) {
        // New entries follow the old ones without a gap, in the order they were added.
        const size_t at = before.size() + 16 * i;
        EXPECT_EQ(static_cast<int32_t>(get_number(after, at, 4, order)), c.numbers[i]);
        EXPECT_EQ(get_number(after, at + 4, 4, order), c.added[i].filenum);
        EXPECT_EQ(get_number(after, at + 8, 8, order), c.added[i].offset);
      }
      // Both checksums are over the file's bytes, and stored in its order.
      EXPECT_EQ(get_number(after, 0, 4, order), 0xD1358008u);
      EXPECT_EQ(get_number(after, 124, 4, order), v6_fixture_header_checksum(after));
      EXPECT_EQ(get_number(after, 128, 4, order), csum_of(after.substr(V6_FIXTURE_HEADER)));
      // Every header word but the entries checksum is as it was.
      std::string old_words = before.substr(0, V6_FIXTURE_HEADER);
      std::string new_words = after.substr(0, V6_FIXTURE_HEADER);
      // Blanks bytes 124 to 131, both checksum words. The header checksum covers the entries
      // checksum, so the two change together as soon as an entry is appended.
      for (std::string *w : {&old_words, &new_words}) w->replace(124, 8, 8, '\0');
      if (c.version <= 5) {
        // Older files had 0 where version 6 keeps the vertical dimension.
        old_words.replace(144, 4, 4, '\0');
        new_words.replace(144, 4, 4, '\0');
      }
      if (c.version <= 4) {
        // Version 4 takes both widths from the word at 120 and ignores the one at 140, so a
        // difference there does not change what is read.
        old_words.replace(140, 4, 4, '\0');
        new_words.replace(140, 4, 4, '\0');
      }
      EXPECT_EQ(new_words, old_words);

      LoadedIndex r(MODE_READ, line_of(c.dims));
      ASSERT_EQ(r.open(d.path().string(), O_RDONLY), 0) << r.t.message();
      EXPECT_EQ(r.t.vi.swab, order != HOST_ORDER);
      EXPECT_EQ(r.t.hdr.il_tile_width, opened.il_tile_width);
      EXPECT_EQ(r.t.hdr.cl_tile_width, opened.cl_tile_width);
      std::vector<Place> want = places_of(c.dims);
      // Old and new tiles are joined and sorted again, since the added keys fall between the
      // existing ones.
      want.insert(want.end(), c.added.begin(), c.added.end());
      EXPECT_EQ(r.places(), sorted(want));
    }
  }
}

TEST_F(BinaryIndex, TheHeaderIsRewrittenOnlyByACleanWritableClose) {
  struct Case {
    const char *what;
    int flags;
    bool error_pending;
    // Defaults to reading, so only the row for the check names a mode.
    int mode = MODE_READ;
  };
  const Case cases[] = {
      {"read-only", O_RDONLY, false},
      {"writable, an error pending", O_RDWR, true},
      {"the check of a complete volume", O_RDWR, false, MODE_CHECK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    V6Fixture f = fixture_with_entries(3, 6, other(HOST_ORDER));
    // The file says 5 and the header in memory is set to 77 below. Without that difference,
    // rewriting the header would produce the same bytes and go unnoticed.
    f.set("trace_count", 5);
    const std::string before = f.bytes();
    write_file(d.file("3dvolume.idx"), before);
    IndexUnderTest t(c.mode);
    ASSERT_EQ(t.open(d.path().string(), c.flags), 0) << t.message();
    t.hdr.trace_count = 77;
    if (c.error_pending) t.error = Error{ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM, "earlier failure"};
    // The earlier failure is not a failure of the close, which still returns 0 and gives up its
    // descriptor.
    EXPECT_EQ(t.close(), 0);
    EXPECT_EQ(t.vi.v6_fd, -1);
    EXPECT_EQ(read_file(d.file("3dvolume.idx")), before);
  }
}

// An update puts its mark beside the file before it changes anything; a
// run that does not end cleanly leaves it, and every open but the check's
// is refused.  The check takes the entries as they are (a torn append at
// the end left out) and, closing cleanly, stores a header that covers them
// and removes the mark; closing with an error keeps both as they were.
TEST_F(BinaryIndex, AnUnfinishedUpdateIsRefusedUntilACleanCheck) {
  auto refusal = [](const std::string &vol) {
    return "This volume is incomplete; \"zemio update\" was interrupted before it finished.  "
           "\"zemio check file=" + vol + "\" checks every tile and, when all are sound, marks "
           "it complete again.";
  };
  // Tile 28 of the grid, which the fixture does not hold, so the append adds a new entry.
  const Place added = {key(200, 31), 1, 12288};
  for (ByteOrder order : BOTH_ORDERS) {
    for (const bool check_succeeds : {true, false}) {
      SCOPED_TRACE(::testing::Message() << order_name(order) << "-endian, check "
                                        << (check_succeeds ? "succeeds" : "fails"));
      ScratchDir d;
      const std::string path = index_file(d, 3);
      // The mark is a file of its own next to the index, named after it.
      const std::string mark = path + ".updating";
      const std::string before = fixture_with_entries(3, 6, order).bytes();
      write_file(path, before);
      {
        LoadedIndex u(MODE_UPDATE);
        ASSERT_EQ(u.open(d.path().string(), O_RDWR), 0) << u.t.message();
        ASSERT_EQ(index_mark_update_started(u.t.vi, u.t.hdr, u.t.error), 0) << u.t.message();
        EXPECT_TRUE(fs::exists(mark));
        ASSERT_EQ(u.add(added.key, added.filenum, added.offset), 0) << u.t.message();
        // Stands in for a run that fails after its first append: with an error pending the close
        // neither stores a new header nor removes the mark. The file now has an entry that its
        // entries checksum does not cover.
        u.t.error = Error{ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM, "the update failed"};
        u.t.close();
      }
      EXPECT_TRUE(fs::exists(mark));
      // The mark refuses these modes at the open itself, before any entry is read.
      for (const int mode : {MODE_READ, MODE_UPDATE, MODE_SUMMARY, MODE_MERGE}) {
        SCOPED_TRACE(mode);
        IndexUnderTest r(mode);
        EXPECT_EQ(r.open(d.path().string(), O_RDONLY), -1);
        EXPECT_EQ(r.message(), refusal(d.path().string()));
      }
      // A killed append: the file grew by an entry whose bytes never
      // arrived, and then by part of another.
      const std::string appended = read_file(path);
      ASSERT_EQ(appended.size(), before.size() + 16);
      // Adds 16 zero bytes, the size of one entry, and 5 bytes of a second. Read literally, the
      // zero entry would name tile 0 in file 0 at offset 0, although tile 0 is already indexed in
      // file 1 at 4096.
      write_file(path, appended + std::string(16, '\0') + "\x01\x02\x03\x04\x05");

      std::vector<Place> want = places_of(3);
      // The tile appended before the failure counts as good and must survive the check; the zero
      // entry and the 5 stray bytes must not appear.
      want.push_back(added);
      {
        LoadedIndex c(MODE_CHECK);
        ASSERT_EQ(c.open(d.path().string(), O_RDWR), 0) << c.t.message();
        EXPECT_TRUE(c.t.vi.interrupted_update);
        EXPECT_EQ(c.places(), sorted(want));
        if (!check_succeeds) c.t.error = Error{ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM, "a tile failed"};
        const int closed = c.t.close();
        if (check_succeeds) EXPECT_EQ(closed, 0) << c.t.message();
      }
      // A failed check must not trim the file either: the 468 bytes of the update and the 21 of
      // the torn append are all still there.
      if (!check_succeeds) {
        EXPECT_TRUE(fs::exists(mark));
        EXPECT_EQ(read_file(path).size(), appended.size() + 21);
        continue;
      }
      EXPECT_FALSE(fs::exists(mark));
      const std::string after = read_file(path);
      EXPECT_EQ(after.substr(0, after.size() - 16).substr(V6_FIXTURE_HEADER),
                before.substr(V6_FIXTURE_HEADER));
      // The torn 21 bytes are cut off, which leaves the header and five entries, 388 + 5 * 16 =
      // 468 bytes.
      EXPECT_EQ(after.size(), appended.size());
      EXPECT_EQ(get_number(after, 128, 4, order), csum_of(after.substr(V6_FIXTURE_HEADER)));
      // With the mark gone and the checksums covering all five entries, an ordinary read must work
      // again.
      LoadedIndex r(MODE_READ);
      ASSERT_EQ(r.open(d.path().string(), O_RDONLY), 0) << r.t.message();
      EXPECT_EQ(r.places(), sorted(want));
    }
  }
}

TEST(BinaryIndexTileNumbers, KeysAndNumbersConvertBothWays) {
  // 3D grid of the fixtures: 5 tiles across, 50 in the grid, 2 bins.
  idx_hdr grid3 = v6_decode_header(
      [] {
        v6_header_bytes b{};
        // The fixture is built in the machine's order, so it is decoded without swapping. No
        // entries are added, as the copy must fit in the header array.
        const std::string s = v6_3d_fixture(6, HOST_ORDER).bytes();
        std::copy(s.begin(), s.end(), b.begin());
        return b;
      }(),
      false);
  // The same grid with a fourth field of 4 values (0..30 step 10) and 3
  // bins inside each: tiles4d = 50 * 4.
  idx_hdr grid4 = grid3;
  grid4.fourth_field = 3;
  grid4.sg_fourth_min = grid4.fourth_anchor = 0;
  grid4.sg_fourth_max = 30;
  grid4.fourth_increment = 10;
  grid4.max_bin_count = 3;
  // A 2D line with an odd count of tiles across, and its open inline grid.
  idx_hdr line = grid3;
  // Turns the grid into a 2D line. Its inline minimum is INT_MIN, yet the keys expected below have
  // inline 0, so the conversion must not take a 2D inline from the anchor.
  line.survey_type = 2;
  line.sg_il_min = line.il_anchor = INT_MIN;
  line.sg_il_max = INT_MAX;
  line.il_increment = 1;
  line.il_tile_width = 1;
  line.sg_cl_min = line.cl_anchor = 1000;
  line.cl_tile_width = 11;

  struct Case {
    const char *what;
    const idx_hdr *hdr;
    // The tiles across, the tiles in one grid, and the tiles over all values of the third
    // dimension: bins when there is no fourth field, fourth-field values when there is one.
    v6_tile_counts counts;
    tile_t key;
    int32_t number;
  };
  // A number is row * 5 + column, plus 50 for each step in D4 and the third count for each step in
  // D5. The fourth value 20 is step 2, so 2 * 50 + 7 = 107, and bin 2 on top of that is 2 * 200 +
  // 107 = 507. On the line, the second tile of the second bin is 7 + 1 = 8.
  const Case cases[] = {
      {"first tile", &grid3, {5, 50, 100}, key(100, 1), 0},
      {"second inline row, third column", &grid3, {5, 50, 100}, key(120, 21), 7},
      {"last tile", &grid3, {5, 50, 100}, key(280, 41), 49},
      {"second bin", &grid3, {5, 50, 100}, key(120, 21, 1), 57},
      {"third fourth-dimension value", &grid4, {5, 50, 200}, key(120, 21, 20), 107},
      {"bin 2 of the third value", &grid4, {5, 50, 200}, key(120, 21, 20, 2), 507},
      {"2D, seventh tile", &line, {7, 7, 7}, key(0, 1066), 6},
      {"2D, second bin", &line, {7, 7, 14}, key(0, 1011, 1), 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(v6_tile_number(*c.hdr, c.counts, c.key), c.number);
    // Converting the number back must give the same key, or entries written by an update would be
    // read as other tiles.
    const tile_t back = v6_tile_key(*c.hdr, c.counts, c.number);
    EXPECT_TRUE(tile_equal(back, c.key)) << tile_string(back);
  }
}

TEST_F(BinaryIndex, TilesTheFileCannotNameAreNotAppended) {
  ScratchDir d;
  const std::string before = fixture_with_entries(3, 6, HOST_ORDER).bytes();
  write_file(d.file("3dvolume.idx"), before);
  LoadedIndex u(MODE_UPDATE);
  ASSERT_EQ(u.open(d.path().string(), O_RDWR), 0) << u.t.message();

  // On the tile grid but outside the subgrid (as ignore_subgrid lets
  // through): no tile number stands for such a tile, and the number the
  // formula gives would be read back as another tile.
  for (const tile_t &outside : {key(100, 61), key(100, -5), key(300, 1)}) {
    // For example, crossline 61 in the first row would be column 6 and so number 6, which reads
    // back as tile (120, 11). Inline 300 would be row 10 and number 50, the first tile of the
    // second bin.
    SCOPED_TRACE(tile_string(outside));
    // Cleared in each turn, so the message checked below belongs to this tile and not to the one
    // before.
    u.t.error.reset();
    EXPECT_NE(u.add(outside, 0, 20000), 0);
    EXPECT_EQ(u.t.message(), "tile " + tile_string(outside) +
                                 " cannot be stored in the binary index: it is outside the grid");
    EXPECT_EQ(u.t.error->code, ZEMIO_ERROR_INCONSISTENT);
  }

  // A tile already indexed elsewhere is not appended again at a new place.
  u.t.error.reset();
  // The fixture has this tile in file 0 at offset 0. The add goes straight to index_v6_add, so it
  // is the binary index's own check that must notice the other position.
  tile_t moved = key(120, 21);
  moved.filenum = 1;
  moved.offset = 99;
  moved.file_valid = 1;
  EXPECT_NE(index_v6_add(u.t.context, u.t.vi, u.t.hdr, u.facts(), moved, u.t.error), 0);
  EXPECT_EQ(u.t.message(), "add_tile: old filenum/offset don't match (0/0 vs. 1/99)");
  EXPECT_EQ(u.t.error->code, ZEMIO_ERROR_INCONSISTENT);

  // The failures leave the file alone, and the failed run does not store
  // its header.
  u.t.close();
  // The error from the last add is still set when the volume is closed, and that is what keeps the
  // header from being rewritten. Clearing it before the close would make this a clean run.
  EXPECT_EQ(read_file(d.file("3dvolume.idx")), before);
}

}  // namespace
}  // namespace zemio::testing
