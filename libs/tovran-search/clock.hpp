#pragma once

#include <chrono>

namespace tovran::search {

// The monotonic clock every age and idle decision of the search reads. Tests move it forward
// instead of sleeping through half seconds and ten-minute idle limits.
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

Instant now();

// Moves the clock forward for the rest of the process; only tests call it.
void advance_clock(Duration by);

// Stops the clock where it is (it then moves only by advance_clock), or lets it run on from
// there; only tests call it, so that no decision they look at hangs on how long a loaded machine
// took between two of their steps.
void hold_clock(bool held);

}  // namespace tovran::search
