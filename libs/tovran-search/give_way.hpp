#pragma once

#include <functional>

#include "tovran-search/clock.hpp"
#include "tovran-work/cancel.hpp"

namespace tovran::search {

// Text searches someone is waiting for. Index builds and background re-listings give way to
// them: reading every file of a tree while the first search of a session walks that same tree
// made that search wait almost as long as the build itself.
class SearchRunning {
 public:
  SearchRunning();
  ~SearchRunning();
  SearchRunning(const SearchRunning&) = delete;
  SearchRunning& operator=(const SearchRunning&) = delete;
};

// Called by background work between files: waits while a search runs.
using GiveWay = std::function<void()>;

// Waits while any search runs, but never past `until`: background work given way to a steady
// stream of searches still ends. Nor once `cancel` is set and `wake_given_way` called: work no
// longer wanted stops at once and lets go of what it holds, instead of waiting with it.
void wait_for_searches(Instant until, const Cancel& cancel = Cancel());

// Wakes every wait for searches to look at its cancellation flag again.
void wake_given_way();

// A GiveWay that waits in all at most `most` from now, and no longer once `cancel` is set.
GiveWay give_way_for(Duration most, Cancel cancel = Cancel());

}  // namespace tovran::search
