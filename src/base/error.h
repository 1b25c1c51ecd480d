// The error record that recoverable failures travel in.
//
// Calling convention, used across the whole code base: a function that can
// fail returns an int (0 success, -1 failure) or an empty pointer, and fills
// the caller's `ErrorSlot` with what went wrong.  The caller that gives up
// prints "<prefix> Error: <message>".  The first error set in a slot is kept;
// later ones are dropped, so a long loop can check once at the end.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>

namespace zemio {

// Error domains.
inline constexpr const char *ZEMIO_ERROR_DOMAIN = "Domain: zemio";
inline constexpr const char *SURVEY_PARSER_DOMAIN = "Domain: Survey Parser";

// Codes of the zemio domain.
inline constexpr int ZEMIO_ERROR_SYSTEM = 1040;        // an OS call failed, or a named thing is missing
inline constexpr int ZEMIO_ERROR_INCONSISTENT = 1041;  // inconsistent data or internal state

// Codes of the survey parser domain.
inline constexpr int SURVEY_ERROR_QUERY = 1095;       // query text wrong or not valid for the volume
inline constexpr int SURVEY_ERROR_INTERNAL = 1111;    // internal parse failure
inline constexpr int SURVEY_ERROR_RULE = 1014;        // survey rule broken
inline constexpr int SURVEY_ERROR_OPEN = 1036;        // survey file cannot be opened
inline constexpr int SURVEY_ERROR_PROGRAMMER = 1041;  // programmer error

struct Error {
  std::string domain;
  int code = 0;
  std::string message;
  // errno of the system call that failed, when one did; 0 otherwise (a read
  // that met the end of the data, a rule that was broken).  Lets a caller
  // word the failure its own way without reading errno itself.
  int system_errno = 0;

  bool is(const char *d, int c) const { return domain == d && code == c; }
};

using ErrorSlot = std::optional<Error>;

// Fills `slot` unless it already holds an error.  printf-style message.
void set_error(ErrorSlot &slot, const char *domain, int code, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void set_error_v(ErrorSlot &slot, const char *domain, int code, const char *fmt, va_list ap);

// Shorthands for the zemio domain.
void set_system_error(ErrorSlot &slot, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_data_error(ErrorSlot &slot, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Shorthand for the survey domain's broken-rule code.
void set_survey_rule_error(ErrorSlot &slot, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// printf into a std::string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format_v(const char *fmt, va_list ap);

}  // namespace zemio
