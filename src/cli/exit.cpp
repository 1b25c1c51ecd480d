/*
 * Ends a failed run: the message is printed first, then fatal_exit flushes both streams itself,
 * because abort, unlike exit, need not write out buffered text.
 */
#include "cli/exit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/runtime.h"
#include "cli/config.h"

namespace zemio {

void fatal_exit() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (config.verbose) std::abort();
  std::exit(1);
}

void fatal(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = format_v(fmt, ap);
  va_end(ap);
  print_error("%s", text.c_str());
  fatal_exit();
}

void fail_with(const ErrorSlot &error) {
  print_error("%s\n", error ? error->message.c_str() : "unknown error");
  fatal_exit();
}

}  // namespace zemio
