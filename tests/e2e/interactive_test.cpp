// The interactive protocol as a viewer meets it: the test listens on a
// loopback port, zemio connects to it, and query lines go one way and the
// exact reply bytes the other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "su_traces.h"
#include "test_support.h"

namespace zemio {
namespace {

using namespace testing;

constexpr int TIMEOUT_MS = 20000;

// A written volume: inlines 1..4, crosslines 1..5, 100 samples at 4 ms.
class InteractiveTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    const RunResult s = run_program(tool_path("zemio_synth"),
                                    {"--il", "1:4", "--xl", "1:5", "--ns", "100", "--drop-il", "3"});
    ASSERT_EQ(s.status, 0) << s.err;
    input_ = new std::vector<SuTrace>(parse_su(s.out));
    const RunResult w = run_zemio(
        {"write", "file=" + volume(), "subgrid=il:1-4[1]+cl:1-5[1]", "sample_size=32"}, s.out);
    ASSERT_EQ(w.status, 0) << w.err;
  }
  static void TearDownTestSuite() {
    delete input_;
    delete dir_;
  }
  static std::string volume() { return dir_->file("vol"); }
  static const SuTrace &input(int il, int xl) {
    for (const SuTrace &t : *input_)
      if (t.il() == il && t.xl() == xl) return t;
    throw std::runtime_error("no such input trace");
  }

  static ScratchDir *dir_;
  static std::vector<SuTrace> *input_;
};
ScratchDir *InteractiveTest::dir_ = nullptr;
std::vector<SuTrace> *InteractiveTest::input_ = nullptr;

