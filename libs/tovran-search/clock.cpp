#include "tovran-search/clock.hpp"

#include <atomic>

namespace tovran::search {

namespace {
std::atomic<Duration::rep> skew{0};
}

Instant now() { return std::chrono::steady_clock::now() + Duration(skew.load(std::memory_order_relaxed)); }

void advance_clock(Duration by) { skew.fetch_add(by.count(), std::memory_order_relaxed); }

}  // namespace tovran::search
