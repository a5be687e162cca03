#pragma once

#include <functional>

#include "commands.hpp"

namespace tovran::simulator {

// What the command stream needs to know of the mode: whether it is iPhone mode, and how to start
// or stop its capture (set only in iPhone mode).
struct Mode {
  bool iphone = false;
  std::function<void(bool on)> set_capturing;
};

// Handles one command line as the mode wants it; effects run later on their queues.
void dispatch(const Command& command, const Mode& mode);

// Starts reading commands from standard input on a thread of its own and returns at once. The end
// of input ends the process with status 0 at once, queued input and an unfinished last line
// dropped, once what input holds pressed is released.
void read_commands(Mode mode);

}  // namespace tovran::simulator
