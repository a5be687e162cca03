#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "tovran-search/clock.hpp"
#include "tovran-search/forever.hpp"
#include "tovran-work/cancel.hpp"

namespace tovran::search {

class Index;

using Roots = std::vector<std::filesystem::path>;

// Two root lists are the same when their paths are pairwise equal by components, in order.
bool same_roots(const Roots& a, const Roots& b);

// The completion signal of one index build; its identity tells the build whether the slot still
// waits for its result. `cancel` is set once the slot wants other roots: the build stops at its
// next check and lets go of what it holds.
struct Built {
  std::mutex mutex;
  bool done = false;
  std::condition_variable finished;
  Cancel cancel;
  bool claimed = false;  // taken up by the build thread; guarded by the slot's mutex
};

// What the holder keeps: at most one index, for one set of roots.
struct Slot {
  struct Empty {};
  struct Building {
    Roots roots;
    std::shared_ptr<Built> built;
  };
  struct Ready {
    Roots roots;
    Instant last_use;
    Instant fresh_at;  // last built, refreshed or confirmed unchanged
    std::shared_ptr<const Index> index;
    Instant relisted_at{};  // when the last re-listing began that found the index as it was
  };
  // More than the file limit under these roots (or no roots), or the build failed: searches walk
  // them from now on.
  struct GivenUp {
    Roots roots;
    std::string why{};  // what a failed build threw; empty when it was the file limit
  };

  std::variant<Empty, Building, Ready, GivenUp> state;

  // An index or a build exists, so changes are worth remembering.
  bool wants_changes() const {
    return std::holds_alternative<Building>(state) || std::holds_alternative<Ready>(state);
  }
};

// Changes not yet applied to the index.
struct Pending {
  std::vector<std::filesystem::path> paths;  // arrival order, repeats allowed
  bool overflow = false;                     // the next freshening lists the roots again
};

inline constexpr std::size_t PENDING_LIMIT = 10'000;

// Lock order: the slot's mutex before PENDING's; nobody holds PENDING while taking the slot.
inline constinit Forever<Guarded<Slot>> SLOT;
inline constinit Forever<Guarded<Pending>> PENDING;

}  // namespace tovran::search
