#pragma once
// Ctrl-C during a long run that can stop between two steps and say what it
// kept. While an InterruptWatch lives, the first SIGINT is only noted (the
// run asks `interrupt_seen` between its steps); a second one ends the
// process as SIGINT always does, for a run that does not get to ask.

namespace tamrow::cli::support {

class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
};

// Whether SIGINT arrived while a watch was on.
bool interrupt_seen();

}  // namespace tamrow::cli::support
