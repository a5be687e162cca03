#pragma once

#include <functional>

#include "tovran-search/clock.hpp"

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
// stream of searches still ends.
void wait_for_searches(Instant until);

// A GiveWay that waits in all at most `most` from now.
GiveWay give_way_for(Duration most);

}  // namespace tovran::search
