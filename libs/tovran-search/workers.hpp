#pragma once

#include <functional>

namespace tovran::search {

// Runs `work` on `n` threads at once, the caller's among them, and returns when every run that
// started has ended. `work` claims its items itself, so any run may find nothing left: the other
// n - 1 runs go to parked threads kept between searches (starting a thread cost a warm search
// milliseconds before its last worker began), and a run that no thread has picked up by the
// time the caller's own run ends is not made at all. Threads park for 30 s before they end.
//
// What a run throws is thrown to the caller once every run has ended (the first, if several do);
// the parked thread that ran it goes on serving.
//
// The threads keep the scheduling priority of the thread that first started them, so only work
// someone waits for, at the process's normal priority, runs here (not a background build's).
void run_on_workers(unsigned n, const std::function<void()>& work);

// Has every thread parked now run `chore` once, soon; returns without waiting for them.
void run_on_parked_threads(void (*chore)());

}  // namespace tovran::search
