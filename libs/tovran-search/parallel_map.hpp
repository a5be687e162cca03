#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "tovran-work/cpus.hpp"

namespace tovran::search::index {

inline unsigned workers_for(std::size_t items) {
  const std::size_t wanted = (items + 63) / 64;
  return static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, usable_cpus()));
}

// One result per item, in item order, computed on scoped threads (one per 64 items, at most one
// per processor) that claim items one at a time. Absent only if some item got no result. What `f`
// throws stops every thread's claiming and is thrown to the caller once they have all ended.
template <class T, class Item>
std::optional<std::vector<T>> parallel_map(const std::vector<Item>& items, const std::function<T(const Item&)>& f) {
  std::vector<std::optional<T>> slots(items.size());
  std::atomic<std::size_t> next{0};
  std::mutex failed;
  std::exception_ptr error;
  auto work = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < items.size();) slots[i] = f(items[i]);
    } catch (...) {
      next.store(items.size(), std::memory_order_relaxed);
      std::lock_guard lock(failed);
      if (!error) error = std::current_exception();
    }
  };
  std::vector<std::jthread> threads;
  const unsigned n = workers_for(items.size());
  try {
    for (unsigned t = 1; t < n; ++t) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads only means slower: the claiming loop still reaches every item.
  }
  work();
  threads.clear();  // joins
  if (error) std::rethrow_exception(error);
  std::vector<T> out;
  out.reserve(items.size());
  for (auto& slot : slots) {
    if (!slot) return std::nullopt;
    out.push_back(std::move(*slot));
  }
  return out;
}

}  // namespace tovran::search::index
