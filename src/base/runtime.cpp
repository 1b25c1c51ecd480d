/*
 * Prints messages to standard error and turns signals into flags that the running code polls. Each
 * printer formats its complete text first and hands it over in a single write; all but the
 * aborting one take away the status line just before that. The signal handlers do nothing but
 * store to atomics. The prefix and the verbose switch are plain variables, so they are to be set
 * before other threads print.
 */
#include "base/runtime.h"

#include <bit>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"

namespace zemio {

namespace {

struct nan_samples {
  float values[MAX_TRACE_SAMPLES];
};

constexpr nan_samples quiet_nans() {
  nan_samples nans{};
  for (float &f : nans.values) f = std::bit_cast<float>(NAN_WORD);
  return nans;
}

// constinit makes the compiler reject any initialiser that would need to run at start-up, so the
// samples are valid even while other static objects are being constructed.
constinit const nan_samples nan_storage = quiet_nans();

}  // namespace

const float (&nan_buffer)[MAX_TRACE_SAMPLES] = nan_storage.values;
std::atomic<bool> sighup_requested{false};
std::atomic<int> stop_signal{0};
bool detail::verbose_on = false;

namespace {

bool initialized = false;
std::optional<std::string> prefix_text;
std::atomic<void (*)()> status_line_eraser{nullptr};

void erase_status_line() {
  // The pointer is loaded once into a local, so a concurrent reset to null cannot fall between the
  // test and the call.
  if (void (*erase)() = status_line_eraser.load()) erase();
}

// With prefix "zemio", word "Error: " and text "bad" the line becomes "zemio Error: bad".
void print_with(const char *word, const char *fmt, va_list ap) {
  std::string text = format_v(fmt, ap);
  std::string line;
  if (prefix_text) line = *prefix_text + " ";
  line += word;
  line += text;
  erase_status_line();
  std::fwrite(line.data(), 1, line.size(), stderr);
}

extern "C" void sighup_handler(int) { sighup_requested.store(true); }

extern "C" void stop_handler(int signo) { stop_signal.store(signo); }

}  // namespace

bool zemio_initialized() { return initialized; }

void set_message_prefix(std::optional<std::string> prefix) { prefix_text = std::move(prefix); }

const std::optional<std::string> &message_prefix() { return prefix_text; }

void set_verbose(bool on) { detail::verbose_on = on; }

void set_status_line_eraser(void (*erase)()) { status_line_eraser.store(erase); }

void zemio_init(const char *prefix) {
  // A later call returns before its prefix is looked at, so the first caller's choice stands until
  // set_message_prefix.
  if (initialized) return;
  initialized = true;
  if (prefix) prefix_text = prefix;

  struct sigaction action {};
  action.sa_handler = sighup_handler;
  sigemptyset(&action.sa_mask);
  // Unlike the stop signals, SIGHUP must not make a blocked read fail with EINTR, so interrupted
  // calls are resumed.
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
}

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = stop_handler;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read blocked on a pipe must come back to notice.
  action.sa_flags = SA_RESETHAND;
  // The reset to the default action is per signal: after one SIGINT, a first SIGTERM is still
  // caught and overwrites the stored number.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void block_run_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // The mask belongs to the calling thread and is inherited by threads it creates later.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void print_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_with("Error: ", fmt, ap);
  va_end(ap);
}

void print_warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_with("Warning: ", fmt, ap);
  va_end(ap);
}

void print_notice(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = format_v(fmt, ap);
  va_end(ap);
  std::string line = prefix_text ? *prefix_text + ": " + text : text;
  erase_status_line();
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void print_plain(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = format_v(fmt, ap);
  va_end(ap);
  erase_status_line();
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void programmer_abort(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = format_v(fmt, ap);
  va_end(ap);
  std::fwrite(text.data(), 1, text.size(), stderr);
  // abort need not flush streams, so the text is pushed out first.
  std::fflush(stderr);
  std::abort();
}

void debug_line(const char *file, int line, const char *func, const char *fmt, ...) {
  // Keeps what follows the last slash: "src/base/text.cpp" is shown as "text.cpp".
  const char *slash = std::strrchr(file, '/');
  std::string out = format("(%s:%d:%s()) ", slash ? slash + 1 : file, line, func);
  va_list ap;
  va_start(ap, fmt);
  out += format_v(fmt, ap);
  va_end(ap);
  erase_status_line();
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace zemio
