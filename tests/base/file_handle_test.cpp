// File handles and raw I/O: short data on pipes, positioned transfers, the
// stream, socket and FIFO endpoints, buffered writers and unique names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file_handle.h"
#include "base/runtime.h"
#include "io_test_helpers.h"
#include "test_support.h"

namespace zemio {
namespace {

using testing::read_file;
using testing::regex_literal;
using testing::ScratchDir;
using testing::write_file;

// Checks raw-descriptor and handle-based I/O by what a caller can observe: return codes, bytes
// moved, handle fields and the exact warning text. A test starts a stderr capture, makes its
// calls, then ends the capture with captured(), so the two must be paired. Pipe, feed and
// stream_handle supply slow or short input for the sequential readers, and Listener supplies a
// local peer for socket output. The FileHandle fixture initialises the runtime and gives a scratch
// directory; StdStream extends it to swap a standard descriptor and put it back.
std::string captured() { return ::testing::internal::GetCapturedStderr(); }

// Each end has its own owner, so a test can move, release or close one without the other. A reader
// sees the end of data only when the last copy of the write end is closed.
struct Pipe {
  unique_fd read_end, write_end;
  Pipe() {
    int fds[2];
    // Fatal gtest assertions cannot be used in a constructor, so a failed call is raised as an
    // exception, which gtest reports as a test failure.
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

// Feeds `data` into a pipe in `pieces` separate writes with pauses between
// them, as a slow upstream program would, then closes it.
std::thread feed(unique_fd write_end, std::string data, int pieces) {
  // The thread takes ownership of the write end. It closes with the thread's state after the last
  // piece, and that is what the reader sees as the end of data.
  return std::thread([fd = std::move(write_end), data, pieces]() mutable {
    // Rounded up so that no more than `pieces` writes are made: 483 bytes in 17 pieces gives (483
    // + 16) / 17 = 29, so 16 writes of 29 and a last one of 19. Empty data gives a step of 0, but
    // the loop is then never entered.
    const size_t step = (data.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < data.size(); at += step) {
      const size_t n = std::min(step, data.size() - at);
      if (::write(fd.get(), data.data() + at, n) != static_cast<ssize_t>(n)) return;
      // The pause lets the reader drain the pipe between pieces, so that its reads come back with
      // less than it asked for.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

class FileHandle : public ::testing::Test {
 protected:
  // The expected texts in these tests start with "zemio", the prefix set here.
  void SetUp() override { zemio_init("zemio"); }
  ScratchDir dir;
};

// Three ways of reading a stream sequentially; all must agree on results and
// messages.
enum class Reader { raw, handle, handle_read_ahead };
const char *reader_name(Reader r) {
  return r == Reader::raw ? "raw" : r == Reader::handle ? "handle" : "handle with read-ahead";
}

// A handle over an already open descriptor, as "-" gives for standard input.
zemio_fh_ptr stream_handle(int fd, bool read_ahead) {
  // The fields are set directly, without zemio_fh_open, so that any descriptor can stand in for
  // standard input. The caller passes one already released from its unique_fd, to avoid two
  // owners.
  auto fh = std::make_unique<zemio_fh>();
  fh->fd = fd;
  fh->name = "STDIN";
  if (read_ahead) zemio_fh_enable_read_ahead(fh.get(), 64);  // small, to force refills
  return fh;
}

TEST_F(FileHandle, SequentialReadsOfPipesWithShortData) {
  // results[i] is the return code expected for requests[i]: 0 when the whole request arrived, -1
  // when the data ended first. `warnings` is the text of all requests of the case together.
  struct Case {
    const char *name;
    std::string data;
    int pieces;
    std::vector<size_t> requests;
    std::vector<int> results;
    std::string warnings;
  };
  // One trace is exactly one 240-byte request, so two traces and "abc" give two complete reads and
  // a remainder of 3 bytes.
  const std::string trace(240, 'x');
  // A read that finds nothing ends silently; one that finds only part of its request warns with
  // both counts. In the last case 700 + 300 uses up all 1000 bytes, so the final request for 1
  // byte is a silent end.
  const std::vector<Case> cases = {
      {"empty pipe: silent end", "", 1, {240}, {-1}, ""},
      {"100 bytes for 240", std::string(100, 'x'), 1, {240}, {-1},
       "zemio Warning: expected 240 bytes, read 100\n"},
      {"240 bytes in three pieces", trace, 3, {240, 240}, {0, -1}, ""},
      {"two records and a bit, in small pieces", trace + trace + "abc", 17, {240, 240, 240},
       {0, 0, -1}, "zemio Warning: expected 240 bytes, read 3\n"},
      {"requests larger than the read-ahead buffer", std::string(1000, 'y'), 4, {700, 300, 1},
       {0, 0, -1}, ""},
  };
  for (Reader kind : {Reader::raw, Reader::handle, Reader::handle_read_ahead}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(reader_name(kind)) + ": " + c.name);
      Pipe p;
      // Moving the write end out leaves the thread as its only owner. A copy kept here would hold
      // the pipe open, and the last read would wait forever.
      std::thread writer = feed(std::move(p.write_end), c.data, c.pieces);
      zemio_fh_ptr fh = stream_handle(p.read_end.release(), kind == Reader::handle_read_ahead);
      std::vector<char> buffer(1000);
      std::string got;
      int64_t expected_position = 0;
      ::testing::internal::CaptureStderr();
      for (size_t i = 0; i < c.requests.size(); ++i) {
        // Offset -1 means "from the current position", the only kind of read a pipe allows. The
        // raw reader goes past the handle to its descriptor, which is why the position is not
        // checked for it below.
        const int rc = kind == Reader::raw
                           ? zemio_read_raw(fh->fd, buffer.data(), c.requests[i], -1)
                           : zemio_fh_read(fh.get(), buffer.data(), c.requests[i], -1);
        EXPECT_EQ(rc, c.results[i]) << "request " << i;
        // A failed request adds nothing to the expected position, even if some bytes arrived:
        // after 100 bytes for a request of 240 the handle must still stand at 0.
        if (rc == 0) {
          got.append(buffer.data(), c.requests[i]);
          expected_position += static_cast<int64_t>(c.requests[i]);
        }
      }
      EXPECT_EQ(captured(), c.warnings);
      EXPECT_EQ(got, c.data.substr(0, got.size()));
      if (kind != Reader::raw) {
        EXPECT_EQ(fh->position, expected_position);
      }
      // Destroying a thread that was not joined would end the process. The checks in this loop are
      // all EXPECTs, which do not return, so a failed one still reaches the join.
      writer.join();
    }
  }
}

// Sets two contracts side by side: zemio_read_raw returns 0 only for a complete transfer, while
// zemio_read_bulk returns the number of bytes it found and treats a short count as normal.
TEST_F(FileHandle, PositionedReadsAndBulkReads) {
  const std::string path = dir.file("sixty");
  std::string data;
  // The letters repeat every 26 bytes, so a read from a wrong offset shows up unless it is off by
  // a multiple of 26.
  for (int i = 0; i < 60; ++i) data += static_cast<char>('A' + i % 26);
  write_file(path, data);
  ErrorSlot error;
  unique_fd fd(zemio_open_raw(path, O_RDONLY, error));
  ASSERT_TRUE(fd) << error->message;

  char buffer[128];
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(zemio_read_raw(fd.get(), buffer, 10, 50), 0);
  EXPECT_EQ(std::string(buffer, 10), data.substr(50));
  // Only 60 - 10 = 50 bytes remain from offset 10, hence the failure and the "read 50" in the
  // warning.
  EXPECT_EQ(zemio_read_raw(fd.get(), buffer, 100, 10), -1);
  EXPECT_EQ(zemio_read_raw(fd.get(), buffer, 10, 60), -1);  // at the end: silent
  EXPECT_EQ(captured(), "zemio Warning: expected 100 bytes at offset 10, read 50\n");

  ::testing::internal::CaptureStderr();
  // All 60 bytes are still there for a sequential read, because the positioned reads above did not
  // move the descriptor's own offset. The next sequential call is therefore at the end and returns
  // 0.
  EXPECT_EQ(zemio_read_bulk(fd.get(), buffer, 100, -1), 60);
  EXPECT_EQ(std::string(buffer, 60), data);
  EXPECT_EQ(zemio_read_bulk(fd.get(), buffer, 100, -1), 0);
  EXPECT_EQ(zemio_read_bulk(fd.get(), buffer, 100, 30), 30);
  EXPECT_EQ(std::string(buffer, 30), data.substr(30));
  EXPECT_EQ(captured(), "");  // the end of data is not news to a bulk reader
}

TEST_F(FileHandle, OffsetsBeyondTwoGigabytes) {
  // A sparse file: 3 GiB of hole, then 50 bytes.
  const std::string path = dir.file("sparse");
  // 3221225472, above the 2147483647 that a signed 32-bit offset can hold. The LL suffix makes the
  // shift itself 64 bits wide.
  const int64_t three_gib = 3LL << 30;
  {
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0644));
    // Ten bytes written 40 past the 3 GiB mark make the file end at three_gib + 50.
    ASSERT_EQ(::pwrite(fd.get(), "0123456789", 10, three_gib + 40), 10);
  }
  ErrorSlot error;
  zemio_fh_ptr fh = zemio_fh_open(path, O_RDONLY, fh_open_options{false}, error);
  ASSERT_TRUE(fh) << error->message;
  char buffer[100];
  ASSERT_EQ(zemio_fh_read(fh.get(), buffer, 10, three_gib + 40), 0);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  // A positioned read leaves the handle just behind the bytes it read: three_gib + 40 + 10.
  EXPECT_EQ(fh->position, three_gib + 50);

  ::testing::internal::CaptureStderr();
  // From three_gib on there are 40 bytes of hole and 10 of data, so 50 of the 100 are found.
  EXPECT_EQ(zemio_fh_read(fh.get(), buffer, 100, three_gib), -1);
  EXPECT_EQ(captured(), "zemio Warning: expected 100 bytes at offset 3221225472, read 50\n");
}

TEST_F(FileHandle, ReadAndWriteErrorsWarnAndReturnCodes) {
  const std::string path = dir.file("f");
  write_file(path, "content");
  // Each descriptor is later used in the direction it was not opened for, so every transfer fails
  // with EBADF.
  unique_fd read_only(::open(path.c_str(), O_RDONLY));
  unique_fd write_only(::open(dir.file("g").c_str(), O_WRONLY | O_CREAT, 0644));
  char buffer[16] = {};

  ::testing::internal::CaptureStderr();
  // Reads return the negated errno, while the writes below return -5 whatever the cause. A caller
  // that needs the reason for a failed write has to ask zemio_last_error().
  EXPECT_EQ(zemio_read_raw(write_only.get(), buffer, 10, -1), -EBADF);
  EXPECT_EQ(zemio_read_raw(write_only.get(), buffer, 10, 4), -EBADF);
  EXPECT_EQ(zemio_read_bulk(write_only.get(), buffer, 10, -1), -EBADF);
  EXPECT_EQ(zemio_write_raw(read_only.get(), buffer, 10, -1), -5);
  EXPECT_EQ(zemio_write_raw(read_only.get(), buffer, 10, 7), -5);
  EXPECT_EQ(zemio_last_error(), EBADF);
  EXPECT_EQ(captured(),
            "zemio Warning: error reading 10 bytes: Bad file descriptor\n"
            "zemio Warning: error reading 10 bytes at offset 4: Bad file descriptor\n"
            "zemio Warning: error reading 10 bytes: Bad file descriptor\n"
            "zemio Warning: error writing 10 bytes: Bad file descriptor\n"
            "zemio Warning: error writing 10 bytes at offset 7: Bad file descriptor\n");
}

TEST_F(FileHandle, OpenRawReportsWhatFailed) {
  const std::string existing = dir.file("existing");
  write_file(existing, "x");
  struct Case {
    std::string path;
    int flags;
    std::string message;
  };
  // The wording follows the flags: "creating" with O_CREAT and "opening" without, "for writing"
  // with O_WRONLY and "for reading" otherwise, O_RDWR included.
  const std::vector<Case> cases = {
      {dir.file("absent"), O_RDONLY,
       "error opening file '" + dir.file("absent") + "' for reading: No such file or directory"},
      {existing, O_WRONLY | O_CREAT | O_EXCL,
       "error creating file '" + existing + "' for writing: File exists"},
      {existing, O_RDWR | O_CREAT | O_EXCL,
       "error creating file '" + existing + "' for reading: File exists"},
      {dir.file("no/such/dir"), O_WRONLY,
       "error opening file '" + dir.file("no/such/dir") + "' for writing: No such file or directory"},
  };
  for (const auto &c : cases) {
    ErrorSlot error;
    EXPECT_EQ(zemio_open_raw(c.path, c.flags, error), -1);
    ASSERT_TRUE(error.has_value()) << c.path;
    EXPECT_TRUE(error->is(ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM));
    EXPECT_EQ(error->message, c.message);
  }
  // The handle passes the same record on.
  ErrorSlot error;
  // cases[0] is this same absent file opened O_RDONLY, so the text must match it exactly.
  EXPECT_FALSE(zemio_fh_open(dir.file("absent"), O_RDONLY, fh_open_options{true}, error));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, cases[0].message);
}

TEST_F(FileHandle, NewFilesGetMode0666BeforeTheMask) {
  // The mask belongs to the whole process. It is put back right after the open, before an
  // assertion could return early and leave it changed.
  const mode_t old_mask = ::umask(022);
  ErrorSlot error;
  unique_fd fd(zemio_open_raw(dir.file("new"), O_WRONLY | O_CREAT | O_EXCL, error));
  ::umask(old_mask);
  ASSERT_TRUE(fd);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
  // 0666 with the 022 bits removed is 0644. The & 0777 drops the file type bits that st_mode also
  // holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileHandle, AnExistingFifoIsAcceptedAsANewOutput) {
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is there first, so opening for writing does not wait.
  unique_fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  ErrorSlot error;
  // O_CREAT | O_EXCL refuses an existing regular file, but a FIFO must exist beforehand for a
  // reader to wait on it, so here the open has to succeed.
  zemio_fh_ptr fh = zemio_fh_open(fifo, O_WRONLY | O_CREAT | O_EXCL, fh_open_options{true}, error);
  ASSERT_TRUE(fh) << error->message;
  EXPECT_TRUE(fh->buffered);
  ASSERT_EQ(zemio_fh_write(fh.get(), "traces", 6, -1), 0);
  // Six bytes do not fill the stream's buffer, so the close is what sends them into the FIFO. They
  // stay readable there after the writer has gone.
  ASSERT_EQ(zemio_fh_close(std::move(fh)), 0);
  char buffer[16];
  ASSERT_EQ(::read(reader.get(), buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "traces");
}

TEST_F(FileHandle, BufferedWritersHoldDataUntilClose) {
  const std::string path = dir.file("out.su");
  ErrorSlot error;
  zemio_fh_ptr fh = zemio_fh_open(path, O_WRONLY | O_CREAT | O_EXCL, fh_open_options{true}, error);
  ASSERT_TRUE(fh) << error->message;
  EXPECT_TRUE(fh->buffered);
  EXPECT_TRUE(fh->seekable);
  // 1 MiB, far more than the 11 bytes written below, so no write in this test can spill to the
  // file early.
  EXPECT_EQ(fh->buffer_size, 1048576);
  EXPECT_EQ(fh->name, path);
  ASSERT_EQ(zemio_fh_write(fh.get(), "hello ", 6, -1), 0);
  ASSERT_EQ(zemio_fh_write(fh.get(), "world", 5, -1), 0);
  // A write of nothing succeeds even with a null pointer and leaves the position at 6 + 5 = 11.
  EXPECT_EQ(zemio_fh_write(fh.get(), nullptr, 0, -1), 0);
  EXPECT_EQ(fh->position, 11);
  EXPECT_EQ(read_file(path), "");  // still in the stream's buffer
  // Close takes ownership of the handle, so fh is empty afterwards and must not be used.
  ASSERT_EQ(zemio_fh_close(std::move(fh)), 0);
  EXPECT_EQ(read_file(path), "hello world");
}

TEST_F(FileHandle, ReadWriteFilesFlushTheBufferBeforePositionedTransfers) {
  const std::string path = dir.file("data");
  ErrorSlot error;
  zemio_fh_ptr fh = zemio_fh_open(path, O_RDWR | O_CREAT | O_EXCL, fh_open_options{true}, error);
  ASSERT_TRUE(fh) << error->message;
  EXPECT_TRUE(fh->buffered);
  ASSERT_EQ(zemio_fh_write(fh.get(), "abcdef", 6, -1), 0);
  EXPECT_EQ(read_file(path), "");
  // The buffered bytes reach the file before the positioned write lands
  // in their middle, and before a read looks at them.
  ASSERT_EQ(zemio_fh_write(fh.get(), "XY", 2, 2), 0);
  EXPECT_EQ(fh->position, 4);
  // The handle's position is 4 after the positioned write, yet this sequential write lands at
  // offset 6, behind "abcdef": positioned writes leave the place where sequential output continues
  // alone. The file goes from "abcdef" to "abXYef" to "abXYefgh".
  ASSERT_EQ(zemio_fh_write(fh.get(), "gh", 2, -1), 0);
  char buffer[8];
  ASSERT_EQ(zemio_fh_read(fh.get(), buffer, 8, 0), 0);
  EXPECT_EQ(std::string(buffer, 8), "abXYefgh");
}

TEST_F(FileHandle, LostOutputIsReported) {
  // /dev/full refuses every write: a buffered writer learns it at close, an
  // unbuffered one at the write.
  ErrorSlot error;
  zemio_fh_ptr buffered = zemio_fh_open("/dev/full", O_WRONLY, fh_open_options{true}, error);
  ASSERT_TRUE(buffered);
  ::testing::internal::CaptureStderr();
  // Succeeds because the byte only goes into the buffer. The loss surfaces at the close, so a
  // caller that ignores its result would miss it.
  ASSERT_EQ(zemio_fh_write(buffered.get(), "x", 1, -1), 0);
  EXPECT_EQ(zemio_fh_close(std::move(buffered)), -ENOSPC);
  EXPECT_EQ(captured(), "zemio Warning: error closing file '/dev/full': No space left on device\n");

  // A flush that failed before the close is reported again by the close,
  // without a second try: the output is incomplete either way.
  buffered = zemio_fh_open("/dev/full", O_WRONLY, fh_open_options{true}, error);
  ASSERT_TRUE(buffered);
  ASSERT_EQ(zemio_fh_write(buffered.get(), "xy", 2, -1), 0);
  ::testing::internal::CaptureStderr();
  // The first flush warns and returns -5. The second returns -5 again without a word, which is why
  // the text below holds a single "error writing" line, counting the 2 buffered bytes.
  EXPECT_EQ(zemio_fh_flush(buffered.get()), -5);
  EXPECT_EQ(zemio_last_error(), ENOSPC);
  EXPECT_EQ(zemio_fh_flush(buffered.get()), -5);
  EXPECT_EQ(zemio_fh_close(std::move(buffered)), -ENOSPC);
  EXPECT_EQ(captured(),
            "zemio Warning: error writing 2 bytes: No space left on device\n"
            "zemio Warning: error closing file '/dev/full': No space left on device\n");

  zemio_fh_ptr direct = zemio_fh_open("/dev/full", O_WRONLY, fh_open_options{false}, error);
  ASSERT_TRUE(direct);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(zemio_fh_write(direct.get(), "abc", 3, -1), -5);
  EXPECT_EQ(captured(), "zemio Warning: error writing 3 bytes: No space left on device\n");
  EXPECT_EQ(zemio_last_error(), ENOSPC);
}

TEST_F(FileHandle, CloseFailuresAreWarnings) {
  struct Case {
    std::string path;
    std::string expected;
  };
  for (const auto &c : std::vector<Case>{
           {"vol/data.0", "zemio Warning: error closing file 'vol/data.0': Bad file descriptor\n"},
           {"", "zemio Warning: error closing file 'unknown': Bad file descriptor\n"}}) {
    ::testing::internal::CaptureStderr();
    // Closing descriptor -1 always fails with EBADF. The name serves the message only, and an
    // empty one is printed as 'unknown'.
    EXPECT_EQ(zemio_close_raw(-1, c.path), -EBADF);
    EXPECT_EQ(captured(), c.expected);
  }
}

// Standard input and output.  The handle closes the descriptor it was given,
// so each test puts the process's own back afterwards.
class StdStream : public FileHandle {
 protected:
  // Makes `target` refer to the file behind `fd` and keeps a duplicate of what it was before.
  // There is room for one saved descriptor, so a test may redirect only once.
  void redirect(int target, int fd) {
    saved_fd_ = target;
    saved_.reset(::dup(target));
    ::dup2(fd, target);
  }
  // Works even if the handle has closed the target, since dup2 does not need it open. A test that
  // never redirected has nothing saved, and nothing is restored.
  void TearDown() override {
    if (saved_) ::dup2(saved_.get(), saved_fd_);
    FileHandle::TearDown();
  }
  unique_fd saved_;
  int saved_fd_ = -1;
};

TEST_F(StdStream, DashReadsStandardInputAndWritesStandardOutput) {
  Pipe in;
  redirect(0, in.read_end.get());
  ASSERT_EQ(::write(in.write_end.get(), "0123456789", 10), 10);
  // Leaves only the ten bytes in the pipe, followed by the end of data.
  in.write_end.reset();
  ErrorSlot error;
  zemio_fh_ptr fh = zemio_fh_open("-", O_RDONLY, fh_open_options{true}, error);
  ASSERT_TRUE(fh);
  EXPECT_EQ(fh->fd, 0);
  EXPECT_EQ(fh->name, "STDIN");
  EXPECT_FALSE(fh->seekable);
  // Buffering was asked for, but the flag stays false on a handle opened for reading.
  EXPECT_FALSE(fh->buffered);
  char buffer[10];
  ASSERT_EQ(zemio_fh_read(fh.get(), buffer, 10, -1), 0);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  zemio_fh_close(std::move(fh));
  // F_GETFD fails only on a descriptor that is not open, so it serves as the test for "closed".
  EXPECT_EQ(::fcntl(0, F_GETFD), -1);  // closing the handle closed standard input
}

TEST_F(StdStream, DashWritesToAPipe) {
  Pipe out;
  redirect(1, out.write_end.get());
  // Descriptor 1 is now the only write end. Until TearDown, anything else printed to standard
  // output would go into this pipe too and upset the byte counts.
  out.write_end.reset();
  ErrorSlot error;
  zemio_fh_ptr fh = zemio_fh_open("-", O_WRONLY | O_CREAT | O_EXCL, fh_open_options{true}, error);
  ASSERT_TRUE(fh);
  EXPECT_EQ(fh->fd, 1);
  EXPECT_EQ(fh->name, "STDOUT");
  EXPECT_TRUE(fh->buffered);
  ASSERT_EQ(zemio_fh_write(fh.get(), "trace", 5, -1), 0);
  ASSERT_EQ(zemio_fh_write(fh.get(), "s", 1, -1), 0);
  // Nothing reaches the pipe before a flush or the close.
  ASSERT_EQ(::fcntl(out.read_end.get(), F_SETFL, O_NONBLOCK), 0);
  char buffer[8];
  // On an empty non-blocking pipe a read gives -1 while a writer exists; 0 would mean that the
  // write end had been closed.
  EXPECT_EQ(::read(out.read_end.get(), buffer, sizeof buffer), -1);
  ASSERT_EQ(zemio_fh_flush(fh.get()), 0);
  // Both writes, 5 + 1 bytes, arrive together in one read.
  ASSERT_EQ(::read(out.read_end.get(), buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "traces");
  ASSERT_EQ(zemio_fh_write(fh.get(), "!", 1, -1), 0);
  zemio_fh_close(std::move(fh));
  ASSERT_EQ(::read(out.read_end.get(), buffer, sizeof buffer), 1);
}

using StdStreamDeathTest = StdStream;

// A terminal as "-" is refused with an error (binary traces on a terminal
// are never what the user meant), and the descriptor is left alone.  Run
// in a child: the test puts a terminal on its standard input and output.
TEST_F(StdStreamDeathTest, TerminalsAreRefusedAndMisuseAborts) {
  // Puts the slave side of a new pseudo-terminal on `target`. Exit code 3 marks a failed setup,
  // apart from the 0 and 9 with which the check itself ends.
  const auto on_terminal = [](int target) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::_Exit(3);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) std::_Exit(3);
    ::dup2(slave, target);
  };
  struct Case {
    int target;
    int flags;
    const char *message;
  };
  const Case cases[] = {
      {1, O_WRONLY, "STDOUT is a tty; did you forget a pipe?"},
      {0, O_RDONLY, "STDIN is a tty; did you forget a pipe?"},
  };
  for (const Case &c : cases) {
    // The statement runs in a child process, so the parent's standard streams are untouched and
    // the verdict comes back as the exit code: 0 only if the open failed with this message and
    // code and the descriptor is still open.
    EXPECT_EXIT(
        {
          on_terminal(c.target);
          ErrorSlot error;
          const zemio_fh_ptr fh = zemio_fh_open("-", c.flags, fh_open_options{true}, error);
          const bool still_open = ::fcntl(c.target, F_GETFD) != -1;
          std::_Exit(!fh && error && error->message == c.message && error->code == 1040 &&
                             still_open
                         ? 0
                         : 9);
        },
        ::testing::ExitedWithCode(0), "")
        << c.message;
  }
  ErrorSlot error;
  // Unlike a terminal, which is a user's mistake and comes back as an error, these two calls are
  // mistakes in the calling code and abort.
  EXPECT_EXIT(zemio_fh_open("-", O_RDWR, fh_open_options{true}, error),
              ::testing::KilledBySignal(SIGABRT), regex_literal("can't open a stream O_RDWR\n"));
  EXPECT_EXIT(zemio_open_raw("-", O_RDONLY, error), ::testing::KilledBySignal(SIGABRT),
              regex_literal("zemio_open_raw can't be called for \"-\"\n"));
}

TEST_F(StdStreamDeathTest, PositionedReadOnAStreamIsAProgrammerError) {
  Pipe in;
  redirect(0, in.read_end.get());
  ErrorSlot error;
  zemio_fh_ptr fh = zemio_fh_open("-", O_RDONLY, fh_open_options{true}, error);
  ASSERT_TRUE(fh);
  char buffer[4];
  // Offset 0 counts as positioned even though nothing has been read yet; only -1 is sequential.
  // The pipe is empty with its write end open, so the check must come before any read, which would
  // wait forever.
  EXPECT_EXIT(zemio_fh_read(fh.get(), buffer, 4, 0), ::testing::KilledBySignal(SIGABRT),
              regex_literal("Programmer error: can't provide offset >= 0 when reading a stream.\n"));
}

// A listener on 127.0.0.1 with a port the system picked.
struct Listener {
  unique_fd fd;
  int port = 0;
  Listener() {
    fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays 0, which asks bind for any free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The order matters: getsockname runs last and overwrites `a` with the address actually bound,
    // from which the port is then taken.
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 1) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port = ntohs(a.sin_port);
  }
};

TEST_F(FileHandle, SocketOutputConnectsToTheLocalListener) {
  Listener listener;
  ErrorSlot error;
  // The prefix is matched without regard to letter case.
  const std::string path = "SOCKET:" + std::to_string(listener.port);
  // The system completes the connection through the listen queue, so this returns before accept is
  // called and one thread can play both sides.
  zemio_fh_ptr fh =
      zemio_fh_open(path, O_WRONLY | O_CREAT | O_EXCL, fh_open_options{true, true}, error);
  ASSERT_TRUE(fh);
  EXPECT_TRUE(fh->is_socket);
  EXPECT_FALSE(fh->seekable);
  EXPECT_TRUE(fh->buffered);
  EXPECT_EQ(fh->name, path);
  unique_fd peer(::accept(listener.fd.get(), nullptr, nullptr));
  ASSERT_TRUE(peer);
  ASSERT_EQ(zemio_fh_write(fh.get(), "succ", 4, -1), 0);
  ASSERT_EQ(zemio_fh_write(fh.get(), "ess", 3, -1), 0);
  ASSERT_EQ(zemio_fh_flush(fh.get()), 0);
  char buffer[8];
  // TCP does not keep write boundaries, so MSG_WAITALL waits until all 7 bytes are there.
  ASSERT_EQ(::recv(peer.get(), buffer, 7, MSG_WAITALL), 7);
  EXPECT_EQ(std::string(buffer, 7), "success");
}

TEST_F(FileHandle, UnusableSocketsAreRefused) {
  // A port nobody listens on: bind one, note it, let it go.
  int free_port;
  {
    // The listener closes at the end of this block, so a later connection to its port is refused.
    Listener l;
    free_port = l.port;
  }
  struct Case {
    std::string path;
    int flags;
    int interactive;
    std::string message;
  };
  // The message shows the number read from the leading digits and then the whole path:
  // "socket:5000x" yields 5000 but is refused for the text after it, and an empty port reads as 0.
  // Numbers must lie within 1 to 65535. "Socket:" is recognised too and refused only for the
  // missing interactive option.
  const std::vector<Case> cases = {
      {"socket:0", O_WRONLY, 1, "Invalid port 0 socket:0."},
      {"socket:70000", O_WRONLY, 1, "Invalid port 70000 socket:70000."},
      {"socket:-5", O_WRONLY, 1, "Invalid port -5 socket:-5."},
      {"socket:", O_WRONLY, 1, "Invalid port 0 socket:."},
      {"socket:5000x", O_WRONLY, 1, "Invalid port 5000 socket:5000x."},
      {"socket:5000", O_RDONLY, 1, "socket: is only valid for output_file"},
      {"Socket:5000", O_WRONLY, 0, "socket: is only valid in interactive mode"},
      {"socket:" + std::to_string(free_port), O_WRONLY, 1,
       "connecting to localhost:" + std::to_string(free_port) + " failed: Connection refused"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    ErrorSlot error;
    const zemio_fh_ptr fh =
        zemio_fh_open(c.path, c.flags, fh_open_options{true, c.interactive != 0}, error);
    EXPECT_FALSE(fh);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ZEMIO_ERROR_SYSTEM);
    EXPECT_EQ(error->message, c.message);
  }
}

TEST_F(FileHandle, UniqueNamesTakeASuffixThatNeverGoesBack) {
  // The suffix counter is the caller's: names of one owner go on from the
  // last suffix it used.
  const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  write_file(a, "");
  write_file(a + ".1", "");
  int counter = 0;
  ErrorSlot error;

  ::testing::internal::CaptureStderr();
  // "a" and "a.1" are taken, so "a.2" is created and the counter is left at 2.
  unique_fd first(zemio_open_unique(a, counter, error));
  EXPECT_TRUE(first);
  EXPECT_EQ(captured(), "zemio Warning: Creating unique file " + a +
                            ".2, and using .2 as a suffix for subsequent files.\n");
  EXPECT_TRUE(std::filesystem::exists(a + ".2"));

  // The next base name starts at the suffix already reached.
  ::testing::internal::CaptureStderr();
  // "b" is free, but the counter stands at 2, so "b.2" is tried first. Files of one owner thus
  // share a suffix, and no new warning is due.
  unique_fd second(zemio_open_unique(b, counter, error));
  EXPECT_TRUE(second);
  EXPECT_EQ(captured(), "");
  EXPECT_TRUE(std::filesystem::exists(b + ".2"));
  EXPECT_FALSE(std::filesystem::exists(b));

  // Opened read-write: the problem-trace writer appends and positions.
  EXPECT_EQ(::write(second.get(), "x", 1), 1);
  EXPECT_EQ(::pread(second.get(), std::array<char, 1>{}.data(), 1, 0), 1);

  // Another owner has a counter of its own and starts from the plain name.
  int other_counter = 0;
  unique_fd third(zemio_open_unique(b, other_counter, error));
  EXPECT_TRUE(third);
  EXPECT_TRUE(std::filesystem::exists(b));
  EXPECT_FALSE(error);

  // Failures come back as errors, and leave nothing open.
  for (int i = 2; i < 100; ++i) write_file(c + "." + std::to_string(i), "");
  struct Case {
    std::string path;
    int counter;
    std::string message;
  };
  const Case cases[] = {
      {c, 2, "Failed 100 attempts to create a unique filename based on " + c},
      {dir.file("no/dir/d"), 0,
       "error creating file '" + dir.file("no/dir/d") + "': No such file or directory"},
      {"-", 0, "programmer error: stdio not supported in this context."},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.path);
    ErrorSlot failed;
    // The call takes the counter by reference and may advance it, so it gets a copy of the
    // constant case's value.
    int from = k.counter;
    EXPECT_EQ(zemio_open_unique(k.path, from, failed), -1);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message, k.message);
  }
}

}  // namespace
}  // namespace zemio
