// One line on a terminal that says how far a long run has come.
//
// Writing a survey of many gigabytes, or reading one back, takes minutes;
// a user at a terminal wants to see that it moves and when it will end.
// When standard error is a terminal, a progress_line draws
//   zemio: 41,230 traces, 174.6 MB, 182.3 MB/s, 51%, 3 s left
// in place (a carriage return and an erase to the end of the line), a few
// times a second, and erases it when it goes away, so that the messages
// of the run are all that stays on the screen.  The percentage and the
// time left are shown only when the size of the whole is known (an input
// that is a regular file).  Any message printed meanwhile erases the line
// first and the next update draws it again.
//
// When standard error is not a terminal the line does nothing at all:
// scripts and logs see exactly the messages they always saw.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zemio {

class progress_line {
 public:
  // `total_bytes`: the size of the whole when known.  Nothing is drawn
  // before `delay` has passed, so that short runs show nothing.  update()
  // looks at the clock only every `stride` calls (cheap enough per trace).
  progress_line(std::optional<uint64_t> total_bytes, std::chrono::milliseconds delay,
                uint32_t stride);
  ~progress_line();
  progress_line(const progress_line &) = delete;
  progress_line &operator=(const progress_line &) = delete;

  // How far the run has come: traces and bytes done so far.
  void update(uint64_t traces, uint64_t bytes) {
    if (!shown_on_terminal_ || ++calls_ % stride_ != 0) return;
    draw_if_due(traces, bytes);
  }

  // Takes the line away now (also done when the line is destroyed).
  void erase();

  // Whether lines are drawn at all (standard error is a terminal).
  bool on_terminal() const { return shown_on_terminal_; }

 private:
  void draw_if_due(uint64_t traces, uint64_t bytes);

  bool shown_on_terminal_ = false;
  std::optional<uint64_t> total_;
  uint32_t stride_ = 1;
  uint64_t calls_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point next_draw_;
};

// The text of the line (without the carriage return and erase), for the
// figures given: traces and bytes done, seconds since the start and the
// size of the whole when known.
std::string progress_text(uint64_t traces, uint64_t bytes, double seconds,
                          std::optional<uint64_t> total_bytes);

}  // namespace zemio
