// libFuzzer target: survey files.  Each input is written to an in-memory
// file and read back through the survey parser, whose result is dumped to
// exercise everything it built.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "survey/survey.h"
#include "survey/survey_parser.h"

namespace {

// One memory-backed file for the whole run, rewritten for every input.
int input_fd() {
  static const int fd = [] {
    const int created = memfd_create("survey", 0);
    if (created < 0) std::abort();
    return created;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace zemio;
  const int fd = input_fd();
  if (ftruncate(fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
    if (n <= 0) std::abort();
    done += size_t(n);
  }

  ErrorSlot error;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const std::unique_ptr<survey> s = parse_survey_file(path, error);
  if (s && error) __builtin_trap();    // a survey and an error at once
  if (!s && !error) __builtin_trap();  // a failure nobody can explain
  if (s) (void)survey_dump(*s, 0);
  return 0;
}
