// The trace-module registry and the checked dispatch functions.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "../base/io_test_helpers.h"
#include "base/runtime.h"
#include "brick/builtin_modules.h"
#include "modules/module.h"

namespace zemio {
namespace {

using testing::regex_literal;

// The message prefix is global to the process, so each test puts back the one it found. TearDown
// runs even when an ASSERT leaves a test early, which keeps a changed prefix from reaching the
// tests that follow.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { saved_prefix_ = message_prefix(); }
  void TearDown() override { set_message_prefix(saved_prefix_); }
  // An empty value means no prefix at all, and it is restored as such.
  std::optional<std::string> saved_prefix_;
};

TEST_F(Registry, BuiltInModulesAreRegisteredOnceWithTheirOperations) {
  // A second registration of "su" would abort the process here.
  register_builtin_modules();
  const trace_module *su = io_module_lookup("su");
  ASSERT_NE(su, nullptr);
  EXPECT_STREQ(su->name, "su");
  EXPECT_FALSE(su->brick);
  // An operation a module does not offer is a null pointer in its table, so these checks state
  // what each format can do.
  EXPECT_NE(su->next_trace, nullptr);
  EXPECT_NE(su->write_trace, nullptr);
  EXPECT_NE(su->flush, nullptr);  // sends buffered traces on their way
  const trace_module *bricks = io_module_lookup("su-bricks");
  ASSERT_NE(bricks, nullptr);
  EXPECT_TRUE(bricks->brick);
  EXPECT_NE(bricks->flush, nullptr);
  EXPECT_NE(bricks->unpack_trace, nullptr);
  EXPECT_EQ(io_module_lookup("SU"), nullptr);  // names are compared exactly
  const trace_module *segy = io_module_lookup("segy");
  ASSERT_NE(segy, nullptr);
  EXPECT_FALSE(segy->brick);
  EXPECT_NE(segy->next_trace, nullptr);
  EXPECT_NE(segy->write_trace, nullptr);
}

TEST_F(Registry, NewInstancesAreFreshAndUnknownNamesGiveNone) {
  module_ptr m = io_module_get("su");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->magic, MODULE_MAGIC);
  // The instance points at the registered table itself, not at a copy; what is its own is the
  // state around it. The field context starts out null, and the caller has to set it before
  // opening, reading, writing or closing.
  EXPECT_EQ(m->functions, io_module_lookup("su"));
  EXPECT_EQ(m->field_context, nullptr);
  // An unknown name gives an empty pointer and does not abort, so the caller has to test the
  // result.
  EXPECT_FALSE(io_module_get("SU"));
  EXPECT_FALSE(io_module_get("SEGY"));
}

TEST_F(Registry, OptionalOperationsDefaultQuietly) {
  module_ptr m = io_module_get("su");
  // A null header is accepted although "su" has no operation to take one. With a real header the
  // same call aborts, as the dispatch test at the end shows.
  EXPECT_EQ(zemio_module_set_vol_header(m.get(), nullptr), 0);
  EXPECT_EQ(zemio_module_get_vol_header(m.get()), nullptr);
  ErrorSlot error;
  // The instance has never been opened and has no field context, yet flushing it succeeds without
  // an error.
  EXPECT_EQ(zemio_module_flush(m.get(), error), 0);
  EXPECT_FALSE(error);
}

TEST_F(Registry, FormatListsWithAndWithoutPrefix) {
  // The volume module becomes an output format once it can write traces.
  const bool bricks_out = io_module_lookup("su-bricks")->write_trace != nullptr;
  ::testing::internal::CaptureStderr();
  // All of stderr is compared, so the order of the names counts and one more registered module
  // would change the result. The heading for outputs begins with a newline of its own, which
  // leaves the prefix alone on the line before it.
  io_module_list();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("zemio:     Input file formats:\n"
                        "zemio:     su\n"
                        "zemio:     segy\n"
                        "zemio: \n    Output file formats:\n"
                        "zemio:     su\n") +
                (bricks_out ? "zemio:     su-bricks\n" : "") + "zemio:     segy\n");
  // Without a prefix the "zemio: " in front goes away and the indentation stays. TearDown puts the
  // prefix back.
  set_message_prefix(std::nullopt);
  ::testing::internal::CaptureStderr();
  io_module_list();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("    Input file formats:\n"
                        "    su\n"
                        "    segy\n"
                        "\n    Output file formats:\n"
                        "    su\n") +
                (bricks_out ? "    su-bricks\n" : "") + "    segy\n");
}

