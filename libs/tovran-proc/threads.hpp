#pragma once

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace tovran::proc {

// Starts a thread the run cannot do without. Going on without it would leave a child blocked
// on a full pipe forever, so failure ends the process instead.
template <class F>
std::thread start_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "tovran: cannot start a thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace tovran::proc
