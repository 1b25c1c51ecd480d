// How the program ends a failed run: the error line, then status 1, or an
// abort when the verbose option is on.
#include <gtest/gtest.h>

#include <csignal>

#include "base/runtime.h"
#include "cli/config.h"
#include "cli/exit.h"

namespace zemio {
namespace {

TEST(ExitDeathTest, FatalExitsWithOneOrAbortsWhenVerbose) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zemio_init("zemio");
  config_clear();
  EXPECT_EXIT(fatal("no volume at %s\n", "/x"), ::testing::ExitedWithCode(1),
              "zemio Error: no volume at /x\n");
  EXPECT_EXIT(fail_with(Error{ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM, "write failed: EIO"}),
              ::testing::ExitedWithCode(1), "zemio Error: write failed: EIO\n");
  EXPECT_EXIT(
      {
        config.verbose = 1;
        fatal("no volume\n");
      },
      ::testing::KilledBySignal(SIGABRT), "zemio Error: no volume\n");
}

TEST(ConfigDefaults, AreTheDocumentedOnes) {
  config_clear();
  EXPECT_EQ(config.tile_cache, 2048);
  EXPECT_EQ(config.file_size, 4095);
  EXPECT_EQ(config.dct_snr_target, 60);
  EXPECT_EQ(config.checksums, CHECKSUMS_CHECK);
  EXPECT_EQ(config.invalid, INVALID_DEFAULT);
}

}  // namespace
}  // namespace zemio
