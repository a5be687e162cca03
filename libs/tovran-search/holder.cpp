#include "tovran-search/holder.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "tovran-fs/noise.hpp"
#include "tovran-search/blocks.hpp"

namespace tovran::search {

namespace {

void drop_narrowing() {
  std::lock_guard lock(NARROWING->mutex);
  NARROWING->value.reset();
}

Slot::Ready* ready_for(Slot& slot, const Roots& roots) {
  auto* ready = std::get_if<Slot::Ready>(&slot.state);
  return ready && same_roots(ready->roots, roots) ? ready : nullptr;
}

// Lets the ready index go (reaped or given up): arenas stop keeping their ends first, so that
// what it frees goes back whole. With the slot's mutex held.
void let_ready_go(Slot& slot, decltype(Slot::state) next) {
  keep_arena_ends(false);
  slot.state = std::move(next);
}

// Lowers the calling thread's priority; the threads it starts afterwards inherit it (Linux keeps
// niceness per thread). Failing to lower it only costs the searches some speed.
void yield_to_searches() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), BACKGROUND_NICENESS); }

void stop_relisting() {
  {
    std::lock_guard lock(RELIST_GATE->mutex);
    if (RELIST_GATE->value) RELIST_GATE->value->cancel();
  }
  wake_given_way();
}

bool holds(const Slot& slot, const Roots& roots) {
  bool same = false;
  std::visit(
      [&](const auto& state) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(state)>, Slot::Empty>) same = same_roots(state.roots, roots);
      },
      slot.state);
  return same;
}

void finish_build(const std::shared_ptr<Built>& built) {
  {
    std::lock_guard lock(built->mutex);
    built->done = true;
  }
  built->finished.notify_all();
}

// The one thread that builds, guarded by the slot's mutex. One build at a time: builds for roots
// asked for in turn each read a whole tree, and side by side they held all of it at once.
struct Builder {
  bool running = false;
  // What the slot held before each build was asked for (often a large index): let go on the
  // build thread, since freeing a large index takes a while and the caller may be the JS thread.
  std::vector<decltype(Slot::state)> let_go;
};
constinit Forever<Builder> BUILDER;

// A build that failed or ran short of memory: its roots are walked from now on rather than
// retried forever, unless the slot has moved on to others meanwhile.
void give_up(const std::shared_ptr<Built>& built, std::string why) {
  std::lock_guard lock(SLOT->mutex);
  auto* building = std::get_if<Slot::Building>(&SLOT->value.state);
  if (!building || building->built != built) return;
  auto roots = std::move(building->roots);
  SLOT->value.state = Slot::GivenUp{std::move(roots), std::move(why)};
  drop_narrowing();
}

std::string failure_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("index build failed: ") + e.what();
  } catch (...) {
  }
  return "index build failed";
}

void build(const Roots& roots, const std::shared_ptr<Built>& built) {
  // An index for other roots was usually just let go: its memory goes back before this one grows.
  give_back_free_memory();
  std::shared_ptr<const Index> ready;
  std::string why;
  try {
    auto index = Index::build(roots, FILE_LIMIT.load(), INDEX_BUDGET, built->cancel,
                              give_way_for(GIVE_WAY_LIMIT, built->cancel));
    if (index) ready = std::make_shared<const Index>(std::move(*index));
  } catch (...) {
    why = failure_of(std::current_exception());  // out of memory or threads
  }
  if (ready) {
    std::lock_guard lock(SLOT->mutex);
    auto* building = std::get_if<Slot::Building>(&SLOT->value.state);
    if (building && building->built == built) {
      const Instant t = now();
      SLOT->value.state = Slot::Ready{std::move(building->roots), t, t, std::move(ready)};
    }
  } else {
    give_up(built, std::move(why));  // a cancelled build is no longer the slot's: left alone
  }
  finish_build(built);
  ready.reset();            // an index the slot no longer wanted by the time it was made
  give_back_free_memory();  // what the listing and assembly used on the way, or a cancelled build held
  std::lock_guard lock(SLOT->mutex);
  if (std::holds_alternative<Slot::Ready>(SLOT->value.state)) keep_arena_ends(true);
}

