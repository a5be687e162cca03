#pragma once

#include <string>
#include <string_view>

#include "queue.hpp"

namespace tovran::simulator {

// The process-wide serial queues. Each piece of state belongs to one of them.
struct Queues {
  SerialQueue writes{"tovran.simulator.writes"};
  SerialQueue encoding{"tovran.simulator.encoding"};
  SerialQueue input{"tovran.simulator.input"};
  SerialQueue completions{"tovran.simulator.completions"};
};
Queues& queues();

// One record: the type byte, the payload length as 4 bytes big-endian, the payload.
std::string record(char type, std::string_view payload);

// Writes one record on the writes queue and returns once it is completely on standard output. A
// failed write ends the process as host_gone does.
void emit(char type, std::string_view payload);

// The host has gone, or closed the input: the input queued is dropped and what it holds pressed is
// released (see input::finish), then the process ends with status 0.
[[noreturn]] void host_gone();

// Writes the 'E' record and ends the process with status 1 from inside the same write task, so
// no record queued behind it can follow. Callable from any thread but the writes queue's own.
[[noreturn]] void fail(std::string_view message);

}  // namespace tovran::simulator
