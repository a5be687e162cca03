#pragma once

namespace tovran::simulator {

// Runs one piece of a thread's work. What it throws ends that piece only: a throw that left a
// thread's entry would end the whole process, and one unusable command or frame must not.
template <typename Work>
void caught(Work&& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

}  // namespace tovran::simulator