// Takes up the build the slot asks for, if any, after letting go of what it replaced. False once
// there is nothing left to do, the thread then marked stopped.
bool build_next() {
  std::shared_ptr<Built> built;
  std::vector<decltype(Slot::state)> let_go;
  {
    std::lock_guard lock(SLOT->mutex);
    let_go.swap(BUILDER->let_go);
    auto* building = std::get_if<Slot::Building>(&SLOT->value.state);
    if (building && !building->built->claimed) {
      building->built->claimed = true;
      built = building->built;
    } else if (let_go.empty()) {
      BUILDER->running = false;
      return false;
    }
  }
  const bool freed = !let_go.empty();
  let_go.clear();
  if (!built) {
    if (freed) give_back_free_memory();
    return true;
  }
  try {
    std::optional<Roots> roots;
    {
      std::lock_guard lock(SLOT->mutex);
      auto* building = std::get_if<Slot::Building>(&SLOT->value.state);
      if (building && building->built == built) roots = building->roots;
    }
    if (roots) build(*roots, built);
  } catch (...) {
    give_up(built, failure_of(std::current_exception()));
  }
  finish_build(built);
  return true;
}

void build_thread() {
  // Named for what it does; the threads a build starts inherit the name, as they do its priority.
  (void)::pthread_setname_np(::pthread_self(), "tovran-build");
  yield_to_searches();
  for (;;) {
    try {
      if (!build_next()) return;
    } catch (...) {
      // Only memory for a message can be missing here; the loop still ends when nothing is asked.
    }
  }
}

// A reported path worth a refresh: inside a root, and below it only names a walk would enter.
bool worth_refreshing(const Roots& roots, const std::filesystem::path& path) {
  for (const auto& root : roots) {
    const auto rest = below(root, path);
    if (!rest) continue;
    if (rest->empty()) return true;
    bool ordinary = true;
    std::size_t pos = 0;
    while (ordinary) {
      const auto end = rest->find('/', pos);
      const std::string_view part = std::string_view(*rest).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      ordinary = !part.starts_with('.') && !fs::is_noise(part);
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    if (ordinary) return true;
  }
  return false;
}

// A reported path that may change the rules of a walk: an ignore file in a folder a walk enters,
// or a repository's info/exclude there.
bool holds_rules(const Roots& roots, const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name == ".gitignore" || name == ".ignore") return worth_refreshing(roots, path.parent_path());
  const auto info = path.parent_path();
  const auto git = info.parent_path();
  return name == "exclude" && info.filename() == "info" && git.filename() == ".git" &&
         worth_refreshing(roots, git.parent_path());
}

// The path with its links and dots resolved; as it is when that fails.
std::filesystem::path real_path(const std::filesystem::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::filesystem::path(real.get()) : path;
}

// A reported ignore file new to the walk under another spelling of its path (saved through a
// link to its folder, say): its folder and the roots, resolved, tell.
bool new_rules_elsewhere(const Index& index, const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return false;
  Roots roots;
  for (const auto& root : index.roots) roots.push_back(real_path(root));
  return std::any_of(paths.begin(), paths.end(), [&](const std::filesystem::path& path) {
    const auto real = real_path(path.parent_path()) / path.filename();
    return !index.rules_came_from(real.native()) && holds_rules(roots, real);
  });
}

}  // namespace

std::shared_ptr<Built> start_build(Slot& slot, const Roots& roots) {
  trim_arenas_as_they_free();
  keep_arena_ends(false);
  auto built = std::make_shared<Built>();
  if (auto* building = std::get_if<Slot::Building>(&slot.state)) {
    // The build for the roots wanted before stops at its next check (a pause for searches
    // included); one the build thread has not taken up yet never starts.
    building->built->cancel.cancel();
    if (!building->built->claimed) finish_build(building->built);
    wake_given_way();
  }
  BUILDER->let_go.reserve(BUILDER->let_go.size() + 1);  // what throws does so before the slot changes
  BUILDER->let_go.push_back(std::exchange(slot.state, Slot::Building{roots, built}));
  stop_relisting();
  {
    std::lock_guard lock(PENDING->mutex);
    PENDING->value = Pending{};
  }
  drop_narrowing();
  start_reaper();
  if (!BUILDER->running) {
    try {
      std::thread(build_thread).detach();
      BUILDER->running = true;
    } catch (const std::system_error&) {
      slot.state = Slot::Empty{};
      BUILDER->let_go.clear();
      finish_build(built);
      return nullptr;
    }
  }
  return built;
}

