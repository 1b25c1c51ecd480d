// Helpers shared by the test executables: running the built program with
// given standard input and capturing what it prints, and scratch folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zemio::testing {

struct RunResult {
  int status = -1;        // exit status; 128 + signal number when killed
  bool signalled = false;
  std::string out;        // standard output
  std::string err;        // standard error
};

// Runs `program` with `args` (argv[1..]), feeding `input` on standard input.
// Standard input is a pipe unless `stdin_path` names a file to read from.
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &input = "", const std::string &stdin_path = "");

// Runs the built zemio.
RunResult run_zemio(const std::vector<std::string> &args, const std::string &input = "");

// Path of a tool built beside zemio (for example "zemio_synth").
std::string tool_path(const std::string &name);

// The SU traces zemio_synth makes for `args`; a failed run fails the test.
std::string synth(const std::vector<std::string> &args);

// Path of a file of the shared real-data folder, or "" when it is absent.
std::string real_data(const std::string &name);

// A fresh, empty folder removed when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::string file(const std::string &name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

}  // namespace zemio::testing
