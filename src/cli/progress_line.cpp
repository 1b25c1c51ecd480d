/*
 * Keeps one status line on standard error up to date while a run moves on, and takes it away
 * again. The header's update filters calls by stride and passes the rest to draw_if_due, which
 * filters by time, builds the text with progress_text and writes it behind an erase sequence. One
 * process-wide flag says whether a line is showing; the constructor registers the function that
 * clears it, so other output can remove the line first.
 */
#include "cli/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/error.h"
#include "base/runtime.h"

namespace zemio {

namespace {

// Updates come this far apart: often enough to see the figures move, rarely
// enough to cost nothing.
constexpr std::chrono::milliseconds REDRAW_EVERY{250};

// Whether a line is on the screen now.  Messages may come from another
// thread (the tile writer's warnings), hence atomic.
std::atomic<bool> line_on_screen{false};

void write_all(const char *text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that went away: nothing to show it on
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// Carriage return, then erase to the end of the line.
constexpr char ERASE[] = "\r\033[K";

void erase_line_on_screen() {
  // The exchange lets just one caller do the erasing when two threads arrive together. The flush
  // comes first because write_all bypasses stdio, and buffered text would otherwise come out after
  // the erase.
  if (!line_on_screen.exchange(false)) return;
  std::fflush(stderr);
  write_all(ERASE, sizeof ERASE - 1);
}

// Digits in groups of three: 1,234,567.
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  // Working from the right keeps the positions still to come valid: 1234567 gets a comma at 4,
  // then at 1. The index is signed because one or two digits start below zero.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<size_t>(at), ",");
  return digits;
}

std::string megabytes(double bytes) { return format("%.1f MB", bytes / 1e6); }

std::string duration(double seconds) {
  // Rounded before the split, so 59.6 seconds gives "1 min 00 s" and not "60 s".
  const auto s = static_cast<long long>(seconds + 0.5);
  if (s < 60) return format("%lld s", s);
  if (s < 3600) return format("%lld min %02lld s", s / 60, s % 60);
  return format("%lld h %02lld min", s / 3600, (s % 3600) / 60);
}

}  // namespace

std::string progress_text(uint64_t traces, uint64_t bytes, double seconds,
                          std::optional<uint64_t> total_bytes) {
  const char *prefix = message_prefix() ? message_prefix()->c_str() : nullptr;
  std::string text = prefix ? std::string(prefix) + ": " : std::string();
  text += grouped(traces) + (traces == 1 ? " trace, " : " traces, ") +
          megabytes(static_cast<double>(bytes));
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  if (rate > 0) text += ", " + megabytes(rate) + "/s";
  if (total_bytes && *total_bytes > 0) {
    // Held to the total, as the subtraction below is unsigned and would wrap if more bytes were
    // counted than expected.
    const uint64_t done = std::min(bytes, *total_bytes);
    text += format(", %d%%", static_cast<int>(100.0 * static_cast<double>(done) /
                                                static_cast<double>(*total_bytes)));
    if (rate > 0) text += ", " + duration(static_cast<double>(*total_bytes - done) / rate) + " left";
  }
  return text;
}

progress_line::progress_line(std::optional<uint64_t> total_bytes, std::chrono::milliseconds delay,
                             uint32_t stride)
    : shown_on_terminal_(::isatty(STDERR_FILENO) == 1),
      total_(total_bytes),
      stride_(stride > 0 ? stride : 1),
      started_(std::chrono::steady_clock::now()),
      next_draw_(started_ + delay) {
  if (shown_on_terminal_) set_status_line_eraser(erase_line_on_screen);
}

progress_line::~progress_line() {
  erase();
  if (shown_on_terminal_) set_status_line_eraser(nullptr);
}

void progress_line::erase() { erase_line_on_screen(); }

void progress_line::draw_if_due(uint64_t traces, uint64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_draw_) return;
  // Counted from now and not from the missed due time, so a long pause is not followed by a burst
  // of redraws.
  next_draw_ = now + REDRAW_EVERY;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  const std::string line = ERASE + progress_text(traces, bytes, seconds, total_);
  std::fflush(stderr);
  write_all(line.data(), line.size());
  line_on_screen.store(true);
}

}  // namespace zemio
