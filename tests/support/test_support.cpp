/*
 * Runs built programs as child processes for tests, collecting their exit status and both output
 * streams, and gives tests scratch folders and whole-file reads and writes. run_program does the
 * process work; run_zemio and synth go through it, synth with a path from tool_path. A constant
 * initialised at start-up sets up the core, so tests linked with this code can also call it
 * directly.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "base/runtime.h"
#include "brick/builtin_modules.h"

namespace zemio::testing {

namespace fs = std::filesystem;

namespace {

// Every test program runs as an embedding host would start the core: the
// message prefix the program uses and the built-in trace modules.
const bool core_started = [] {
  zemio_init("zemio");
  register_builtin_modules();
  return true;
}();

}  // namespace

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &input, const std::string &stdin_path) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (!stdin_path.empty()) {
      int fd = open(stdin_path.c_str(), O_RDONLY);
      dup2(fd, 0);
    } else {
      dup2(in_pipe[0], 0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Ignored signals stay ignored across execv, and an earlier run in this process may have left
    // SIGPIPE ignored, so the child restores the default.
    signal(SIGPIPE, SIG_DFL);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and buffered output copied from
    // the parent.
    _exit(127);
  }
  close(in_pipe[0]);
  // The parent must drop its own write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  signal(SIGPIPE, SIG_IGN);
  // A blocking write of a large input would wait until the program has
  // read all of it, while the program may itself wait for us to read what
  // it prints: never block on the input.
  fcntl(in_pipe[1], F_SETFL, fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);

  RunResult result;
  size_t written = 0;
  bool in_open = true;
  // With nothing to feed, the write end closes at once: a program reading an empty pipe gets end
  // of file instead of waiting.
  if (!stdin_path.empty() || input.empty()) {
    close(in_pipe[1]);
    in_open = false;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_open) fds.push_back({in_pipe[1], POLLOUT, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (const pollfd &p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_pipe[1]) {
        ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // Any other error, such as EPIPE once the program has closed its input, drops the rest of
        // the input without failing the run.
        if (n < 0 || written == input.size()) {
          close(in_pipe[1]);
          in_open = false;
        }
        continue;
      }
      ssize_t n = read(p.fd, buf, sizeof buf);
      // End of file or a read error retires this stream; the loop ends when both are retired.
      if (n <= 0) {
        close(p.fd);
        (p.fd == out_pipe[0] ? out_open : err_open) = false;
      } else {
        (p.fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (in_open) close(in_pipe[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signalled = true;
    // A program killed by signal 11 reports 139.
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

RunResult run_zemio(const std::vector<std::string> &args, const std::string &input) {
  return run_program(ZEMIO_BINARY, args, input);
}

std::string tool_path(const std::string &name) { return std::string(ZEMIO_BUILD_DIR) + "/" + name; }

std::string real_data(const std::string &name) {
  fs::path p = fs::path(ZEMIO_SOURCE_DIR) / ".." / "shared" / "data" / name;
  return fs::exists(p) ? p.string() : std::string();
}

ScratchDir::ScratchDir() {
  static std::mt19937_64 rng{std::random_device{}()};
  fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path candidate = base / ("zemio-test-" + std::to_string(rng()));
    // A false result means the name is taken, so another number is tried.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string synth(const std::vector<std::string> &args) {
  const RunResult r = run_program(tool_path("zemio_synth"), args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace zemio::testing
