#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "tovran-search/index.hpp"
#include "tovran-search/slot.hpp"
#include "tovran-work/cancel.hpp"

namespace tovran::search {

// The warm index holder: builds one index at a time on a thread of its own (a build for roots no
// longer wanted stops at its next check), keeps it fresh from reported changes, re-lists it in the
// background when the listing grows old, gives up on roots with too many files and drops an index
// that has gone unused for ten minutes.

inline constexpr std::uint64_t INDEX_BUDGET = 512ull * 1024 * 1024;
inline constexpr auto RECHECK_WINDOW = std::chrono::milliseconds(500);
inline constexpr auto REAPER_PERIOD = std::chrono::seconds(60);
inline constexpr auto IDLE_LIMIT = std::chrono::seconds(600);

// Most regular files an index is built for; tests lower it instead of making 300,000 files.
inline std::atomic<std::size_t> FILE_LIMIT{300'000};

// What the last text search over the index found, offered to the next one.
inline constinit Forever<Guarded<std::shared_ptr<const Narrowing>>> NARROWING;
// Held while computing and storing a newer index; taken before the slot's mutex.
inline constinit Forever<std::mutex> FRESHENING;
// Set while a background re-listing runs; notified when it ends.
inline std::atomic<bool> RELISTING{false};
// The flag of the running background re-listing, set when the slot lets its index go: its result
// could no longer be stored, and until it ends it holds the released index's memory.
inline constinit Forever<Guarded<std::optional<Cancel>>> RELIST_GATE;
// The flags of the latest searchText and searchFiles calls.
inline constinit Forever<Guarded<std::optional<Cancel>>> TEXT_GATE;
inline constinit Forever<Guarded<std::optional<Cancel>>> NAME_GATE;

struct Lookup {
  // `check`: the index is due for a partial refresh, which the caller makes while it searches
  // (Index::search_text_checking) and then hands to `settle`.
  enum class Kind { use, walk, check } kind = Kind::walk;
  std::shared_ptr<const Index> index;  // with `use`, up to date
  std::vector<std::filesystem::path> touched;  // with `check`: the reported changes it must apply
  Instant checked_at{};                        // with `check`: when the metadata pass began
};

// An up-to-date index for the roots, or whether to walk. With build permission a missing index
// starts building for the searches after this one; this one walks rather than wait for it. With
// `may_check`, an index due for a partial refresh comes back as `check` instead of refreshed.
Lookup index_for(const Roots& roots, bool may_build, bool may_check = false);

// Stores the index that a checking search's answers make, unless another refresh replaced the
// checked index meanwhile; then the reported changes wait for the next one.
void settle(const Lookup& checked, const std::vector<index::Seen>& seen);

// Called with the slot's mutex held: cancels the build it replaces and hands the slot's previous
// state to the build thread to let go of. Null when no build thread could be started.
std::shared_ptr<Built> start_build(Slot& slot, const Roots& roots);

Lookup freshen(const std::shared_ptr<const Index>& taken, bool may_check = false);

void walk_in_background(std::shared_ptr<const Index> index);

// A new clear flag for the gate, after setting the one it replaces.
Cancel supersede(Guarded<std::optional<Cancel>>& gate);

// Starts a build for the roots unless the slot already holds them (building, ready or given up).
void search_warm(const Roots& roots);

// Builds and background re-listings yield the processor to searches: a search that walks while
// a build runs should not have to share the machine evenly with it.
inline constexpr int BACKGROUND_NICENESS = 19;
// Builds and re-listings also pause while a text search runs (see SearchRunning), for at most
// this long in all, so that a stream of searches cannot hold an index back for ever.
inline constexpr auto GIVE_WAY_LIMIT = std::chrono::seconds(10);

void start_reaper();
// One pass of the reaper: drops a ready index idle for longer than the limit.
void reap_idle();

}  // namespace tovran::search
