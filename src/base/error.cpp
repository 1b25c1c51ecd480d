/*
 * Formats printf-style text into strings and fills error slots with it. The variadic setters
 * differ only in the domain and code they supply; all end in one function that leaves a filled
 * slot untouched, without formatting the new message.
 */
#include "base/error.h"

#include <cstdio>
#include <vector>

namespace zemio {

std::string format_v(const char *fmt, va_list ap) {
  va_list copy;
  // The first pass uses up the list it is given, so it gets a copy and the original stays fresh
  // for a second pass.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the terminator: 255 characters fit the small buffer, 256 do not.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // The extra byte holds the terminator and is trimmed off afterwards.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = format_v(fmt, ap);
  va_end(ap);
  return s;
}

void set_error_v(ErrorSlot &slot, const char *domain, int code, const char *fmt, va_list ap) {
  if (slot) return;  // keep the first failure
  slot = Error{domain, code, format_v(fmt, ap)};
}

void set_error(ErrorSlot &slot, const char *domain, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(slot, domain, code, fmt, ap);
  va_end(ap);
}

void set_system_error(ErrorSlot &slot, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(slot, ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_SYSTEM, fmt, ap);
  va_end(ap);
}

void set_data_error(ErrorSlot &slot, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(slot, ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_INCONSISTENT, fmt, ap);
  va_end(ap);
}

void set_survey_rule_error(ErrorSlot &slot, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(slot, SURVEY_PARSER_DOMAIN, SURVEY_ERROR_RULE, fmt, ap);
  va_end(ap);
}

}  // namespace zemio
