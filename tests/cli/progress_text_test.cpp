// The figures of the progress line, as a user reads them.
#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"

namespace zemio {
namespace {

TEST(ProgressText, FiguresOfARun) {
  struct Case {
    uint64_t traces;
    uint64_t bytes;
    double seconds;
    std::optional<uint64_t> total;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, 0, 0.0, std::nullopt, "zemio: 0 traces, 0.0 MB"},
      {1, 4240, 0.5, std::nullopt, "zemio: 1 trace, 0.0 MB, 0.0 MB/s"},
      // A read: no whole to measure against.
      {1234567, 5234000000, 20.0, std::nullopt, "zemio: 1,234,567 traces, 5234.0 MB, 261.7 MB/s"},
      {41230, 174600000, 1.0, 340000000, "zemio: 41,230 traces, 174.6 MB, 174.6 MB/s, 51%, 1 s left"},
      {1000, 100000000, 10.0, 1000000000, "zemio: 1,000 traces, 100.0 MB, 10.0 MB/s, 10%, 1 min 30 s left"},
      {1000, 100000000, 10.0, 100000000000, "zemio: 1,000 traces, 100.0 MB, 10.0 MB/s, 0%, 2 h 46 min left"},
      // An input that grew while it was read: never beyond the end.
      {9, 2000, 1.0, 1000, "zemio: 9 traces, 0.0 MB, 0.0 MB/s, 100%, 0 s left"},
  };
  const std::optional<std::string> saved = message_prefix();
  set_message_prefix("zemio");
  for (const Case &c : cases)
    EXPECT_EQ(progress_text(c.traces, c.bytes, c.seconds, c.total), c.text) << c.text;
  set_message_prefix(saved);
}

}  // namespace
}  // namespace zemio
