#include "tovran-search/changes.hpp"

#include <iterator>

#include "tovran-search/slot.hpp"

namespace tovran::search {

namespace {

bool slot_wants_changes() {
  std::lock_guard lock(SLOT->mutex);
  return SLOT->value.wants_changes();
}

}  // namespace

void touched(std::vector<std::string> paths) {
  if (!slot_wants_changes()) return;
  std::lock_guard lock(PENDING->mutex);
  auto& pending = PENDING->value;
  if (pending.overflow) return;
  pending.paths.reserve(pending.paths.size() + paths.size());
  for (auto& p : paths) pending.paths.emplace_back(std::move(p));
  if (pending.paths.size() > PENDING_LIMIT) {
    // Past this many, one re-listing is cheaper than refreshing path by path.
    pending.paths = {};
    pending.overflow = true;
  }
}

void shaken() {
  if (!slot_wants_changes()) return;
  std::lock_guard lock(PENDING->mutex);
  PENDING->value.paths = {};
  PENDING->value.overflow = true;
}

}  // namespace tovran::search
