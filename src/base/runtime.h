// Runtime services: start-up, message conventions, fatal errors, debug lines,
// the SIGHUP request and the NaN sample buffer.
//
// Message forms (all to standard error):
//   errors    "<prefix> Error: <text>"     print_error / fatal
//   warnings  "<prefix> Warning: <text>"   print_warning
//   notices   "<prefix>: <text>"           print_notice
// Without a prefix the same text is printed from "Error:", "Warning:" or from
// the text itself.  Texts carry their own trailing newline, as given.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/config.h"

namespace zemio {

inline constexpr int MAX_TRACE_SAMPLES = 32768;
inline constexpr uint32_t NAN_WORD = 0x7FC00000u;

// 32768 quiet NaNs (bit pattern 0x7FC00000); the sample source of padded
// traces.  Filled by zemio_init, read-only afterwards.
extern float nan_buffer[MAX_TRACE_SAMPLES];

// Initialises the runtime once per process; later calls do nothing.
void zemio_init(const char *prefix);
bool zemio_initialized();

// Message printing, printf-style.
void print_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A line exactly as formatted, with no prefix.
void print_plain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Prints an error line, then aborts when verbose is set, else exits with 1.
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the run the way fatal does, after a message was printed some other way.
[[noreturn]] void fatal_exit();
// Conditions only a programming error can cause: prints the text as is and
// aborts, verbose or not.
[[noreturn]] void programmer_abort(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Debug lines: "(file:line:function()) text", only when verbose is set.
void debug_line(const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define ZEMIO_DEBUG(...)                                                        \
  do {                                                                          \
    if (::zemio::config.verbose) ::zemio::debug_line(__FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)

// SIGHUP asks the writer to push its cached tiles to disk.  The handler only
// raises this flag; the write loop takes it at a point between traces where
// no tile is half-updated (sighup_flush_if_requested).
extern std::atomic<bool> sighup_requested;
// Called by the write loop between traces: when SIGHUP arrived, empties the
// tile cache of every brick module of the run and clears the request.
void sighup_flush_if_requested();
// Set by the brick engine: how a brick-volume module empties its cache.
using cache_flush_fn = void (*)(module_instance *);
void set_brick_cache_flusher(cache_flush_fn fn);

}  // namespace zemio
