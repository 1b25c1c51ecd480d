// Runtime services: start-up, message conventions, debug lines, the SIGHUP
// request and the NaN sample buffer.
//
// The message prefix and the verbose switch are process-wide: they are the
// host's choice of how messages look, made once.  Nothing else here is
// state of a run.
//
// Message forms (all to standard error):
//   errors    "<prefix> Error: <text>"     print_error
//   warnings  "<prefix> Warning: <text>"   print_warning
//   notices   "<prefix>: <text>"           print_notice
// Without a prefix the same text is printed from "Error:", "Warning:" or from
// the text itself.  Texts carry their own trailing newline, as given.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace zemio {

inline constexpr int MAX_TRACE_SAMPLES = 32768;
inline constexpr uint32_t NAN_WORD = 0x7FC00000u;

// 32768 quiet NaNs (bit pattern 0x7FC00000); the sample source of padded
// traces.  Constant data, there from the start: no start-up work fills it.
extern const float (&nan_buffer)[MAX_TRACE_SAMPLES];

// Initialises the runtime once per process: the message prefix (none when
// `prefix` is null) and the SIGHUP handler.  Later calls do nothing.
void zemio_init(const char *prefix);
bool zemio_initialized();

// The message prefix: "zemio" in the program; without one messages are
// printed from "Error:", "Warning:" or the text itself.
void set_message_prefix(std::optional<std::string> prefix);
const std::optional<std::string> &message_prefix();

// Debug lines and aborts instead of exits (the program's `verbose` option).
void set_verbose(bool on);
namespace detail {
extern bool verbose_on;
}
inline bool verbose() { return detail::verbose_on; }

// Message printing, printf-style.
void print_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A line exactly as formatted, with no prefix.
void print_plain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A program that keeps a status line on a terminal (a progress line) names
// the function that takes it away; every message calls it first, so that
// no message is printed into the middle of the line.  Null: none.
void set_status_line_eraser(void (*erase)());

// Conditions only a programming error can cause: prints the text as is and
// aborts, verbose or not.
[[noreturn]] void programmer_abort(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Debug lines: "(file:line:function()) text", only when verbose is set.
void debug_line(const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define ZEMIO_DEBUG(...)                                                        \
  do {                                                                          \
    if (::zemio::verbose()) ::zemio::debug_line(__FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)

// SIGHUP asks the writer to push its cached tiles to disk.  The handler only
// raises this flag; the write loop takes it at a point between traces where
// no tile is half-updated.
extern std::atomic<bool> sighup_requested;
// True, once, when SIGHUP arrived since the last call.  Called once per
// trace: a plain load keeps the cache line shared in the common case.
inline bool take_sighup_request() {
  if (!sighup_requested.load(std::memory_order_relaxed)) return false;
  return sighup_requested.exchange(false);
}

// SIGINT and SIGTERM, once a program asks for it, stop a write or an
// update at the next point between traces instead of killing it: the
// handler records the signal (and puts the default action back, so a
// second one ends the process at once), and a read that waits on a pipe
// returns at once.  0 until such a signal arrived.
extern std::atomic<int> stop_signal;
inline int stop_requested() { return stop_signal.load(std::memory_order_relaxed); }
// Installs the handlers.  The command line does, for write and update; a
// program that embeds the core keeps its own.
void catch_stop_signals();
// Blocks the signals a run handles itself in the calling thread, so that
// they go to the thread that reads the input; for helper threads.
void block_run_signals();

}  // namespace zemio
