// The trace-module registry and the checked dispatch functions.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "../base/io_test_helpers.h"
#include "base/runtime.h"
#include "modules/module.h"

namespace zemio {
namespace {

using testing::regex_literal;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    zemio_init("zemio");
    saved_prefix_ = config.prefix;
    config.verbose = 0;
  }
  void TearDown() override {
    config.prefix = saved_prefix_;
    config.mode = 0;
    config.line.reset();
    config.write_time = config.write_depth = 0;
    config.file_size = 4095;
    config.tile_size = {0, 0};
    config.bin_count = 0;
  }
  std::optional<std::string> saved_prefix_;
};

TEST_F(Registry, BuiltInModulesAreRegisteredWithTheirOperations) {
  const trace_module *su = io_module_lookup("su");
  ASSERT_NE(su, nullptr);
  EXPECT_STREQ(su->name, "su");
  EXPECT_EQ(su->brick, 0);
  EXPECT_NE(su->next_trace, nullptr);
  EXPECT_NE(su->write_trace, nullptr);
  EXPECT_EQ(su->read_trace, nullptr);
  const trace_module *bricks = io_module_lookup("su-bricks");
  ASSERT_NE(bricks, nullptr);
  EXPECT_EQ(bricks->brick, 1);
  EXPECT_EQ(io_module_lookup("SU"), nullptr);  // names are compared exactly
}

TEST_F(Registry, NewInstancesCopyTheConfiguration) {
  struct Case {
    int write_time, write_depth, vertical_dimension;
  };
  for (const Case &c : std::vector<Case>{{0, 0, 0}, {1, 0, 1}, {0, 1, 2}, {1, 1, 1}}) {
    config.mode = 5;
    config.line = "LINE-7";
    config.file_size = 100;
    config.tile_size = {4, 6};
    config.bin_count = 3;
    config.write_time = c.write_time;
    config.write_depth = c.write_depth;
    {
      module_ptr m = io_module_get("su");
      EXPECT_EQ(m->magic, MODULE_MAGIC);
      EXPECT_EQ(m->functions, io_module_lookup("su"));
      EXPECT_EQ(m->mode, 5);
      EXPECT_EQ(m->line_name, std::optional<std::string>("LINE-7"));
      EXPECT_EQ(m->file_size, 100);
      EXPECT_EQ(m->tile_size, (std::array<int, 2>{4, 6}));
      EXPECT_EQ(m->bin_count, 3);
      EXPECT_EQ(m->vertical_dimension, c.vertical_dimension);
      EXPECT_EQ(m->field_context, nullptr);
      m->line_name = "changed";  // a private copy
    }
    EXPECT_EQ(config.line, std::optional<std::string>("LINE-7"));
  }
}

TEST_F(Registry, OptionalOperationsDefaultQuietly) {
  module_ptr m = io_module_get("su");
  EXPECT_EQ(zemio_module_set_vol_header(m.get(), nullptr), 0);
  EXPECT_EQ(zemio_module_get_vol_header(m.get()), nullptr);
  EXPECT_EQ(zemio_module_check_query(m.get(), nullptr), 0);
}

TEST_F(Registry, FormatListsWithAndWithoutPrefix) {
  // The volume module becomes an output format once it can write traces.
  const bool bricks_out = io_module_lookup("su-bricks")->write_trace != nullptr;
  ::testing::internal::CaptureStderr();
  io_module_list();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("zemio:     Input file formats:\n"
                        "zemio:     su\n"
                        "zemio: \n    Output file formats:\n"
                        "zemio:     su\n") +
                (bricks_out ? "zemio:     su-bricks\n" : ""));
  config.prefix.reset();
  ::testing::internal::CaptureStderr();
  io_module_list();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("    Input file formats:\n"
                        "    su\n"
                        "\n    Output file formats:\n"
                        "    su\n") +
                (bricks_out ? "    su-bricks\n" : ""));
}

using RegistryDeathTest = Registry;