Lookup index_for(const Roots& roots, bool may_build, bool may_check) {
  std::unique_lock lock(SLOT->mutex);
  auto& slot = SLOT->value;
  if (auto* ready = ready_for(slot, roots)) {
    ready->last_use = now();
    auto index = ready->index;
    lock.unlock();
    return freshen(index, may_check);
  }
  // The caller walks for its own answer in any case: a build serves the searches after it, and
  // waiting for one costs more than a walk does.
  if (may_build && !holds(slot, roots)) start_build(slot, roots);
  return Lookup{};
}

Lookup freshen(const std::shared_ptr<const Index>& taken, bool may_check) {
  std::lock_guard freshening(*FRESHENING);
  std::shared_ptr<const Index> current = taken;
  std::optional<Instant> fresh_at;
  Instant relisted_at{};
  {
    std::lock_guard lock(SLOT->mutex);
    if (auto* ready = ready_for(SLOT->value, taken->roots)) {
      current = ready->index;
      fresh_at = ready->fresh_at;
      relisted_at = ready->relisted_at;
    }
  }
  std::vector<std::filesystem::path> kept;
  bool overflow;
  bool new_rules = false;  // an ignore file the rules did not come from: only a listing reads it
  std::vector<std::filesystem::path> elsewhere;  // ignore files reported outside the roots as spelled
  bool reported = false;
  {
    std::lock_guard lock(PENDING->mutex);
    auto taken_paths = std::exchange(PENDING->value.paths, {});
    overflow = std::exchange(PENDING->value.overflow, false);
    reported = !taken_paths.empty();
    for (auto& p : taken_paths) {
      if (worth_refreshing(current->roots, p)) {
        kept.push_back(std::move(p));
      } else if (!current->rules_came_from(p.native())) {
        if (holds_rules(current->roots, p)) new_rules = true;
        else if (p.filename() == ".gitignore" || p.filename() == ".ignore") elsewhere.push_back(std::move(p));
      }
    }
  }
  // Resolved outside the pending lock, which reporting from the JS thread takes.
  new_rules = new_rules || new_rules_elsewhere(*current, elsewhere);
  const bool in_window = kept.empty() && fresh_at && now() - *fresh_at < RECHECK_WINDOW;
  // A changed ignore file changes at once which files count. Reported, it rules the next search;
  // unreported, its stamp is looked at with the window's re-check, as every entry's is: a stat of
  // each rule file on every search cost a tree with one in each folder more than the search. Any
  // reported path has them looked at: a rule file may be reported under a spelling other than
  // the one it was read through, and by a name no rule file has (git configuration names the
  // excludes file).
  const bool full = overflow || new_rules || !current->knows_all(kept) ||
                    ((reported || !in_window) && current->rules_changed());
  if (!full) {
    if (current->listing_stale(relisted_at) && !RELISTING.exchange(true)) walk_in_background(current);
    if (in_window) return Lookup{Lookup::Kind::use, current, {}, {}};
    // The metadata pass of a partial refresh costs as much as a warm search: the search makes it
    // as it goes instead of waiting for it.
    if (may_check) return Lookup{Lookup::Kind::check, current, std::move(kept), now()};
  }
  const auto refreshed = current->refresh(full ? Index::Scope::full : Index::Scope::partial, kept, Cancel());
  if (refreshed.kind == Refreshed::Kind::failed) {
    std::lock_guard lock(SLOT->mutex);
    if (auto* ready = ready_for(SLOT->value, current->roots)) let_ready_go(SLOT->value, Slot::GivenUp{ready->roots});
    drop_narrowing();
    return Lookup{};
  }
  const auto answer = refreshed.kind == Refreshed::Kind::updated ? refreshed.index : current;
  {
    std::lock_guard lock(SLOT->mutex);
    if (auto* ready = ready_for(SLOT->value, answer->roots)) {
      ready->index = answer;
      ready->fresh_at = now();
    }
  }
  return Lookup{Lookup::Kind::use, answer, {}, {}};
}

void settle(const Lookup& checked, const std::vector<index::Seen>& seen) {
  const auto& index = checked.index;
  std::lock_guard freshening(*FRESHENING);
  enum { gone, replaced, current } state;
  {
    std::lock_guard lock(SLOT->mutex);
    auto* ready = ready_for(SLOT->value, index->roots);
    state = !ready ? gone : ready->index == index ? current : replaced;
  }
  if (state == gone) return;  // the changes went with the index
  if (state == replaced || seen.size() != index->entries.size()) {
    // Another refresh got there first, or nothing was looked at: the next refresh applies them.
    std::lock_guard lock(PENDING->mutex);
    auto& paths = PENDING->value.paths;
    paths.insert(paths.begin(), checked.touched.begin(), checked.touched.end());
    return;
  }
  const auto refreshed = index->apply(seen, Cancel());
  std::lock_guard lock(SLOT->mutex);
  auto* ready = ready_for(SLOT->value, index->roots);
  if (!ready) return;
  if (refreshed.kind == Refreshed::Kind::failed) {
    let_ready_go(SLOT->value, Slot::GivenUp{ready->roots});
    drop_narrowing();
    return;
  }
  if (refreshed.kind == Refreshed::Kind::updated) ready->index = refreshed.index;
  ready->fresh_at = checked.checked_at;
}