using RegistryDeathTest = Registry;

// EXPECT_EXIT runs its statement in a child process, so the abort and any change to the registry
// stay there. GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST_F(RegistryDeathTest, RegisteringANameTwiceAborts) {
  static trace_module copy;
  // Nothing but the name is filled in, so the name alone is enough to cause the clash.
  copy.name = "su";
  EXPECT_EXIT(io_module_register("su", &copy), ::testing::KilledBySignal(SIGABRT),
              regex_literal("Programmer error: I/O module named 'su' already registered; did you "
                            "copy a module but forget to give it a new name?\n"));
}

TEST_F(RegistryDeathTest, DispatchChecksInstanceThenOperationThenFieldContext) {
  // A fresh instance has no field context, and "su" does have the operations called below. The
  // checks on instance and operation therefore pass, and the one on the context is what stops the
  // call.
  module_ptr su = io_module_get("su");
  trace_record *trace = zemio_alloc_trace().release();  // the child exits before freeing
  ErrorSlot error;
  struct Case {
    const char *name;
    // A plain function pointer: the lambdas capture nothing and get all they need as arguments,
    // which lets cases with different calls share one table.
    void (*call)(module_instance *, trace_record *, ErrorSlot &);
    bool null_instance;
    const char *message;
  };
  // The paths "x" and "-" are never opened, because the checks abort before the module's own code
  // is reached.
  const std::vector<Case> cases = {
      {"open on nothing",
       [](module_instance *, trace_record *, ErrorSlot &e) {
         zemio_module_open(nullptr, "x", O_RDONLY, e);
       },
       true, "programmer error: module is NULL\n"},
      {"next_trace without context",
       [](module_instance *m, trace_record *t, ErrorSlot &e) {
         zemio_module_next_trace(m, t, e);
       },
       false, "programmer error: module->field_context is NULL\n"},
      {"write_trace without context",
       [](module_instance *m, trace_record *t, ErrorSlot &e) {
         zemio_module_write_trace(m, t, e);
       },
       false, "programmer error: module->field_context is NULL\n"},
      {"open without context",
       [](module_instance *m, trace_record *, ErrorSlot &e) {
         zemio_module_open(m, "-", O_RDONLY, e);
       },
       false, "programmer error: module->field_context is NULL\n"},
      {"close without context",
       [](module_instance *m, trace_record *, ErrorSlot &e) { zemio_module_close(m, e); }, false,
       "programmer error: module->field_context is NULL\n"},
      {"get_fh without context",
       [](module_instance *m, trace_record *, ErrorSlot &) { zemio_module_get_fh(m); }, false,
       "programmer error: module->field_context is NULL\n"},
  };
  // Misuse is a mistake in the calling code, not in any input: it aborts.
  for (const auto &c : cases) {
    module_instance *target = c.null_instance ? nullptr : su.get();
    // Each call dies in its own child process, so the loop carries on and no case affects the
    // next.
    EXPECT_EXIT(c.call(target, trace, error), ::testing::KilledBySignal(SIGABRT),
                regex_literal(c.message))
        << c.name;
  }
  // A header to hand over, and no operation to take it.
  EXPECT_EXIT(zemio_module_set_vol_header(su.get(), reinterpret_cast<const idx_hdr *>(trace)),
              ::testing::KilledBySignal(SIGABRT),
              regex_literal("Programmer error: set_vol_header is NULL\n"));
  // The parent process outlives all the aborts and still owns the trace it released above. The
  // last check also passed it as a header, where any pointer that is not null would do.
  delete trace;
}

}  // namespace
}  // namespace zemio