TEST_F(RegistryDeathTest, UnknownFormatListsTheKnownOnesAndAborts) {
  // Letter case matters: "SU" is not "su".
  const bool bricks_out = io_module_lookup("su-bricks")->write_trace != nullptr;
  const std::string inputs = "zemio:     su\n";
  const std::string outputs =
      std::string("zemio:     su\n") + (bricks_out ? "zemio:     su-bricks\n" : "");
  EXPECT_EXIT(io_module_get("SU"), ::testing::KilledBySignal(SIGABRT),
              regex_literal("zemio: unknown file format 'SU'zemio:     Input file formats:\n" +
                            inputs + "zemio: \n    Output file formats:\n" + outputs));
  // Verbose or not, the same abort.
  EXPECT_EXIT(
      {
        config.verbose = 1;
        io_module_get("segy");
      },
      ::testing::KilledBySignal(SIGABRT), regex_literal("zemio: unknown file format 'segy'"));
}

TEST_F(RegistryDeathTest, RegisteringANameTwiceAborts) {
  static trace_module copy;
  copy.name = "su";
  EXPECT_EXIT(io_module_register("su", &copy), ::testing::KilledBySignal(SIGABRT),
              regex_literal("Programmer error: I/O module named 'su' already registered; did you "
                            "copy a module but forget to give it a new name?\n"));
}

TEST_F(RegistryDeathTest, DispatchChecksInstanceThenOperationThenFieldContext) {
  module_ptr su = io_module_get("su");
  trace_record *trace = zemio_alloc_trace().release();  // the child exits before freeing
  ErrorSlot error;
  struct Case {
    const char *name;
    void (*call)(module_instance *, trace_record *, ErrorSlot &);
    bool null_instance;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"open on nothing",
       [](module_instance *, trace_record *, ErrorSlot &e) {
         zemio_module_open(nullptr, "x", O_RDONLY, e);
       },
       true, "zemio Error: programmer error: module is NULL\n"},
      {"read_trace on su, context unset",
       [](module_instance *m, trace_record *t, ErrorSlot &) {
         zemio_module_read_trace(m, t, nullptr);
       },
       false, "zemio Error: programmer error: no read_trace method for module su\n"},
      {"next_trace without context",
       [](module_instance *m, trace_record *t, ErrorSlot &) { zemio_module_next_trace(m, t); },
       false, "zemio Error: programmer error: module->field_context is NULL\n"},
      {"write_trace without context",
       [](module_instance *m, trace_record *t, ErrorSlot &) { zemio_module_write_trace(m, t); },
       false, "zemio Error: programmer error: module->field_context is NULL\n"},
      {"open without context",
       [](module_instance *m, trace_record *, ErrorSlot &e) {
         zemio_module_open(m, "-", O_RDONLY, e);
       },
       false, "zemio Error: programmer error: module->field_context is NULL\n"},
      {"close without context",
       [](module_instance *m, trace_record *, ErrorSlot &e) { zemio_module_close(m, e); }, false,
       "zemio Error: programmer error: module->field_context is NULL\n"},
      {"get_fh without context",
       [](module_instance *m, trace_record *, ErrorSlot &) { zemio_module_get_fh(m); }, false,
       "zemio Error: programmer error: module->field_context is NULL\n"},
  };
  for (const auto &c : cases) {
    module_instance *target = c.null_instance ? nullptr : su.get();
    EXPECT_EXIT(c.call(target, trace, error), ::testing::ExitedWithCode(1),
                regex_literal(c.message))
        << c.name;
  }
  // A header to hand over, and no operation to take it.
  EXPECT_EXIT(zemio_module_set_vol_header(su.get(), reinterpret_cast<const idx_hdr *>(trace)),
              ::testing::ExitedWithCode(1),
              regex_literal("zemio Error: Programmer error: set_vol_header is NULL\n"));
  delete trace;
}

}  // namespace
}  // namespace zemio