void walk_in_background(std::shared_ptr<const Index> index) {
  auto relist = [index, cancel = supersede(*RELIST_GATE)]() mutable {
    yield_to_searches();
    bool unchanged = false;
    try {
      const auto give_way = give_way_for(GIVE_WAY_LIMIT, cancel);
      // Cancelled only once the slot no longer holds these roots, so nothing of it would be kept.
      auto listing = index->list_again(cancel, give_way);
      auto slot_index = [&] {
        std::lock_guard lock(SLOT->mutex);
        auto* ready = ready_for(SLOT->value, index->roots);
        return ready ? ready->index : nullptr;
      };
      // Assembled before taking the freshening lock, so searches do not wait for it; used only
      // if no freshening replaced the index meanwhile, else assembled again under the lock.
      const auto early_base = slot_index();
      Refreshed early;
      if (listing && early_base && early_base->listed_at == index->listed_at)
        early = early_base->with_listing(*listing, cancel, give_way);
      std::lock_guard freshening(*FRESHENING);
      const auto current = slot_index();
      // A full refresh meanwhile renewed the listing; this older one would only undo it.
      if (current && current->listed_at == index->listed_at) {
        const auto result = !listing                                                        ? Refreshed{}
                            : current == early_base && early.kind != Refreshed::Kind::failed ? early
                                                                                              : current->with_listing(*listing, Cancel());
        std::lock_guard lock(SLOT->mutex);
        if (auto* ready = ready_for(SLOT->value, index->roots)) {
          if (result.kind == Refreshed::Kind::failed) {
            let_ready_go(SLOT->value, Slot::GivenUp{ready->roots});
            drop_narrowing();
          } else if (result.kind == Refreshed::Kind::updated) {
            ready->index = result.index;
            ready->fresh_at = now();
          } else {
            // Every entry's metadata was read since the listing began, as a partial refresh reads it.
            ready->relisted_at = listing->started;
            ready->fresh_at = std::max(ready->fresh_at, listing->started);
            unchanged = true;
          }
        }
      }
    } catch (...) {
      // The next stale check starts another re-listing.
    }
    // This thread may hold the last share of an index released meanwhile: let it go before the
    // free memory is handed back. A listing that changed nothing freed only its own list, which
    // the next one reuses; trimming every arena for it made the searches fault their pages in again.
    index.reset();
    RELISTING.store(false);
    RELISTING.notify_all();
    if (!unchanged) give_back_free_memory();
  };
  try {
    std::thread(relist).detach();
  } catch (const std::system_error&) {
    RELISTING.store(false);
    RELISTING.notify_all();
  }
}

Cancel supersede(Guarded<std::optional<Cancel>>& gate) {
  Cancel fresh;
  std::lock_guard lock(gate.mutex);
  if (gate.value) gate.value->cancel();
  gate.value = fresh;
  return fresh;
}

void search_warm(const Roots& roots) {
  std::lock_guard lock(SLOT->mutex);
  if (!holds(SLOT->value, roots)) start_build(SLOT->value, roots);
}

void reap_idle() {
  bool reaped = false;
  {
    std::lock_guard lock(SLOT->mutex);
    auto* ready = std::get_if<Slot::Ready>(&SLOT->value.state);
    if (ready && now() - ready->last_use > IDLE_LIMIT) {
      let_ready_go(SLOT->value, Slot::Empty{});
      stop_relisting();
      reaped = true;
    }
  }
  if (reaped) {
    drop_narrowing();
    give_back_free_memory();
  }
}

void start_reaper() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread([] {
        for (;;) {
          std::this_thread::sleep_for(REAPER_PERIOD);
          try {
            reap_idle();
          } catch (...) {
            // The next pass tries again.
          }
        }
      }).detach();
    } catch (const std::system_error&) {
      // Without a reaper an idle index is simply kept.
    }
  });
}

}  // namespace tovran::search
