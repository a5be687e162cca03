#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "tovran-fs/watcher.hpp"
#include "tovran-node/families.hpp"
#include "tovran-search/changes.hpp"

namespace tovran::node {

namespace {

using fs::watcher::Watcher;

struct Held {
  std::shared_ptr<Watcher> watcher;  // also held by its waiting pulls
  napi_env owner = nullptr;
  std::shared_ptr<PullLine> pulls;  // its `watchNext` calls, served in the order made
};

struct Watchers {
  std::mutex mutex;
  std::map<std::uint32_t, std::shared_ptr<Held>> by_id;
};

Watchers& watchers() {
  static Watchers w;
  return w;
}

std::atomic<std::uint32_t> next_id{1};

// Stops every watch an environment started once it is torn down: a worker ended without
// `watchStop` would otherwise leave its watcher thread and descriptor for the process's life.
void stop_watches_of(void* env) {
  std::vector<std::shared_ptr<Held>> removed;  // stopped after the lock, as stopping takes a moment
  {
    std::lock_guard lock(watchers().mutex);
    for (auto it = watchers().by_id.begin(); it != watchers().by_id.end();) {
      if (it->second->owner == env) {
        removed.push_back(std::move(it->second));
        it = watchers().by_id.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// The environment a watch is started in; the first start in an environment arranges its clean-up.
struct StartedIn {
  napi_env env;
};

struct WatchBatch {
  std::vector<Name> paths;
  bool bulk = false;
  std::uint32_t count = 0;
  std::optional<std::string> error;  // why changes went unseen, in words
};

}  // namespace

template <>
struct Convert<StartedIn> {
  static StartedIn at_call(napi_env env) {
    thread_local std::set<napi_env> hooked;  // each environment has its own JS thread
    if (hooked.insert(env).second) {
      const napi_status s = napi_add_env_cleanup_hook(env, [](void* arg) {
        hooked.erase(static_cast<napi_env>(arg));
        stop_watches_of(arg);
      }, env);
      if (s != napi_ok) {
        hooked.erase(env);
        throw Error(s, "Failed to add a clean-up hook");
      }
    }
    return StartedIn{env};
  }
};

template <>
struct ToJs<WatchBatch> {
  static napi_value convert(napi_env env, const WatchBatch& b) {
    return Object(env).set("paths", b.paths).set("bulk", b.bulk).set("count", b.count).set("error", b.error).value();
  }
};

namespace {

// The batch waiting now, if any, as the host sees it; the search index hears of it first.
Taken<std::optional<WatchBatch>> take_batch(Watcher& watcher) {
  Taken<std::optional<WatchBatch>> taken;
  auto change = watcher.next_batch(std::chrono::milliseconds(0));
  if (!change) return taken;
  if (const auto* bulk = std::get_if<fs::watcher::Bulk>(&*change)) {
    search::shaken();
    taken.value.emplace(WatchBatch{{}, true, static_cast<std::uint32_t>(bulk->count), bulk->error});
    return taken;
  }
  const auto& paths = std::get<fs::watcher::Paths>(*change).paths;
  std::vector<std::string> raw;
  WatchBatch batch{{}, false, static_cast<std::uint32_t>(paths.size()), std::nullopt};
  for (const auto& p : paths) {
    raw.push_back(p.native());
    batch.paths.push_back({p.native()});
  }
  search::touched(std::move(raw));
  taken.value.emplace(std::move(batch));
  return taken;
}

}  // namespace

void register_watch(Registry& r) {
  r.sync("watchStart", [](Name root, StartedIn started_in) {
    auto made = Watcher::start(root.bytes);
    if (!made) throw Error(made.error());
    auto held = std::make_shared<Held>();
    held->watcher = std::move(*made);
    held->owner = started_in.env;
    held->pulls = std::make_shared<PullLine>([weak = std::weak_ptr<Watcher>(held->watcher)](auto signal) {
      if (auto watcher = weak.lock()) watcher->when_ready(std::move(signal));
    });
    const std::uint32_t id = next_id.fetch_add(1);
    std::shared_ptr<Held> replaced;  // released after the lock, as stopping it takes a moment
    {
      std::lock_guard lock(watchers().mutex);
      auto& slot = watchers().by_id[id];
      replaced = std::move(slot);
      slot = std::move(held);
    }
    return id;
  });

  r.pull("watchNext", [](std::uint32_t id, std::optional<std::uint32_t> wait_ms) -> Pull<std::optional<WatchBatch>> {
    const std::chrono::milliseconds wait(wait_ms.value_or(1000));
    std::shared_ptr<Held> held;
    {
      std::lock_guard lock(watchers().mutex);
      if (auto it = watchers().by_id.find(id); it != watchers().by_id.end()) held = it->second;
    }
    if (!held) return {nullptr, wait, [](bool) { return Taken<std::optional<WatchBatch>>{}; }, std::nullopt};
    // A waiting pull keeps the watcher (not its entry, which owns the line): a pull waiting when
    // the watch is stopped still gets what arrives within its wait.
    return {held->pulls, wait, [watcher = held->watcher](bool) { return take_batch(*watcher); }, std::nullopt};
  });

  r.sync("watchStop", [](std::uint32_t id) {
    std::shared_ptr<Held> removed;
    {
      std::lock_guard lock(watchers().mutex);
      if (auto it = watchers().by_id.find(id); it != watchers().by_id.end()) {
        removed = std::move(it->second);
        watchers().by_id.erase(it);
      }
    }
  });
}

}  // namespace tovran::node