// One zemio run in interactive mode, connected to a listener of the test.
class Session {
 public:
  explicit Session(std::vector<std::string> args) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on the loopback interface");
    args.push_back("output_file=socket:" + std::to_string(ntohs(addr.sin_port)));
    runner_ = std::thread([this, args] { result_ = run_zemio(args); });
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, TIMEOUT_MS) == 1) conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(conn_, 0) << "zemio did not connect";
  }
  ~Session() { finish(); }

  void send(const std::string &text) {
    ASSERT_EQ(::send(conn_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

  // Exactly `n` bytes, or what arrived before the connection closed or the
  // time ran out.
  std::string receive(size_t n) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, TIMEOUT_MS) != 1) {
        ADD_FAILURE() << "no reply within " << TIMEOUT_MS << " ms";
        break;
      }
      const ssize_t r = ::recv(conn_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  // Everything until zemio closes its side.
  std::string receive_rest() {
    std::string got;
    char buf[65536];
    for (;;) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, TIMEOUT_MS) != 1) {
        ADD_FAILURE() << "zemio kept the connection open";
        break;
      }
      const ssize_t r = ::recv(conn_, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  int fd() const { return conn_; }

  // Closes the client side and waits for zemio to end.
  const RunResult &finish() {
    if (conn_ >= 0) ::close(conn_);
    if (listener_ >= 0) ::close(listener_);
    conn_ = listener_ = -1;
    if (runner_.joinable()) runner_.join();
    return result_;
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
  std::thread runner_;
  RunResult result_;
};

std::vector<std::string> args(int protocol, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"read", "file=" + InteractiveTest::volume(),
                                "interactive=" + std::to_string(protocol)};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::string bytes_of(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

std::string samples_of(const SuTrace &t, size_t first = 0, size_t n = 100) {
  return bytes_of(t.samples.data() + first, 4 * n);
}

std::string marker(int32_t il, int32_t second, int32_t fourth) {
  std::string m = "T";
  for (int32_t v : {il, second, fourth}) m += bytes_of(&v, 4);
  return m;
}

std::string whole(const SuTrace &t) { return bytes_of(t.header.data(), su::HEADER) + samples_of(t); }

TEST_F(InteractiveTest, Protocol2SendsMarkersSamplesAndE) {
  Session s(args(2));
  s.send("il:1+cl:1-3\n");
  std::string want;
  for (int xl = 1; xl <= 3; ++xl) want += marker(1, xl, 0) + samples_of(input(1, xl));
  want += "E";
  EXPECT_EQ(s.receive(want.size()), want);
  // The next query on the same connection, from the warm cache, reversed.
  s.send("cl:2-1+il:2\n");
  want = marker(2, 2, 0) + samples_of(input(2, 2)) + marker(2, 1, 0) + samples_of(input(2, 1)) + "E";
  EXPECT_EQ(s.receive(want.size()), want);
  const RunResult &r = s.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
}

TEST_F(InteractiveTest, Protocol1ChecksTheExpectedCount) {
  struct Case {
    std::string line;
    std::vector<std::string> extra;
    bool headers;
  };
  const std::vector<Case> cases = {
      {"300 il:1+cl:1-3\n", {}, true},
      {"300il:1+cl:1-3\n", {}, true},
      {"300 il:1+cl:1-3\n", {"no_headers"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Session s(args(1, c.extra));
    s.send(c.line);
    std::string want;
    for (int xl = 1; xl <= 3; ++xl)
      want += c.headers ? whole(input(1, xl)) : samples_of(input(1, xl));
    want += "success";
    EXPECT_EQ(s.receive(want.size()), want);
    EXPECT_EQ(s.finish().status, 0) << s.finish().err;
  }
}

TEST_F(InteractiveTest, Protocol1MismatchEndsTheRunAfterTheData) {
  Session s(args(1));
  s.send("299 il:1+cl:1-3\n");
  const std::string got = s.receive_rest();
  std::string data;
  for (int xl = 1; xl <= 3; ++xl) data += whole(input(1, xl));
  EXPECT_EQ(got, data);  // the traces, and no trailer
  const RunResult &r = s.finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zemio Error: Caller expected 299 samples, but we provided 300\n"),
            std::string::npos)
      << r.err;
}

TEST_F(InteractiveTest, ArbitraryLinesAreServed) {
  const std::vector<std::string> spacings = {"il_spacing=25", "cl_spacing=25"};
  uint32_t nan_word = 0x7FC00000u;
  std::string nan_samples;
  for (int k = 0; k < 100; ++k) nan_samples += bytes_of(&nan_word, 4);
  {
    // Protocol 2: the traces of a line are numbered 1, 2, ... on inline 1.
    // Along inline 1 the points sit on the grid nodes; across the missing
    // inline 3 the middle point has no data.
    Session s(args(2, spacings));
    s.send("al:1/1,1/3[25]\n");
    std::string want;
    for (int xl = 1; xl <= 3; ++xl) want += marker(1, xl, 0) + samples_of(input(1, xl));
    want += "E";
    EXPECT_EQ(s.receive(want.size()), want);
    s.send("al:2/4,4/4[25]\n");
    want = marker(1, 1, 0) + samples_of(input(2, 4)) + marker(1, 2, 0) + nan_samples +
           marker(1, 3, 0) + samples_of(input(4, 4)) + "E";
    EXPECT_EQ(s.receive(want.size()), want);
    const RunResult &r = s.finish();
    EXPECT_EQ(r.status, 0) << r.err;
  }
  {
    // With 3d_arbline the grid traces near the line come with their own
    // locations.
    Session s(args(2, {"il_spacing=25", "cl_spacing=25", "3d_arbline"}));
    s.send("al:1/1,1/2[12.5]\n");
    std::string want;
    for (const auto &[il, xl] : std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 1}, {2, 2}})
      want += marker(il, xl, 0) + samples_of(input(il, xl));
    want += "E";
    EXPECT_EQ(s.receive(want.size()), want);
    EXPECT_EQ(s.finish().status, 0);
  }
  {
    // Protocol 1 counts the samples of a window of each point: 3 x 10.
    Session s(args(1, {"cl_spacing=25", "no_headers"}));
    s.send("30 al:2/1,2/3[25]+time:0-36\n");
    std::string want;
    for (int xl = 1; xl <= 3; ++xl) want += samples_of(input(2, xl), 0, 10);
    want += "success";
    EXPECT_EQ(s.receive(want.size()), want);
    EXPECT_EQ(s.finish().status, 0) << s.finish().err;
  }
}

TEST_F(InteractiveTest, AbortIsDiscardedAndTerminatorsAreAllLineEnds) {
  Session s(args(2));
  // Every kind of line end, ABORT in any case and with blanks, and a blank
  // line: only the two queries are answered.
  s.send("ABORT\nabort\r\n  ABORT  \r\n\nil:4+cl:5\r");
  std::string want = marker(4, 5, 0) + samples_of(input(4, 5)) + "E";
  EXPECT_EQ(s.receive(want.size()), want);
  s.send("\nil:1+cl:1\r\n");
  want = marker(1, 1, 0) + samples_of(input(1, 1)) + "E";
  EXPECT_EQ(s.receive(want.size()), want);
  const RunResult &r = s.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string warning = "zemio Warning: received ABORT while not processing a query.  Discarding.\n";
  size_t warnings = 0;
  for (size_t at = r.err.find(warning); at != std::string::npos; at = r.err.find(warning, at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 3u) << r.err;
}

TEST_F(InteractiveTest, EmptyResultsStillGetTheirTrailer) {
  {
    // Protocol 2 clips to the volume: nothing is left, nothing is run.
    Session s(args(2));
    s.send("il:50+cl:1\n");
    EXPECT_EQ(s.receive(1), "E");
    EXPECT_EQ(s.finish().status, 0);
  }
  {
    // Inline 3 holds no traces; zero were expected.
    Session s(args(1));
    s.send("0 il:3+cl:1-5\n");
    EXPECT_EQ(s.receive(7), "success");
    EXPECT_EQ(s.finish().status, 0);
  }
}

TEST_F(InteractiveTest, Protocol1WindowsAndHolesArePadded) {
  Session s(args(1, {"pad_query", "no_headers"}));
  // Samples -2..2 of (1,1) and of the empty (3,1): two NaNs, then the data.
  s.send("10 il:1,3+cl:1+time:-8-8\n");
  const std::string got = s.receive(2 * 5 * 4 + 7);
  ASSERT_EQ(got.size(), 47u);
  float f[10];
  std::memcpy(f, got.data(), sizeof f);
  EXPECT_TRUE(std::isnan(f[0]) && std::isnan(f[1]));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(f[2 + k], input(1, 1).samples[k]);
  for (int k = 5; k < 10; ++k) EXPECT_TRUE(std::isnan(f[k]));
  EXPECT_EQ(got.substr(40), "success");
  EXPECT_EQ(s.finish().status, 0);
}

TEST_F(InteractiveTest, BadQueryEndsTheSessionWithoutTrailer) {
  struct Case {
    int protocol;
    std::string line;
    std::string err;
  };
  const std::vector<Case> cases = {
      {2, "il:1\n", "zemio Error: In interactive mode, must specify all query elements. You forgot cl.\n"},
      {2, "bogus:1+il:1+cl:1\n", "zemio Error: Invalid query field \"bogus\"\n"},
      {2, "al:1/1,2/2\n",
       "zemio Error: il_spacing and cl_spacing are required for arbline queries\n"},
      {1, "100 il:1+cl:1+al:1/1,2/2\n",
       "zemio Error: an arbline query may only (optionally) include 4th dimension and time/depth "
       "ranges.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Session s(args(c.protocol));
    s.send(c.line);
    EXPECT_EQ(s.receive_rest(), "");
    const RunResult &r = s.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// A line is looked at once however it arrives (a 10 MB line used to take
// half a minute, rescanned after every 4 KiB) and a line past 1 MiB ends
// the session with a short message instead of the line echoed back.  A
// long line of blanks around a query is still a query.
TEST_F(InteractiveTest, LongLinesAreReadOnceAndOverlongOnesRefused) {
  {
    Session s(args(2));
    const std::string padded = std::string(1000000, ' ') + "il:1+cl:2" + std::string(40000, ' ');
    const auto started = std::chrono::steady_clock::now();
    s.send(padded + "\n");
    EXPECT_EQ(s.receive(13 + 400 + 1), marker(1, 2, 0) + samples_of(input(1, 2)) + "E");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              10.0);
    EXPECT_EQ(s.finish().status, 0) << s.finish().err;
  }
  {
    Session s(args(2));
    const auto started = std::chrono::steady_clock::now();
    // Sent from another thread: zemio stops reading part of the way in.
    std::thread sender([&s] {
      const std::string huge(10 << 20, 'x');
      ::send(s.fd(), huge.data(), huge.size(), MSG_NOSIGNAL);
    });
    EXPECT_EQ(s.receive_rest(), "");
    sender.join();
    const RunResult &r = s.finish();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              10.0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zemio Error: query line longer than 1048576 bytes; the session ends\n");
  }
}

TEST_F(InteractiveTest, ClientLeavingEndsTheRun) {
  {
    // Between queries: a normal end.
    Session s(args(2));
    const RunResult &r = s.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.signalled);
  }
  {
    // In the middle of a reply: the write fails, the run ends with a
    // message instead of being killed or left waiting.
    Session s(args(2));
    // Far more than the socket buffers hold.
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "il:1-4+cl:1-5\n";
    s.send(many);
    EXPECT_EQ(s.receive(13).substr(0, 1), "T");
    const auto started = std::chrono::steady_clock::now();
    const RunResult &r = s.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(r.signalled) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    // The reset reaches zemio on whichever write comes next: a trace's, or
    // the trailer after a query's last trace.
    const bool trace_write_failed = r.err.find("zemio Error: error writing trace ") != std::string::npos;
    const bool trailer_write_failed =
        r.err.find("zemio Error: Failed writing the socket trailer: ") != std::string::npos;
    EXPECT_TRUE(trace_write_failed || trailer_write_failed) << r.err;
  }
}

TEST_F(InteractiveTest, QueriesFromAFileGetTheirRepliesAppended) {
  // A file of queries longer than one read: every reply lands behind the
  // queries, none overwrites a query still to be read.
  ScratchDir dir;
  const std::string path = dir.file("session");
  std::string queries;
  std::string want;
  for (int i = 0; i < 400; ++i) {
    const int il = i % 2 ? 1 : 4;
    const int xl = 1 + i % 5;
    queries += "il:" + std::to_string(il) + "+cl:" + std::to_string(xl) + "\n";
    want += marker(il, xl, 0) + samples_of(input(il, xl)) + "E";
  }
  write_file(path, queries);
  const RunResult r = run_zemio(args(2, {"output_file=" + path}));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string after = read_file(path);
  EXPECT_EQ(after.substr(0, queries.size()), queries);
  EXPECT_TRUE(after.substr(queries.size()) == want) << "replies differ";
}

TEST_F(InteractiveTest, StandardOutputCannotCarryASession) {
  const RunResult r = run_zemio(args(2));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.signalled);
  EXPECT_EQ(r.err.rfind("zemio Error: interactive mode reads its queries from output_file", 0), 0u)
      << r.err;
}

}  // namespace
}  // namespace zemio
