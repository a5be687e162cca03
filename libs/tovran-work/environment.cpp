#include "tovran-work/environment.hpp"

#include <atomic>
#include <mutex>
#include <utility>

extern char** environ;

namespace tovran {
namespace {

thread_local EnvironmentRef scoped;

// The snapshot a thread took last and the entry pointers it was taken from: setenv and unsetenv
// never change an entry's text in place, so the same pointers mean the same environment.
struct Cached {
  std::vector<const char*> pointers;
  EnvironmentRef snapshot;
};
thread_local Cached cached;

std::atomic<bool> hosted{false};
// Never destroyed: threads that are never joined (search index builds) may still read the
// environment while the process exits and runs its static destructors.
struct Latest {
  std::mutex mutex;
  EnvironmentRef snapshot;
};
Latest& latest_state() {
  static auto* latest = new Latest;
  return *latest;
}

bool unchanged(const Cached& c) {
  if (!c.snapshot) return false;
  std::size_t i = 0;
  for (char** e = environ; e && *e; ++e, ++i) {
    if (i >= c.pointers.size() || c.pointers[i] != *e) return false;
  }
  return i == c.pointers.size();
}

}  // namespace

EnvironmentRef Environment::capture() {
  if (unchanged(cached)) return cached.snapshot;
  std::vector<const char*> pointers;
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    pointers.push_back(*e);
    entries.emplace_back(*e);
  }
  cached = {std::move(pointers), std::make_shared<const Environment>(std::move(entries))};
  if (hosted.load(std::memory_order_relaxed)) {
    std::lock_guard lock(latest_state().mutex);
    latest_state().snapshot = cached.snapshot;
  }
  return cached.snapshot;
}

EnvironmentRef Environment::current() {
  if (scoped) return scoped;
  if (hosted.load(std::memory_order_relaxed)) {
    auto& latest = latest_state();
    std::lock_guard lock(latest.mutex);
    if (latest.snapshot) return latest.snapshot;
    return std::make_shared<const Environment>(std::vector<std::string>{});
  }
  return capture();
}

void Environment::mark_hosted() {
  if (hosted.load()) return;
  // Called on the JS thread of the first registration, where reading is safe.
  auto first = capture();
  auto& latest = latest_state();
  std::lock_guard lock(latest.mutex);
  if (!latest.snapshot) latest.snapshot = std::move(first);
  hosted.store(true);
}

Environment::Scope::Scope(EnvironmentRef snapshot) : previous_(std::exchange(scoped, std::move(snapshot))) {}
Environment::Scope::~Scope() { scoped = std::move(previous_); }

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.size() > name.size() && entry[name.size()] == '=' && std::string_view(entry).starts_with(name))
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> env_value(std::string_view name) { return Environment::current()->get(name); }

}  // namespace tovran
