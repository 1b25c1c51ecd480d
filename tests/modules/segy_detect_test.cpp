// Telling SEG-Y from SU by the first bytes: every real file of either kind,
// synthetic SU streams of every shape the generator makes, and made-up
// texts and headers at the edges of the rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/segy_detect.h"
#include "modules/segy_text.h"
#include "segy_test_streams.h"
#include "test_support.h"

namespace zemio {
namespace {

using testing::read_file;
using testing::real_data;
using testing::run_program;
using testing::tool_path;

bool detect(const std::string &bytes, size_t prefix) {
  const std::string head = bytes.substr(0, prefix);
  return looks_like_segy(reinterpret_cast<const unsigned char *>(head.data()), head.size());
}

// Where each trace of an SU stream starts, for either byte order (the one
// whose sample count tiles the stream; the bad traces of the generator end
// the list).
std::vector<size_t> su_trace_starts(const std::string &bytes) {
  for (const bool big : {false, true}) {
    std::vector<size_t> starts;
    size_t at = 0;
    while (at + 240 <= bytes.size()) {
      const auto b0 = static_cast<unsigned char>(bytes[at + 114]);
      const auto b1 = static_cast<unsigned char>(bytes[at + 115]);
      const size_t ns = big ? (b0 << 8) | b1 : (b1 << 8) | b0;
      if (ns == 0 || ns > 32768 || at + 240 + 4 * ns > bytes.size()) break;
      starts.push_back(at);
      at += 240 + 4 * ns;
    }
    if (at == bytes.size() || starts.size() > 10) return starts;
  }
  return {};
}

// Not at the start of the stream, nor at any other trace: a stream cut
// anywhere between traces is still SU.
void expect_no_trace_looks_like_segy(const std::string &bytes) {
  const std::vector<size_t> starts = su_trace_starts(bytes);
  ASSERT_FALSE(starts.empty());
  for (size_t at : starts)
    for (size_t prefix : {size_t(240), size_t(3600)})
      ASSERT_FALSE(detect(bytes.substr(at), prefix)) << "trace at offset " << at;
}

// What the SU path has read when it decides (a first trace header), and a
// generous look.
constexpr size_t PREFIXES[] = {240, 3600};

TEST(SegyDetect, RealFiles) {
  struct Case {
    const char *file;
    bool segy;
  };
  const Case cases[] = {
      {"f3_cube.sgy", true},        {"f3_cube_ibm.sgy", true},       {"viking_shots.sgy", true},
      {"alaska_31_81_stack.sgy", true}, {"penobscot_xl1155.sgy", true},
      {"f3_cube.su", false},        {"f3_cube_ibm.su", false},       {"viking_shots.su", false},
      {"alaska_31_81_stack.su", false}, {"penobscot_xl1155.su", false},
      {"gom_cdp_nmo.su", false},    {"gom_cdp_nmo_be.su", false},
  };
  for (const Case &c : cases) {
    const std::string path = real_data(c.file);
    if (path.empty()) GTEST_SKIP() << "real data folder not found";
    const std::string bytes = read_file(path);
    for (size_t prefix : PREFIXES) {
      SCOPED_TRACE(std::string(c.file) + ", first " + std::to_string(prefix) + " bytes");
      EXPECT_EQ(detect(bytes, prefix), c.segy);
    }
    if (!c.segy) {
      SCOPED_TRACE(c.file);
      expect_no_trace_looks_like_segy(bytes);
    }
  }
}

TEST(SegyDetect, SyntheticSuStreams) {
  const std::vector<std::vector<std::string>> shapes = {
      {},
      {"--endian", "big"},
      {"--cdp", "1:50"},
      {"--cdp", "1:50", "--endian", "big"},
      {"--offsets", "100:1000:100"},
      {"--il", "67:80", "--xl", "67:80", "--ns", "67"},  // 'C' is 67 in ASCII
      {"--il", "195:200", "--xl", "195:200", "--endian", "big"},  // 0xC3 is 195
      {"--trid", "2", "--dt", "500", "--delrt", "100", "--reverse"},
      {"--bad", "2", "--bad-after", "20"},
  };
  for (const std::vector<std::string> &shape : shapes) {
    std::vector<std::string> args = shape;
    args.insert(args.end(), {"--traces", "40"});
    std::string name;
    for (const std::string &a : args) name += a + " ";
    SCOPED_TRACE(name);
    const auto run = run_program(tool_path("zemio_synth"), args);
    ASSERT_EQ(run.status, 0) << run.err;
    for (size_t prefix : PREFIXES) EXPECT_FALSE(detect(run.out, prefix)) << prefix << " bytes";
    expect_no_trace_looks_like_segy(run.out);
  }
}

TEST(SegyDetect, MadeUpBeginnings) {
  std::string ascii;
  for (int card = 1; card <= 40; ++card) {
    std::string line = "C" + std::to_string(card) + " SOME TEXT";
    line.resize(80, ' ');
    ascii += line;
  }
  const std::string ebcdic = segy_encode_text_header({"LINE ONE", "LINE TWO"});
  std::string ascii_with_breaks = ascii;
  for (size_t at = 79; at < ascii_with_breaks.size(); at += 80) ascii_with_breaks[at] = '\n';
  std::string mostly_c = ascii;
  mostly_c[80] = 'X';  // one card of the first three without its 'C'
  std::string few_c = ascii;
  few_c[80] = few_c[160] = 'X';
  // An SU header whose bytes 0, 80 and 160 are 'C': the zeros give it away.
  std::string su(240, '\0');
  su[0] = su[80] = su[160] = 'C';
  std::string binary_noise(3200, '\0');
  for (size_t i = 0; i < binary_noise.size(); ++i) binary_noise[i] = static_cast<char>(i * 37 + 11);
  binary_noise[0] = binary_noise[80] = binary_noise[160] = static_cast<char>(0xC3);

  struct Case {
    const char *name;
    std::string bytes;
    size_t prefix;
    bool segy;
  };
  const Case cases[] = {
      {"ASCII cards", ascii, 3200, true},
      {"ASCII cards, first 240 bytes", ascii, 240, true},
      {"ASCII cards, first 81 bytes", ascii, 81, true},
      {"ASCII cards, first 80 bytes: too few to tell", ascii, 80, false},
      {"EBCDIC cards", ebcdic, 3200, true},
      {"EBCDIC cards, first 240 bytes", ebcdic, 240, true},
      {"ASCII cards ending in line breaks", ascii_with_breaks, 3200, true},
      {"two of three cards start with C", mostly_c, 240, true},
      {"one of three cards starts with C", few_c, 240, false},
      {"ASCII text read as if EBCDIC would be: no C first", "X" + ascii.substr(1), 3200, false},
      {"SU header with C at the card starts", su, 240, false},
      {"binary noise with EBCDIC C at the card starts", binary_noise, 3200, false},
      {"empty", "", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect(c.bytes, c.prefix), c.segy);
  }
}

}  // namespace
}  // namespace zemio
