#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tovran-fs/channel.hpp"
#include "tovran-fs/notify.hpp"

namespace tovran::fs::watcher {

// One batch: the distinct changed paths in path order, or, after a burst or when changes went
// unseen, only how many notifications were accepted: the host then lists the tree again.
struct Paths {
  std::vector<std::filesystem::path> paths;
};
struct Bulk {
  std::size_t count = 0;
  // Why changes went unseen, when the notifier could say (no watch left for a new folder).
  std::optional<std::string> error;
};
using Change = std::variant<Paths, Bulk>;

// Changes are quiet this long before a batch is sent.
inline constexpr std::chrono::milliseconds WINDOW{120};
// More accepted notifications than this make a bulk batch.
inline constexpr std::size_t PATHS_LIMIT = 256;
// The pending set stops growing at this size; only the count goes on.
inline constexpr std::size_t PENDING_LIMIT = 257;

// The git folder of a root whose ".git" is a file (a linked worktree or a submodule).
struct LinkedGitDir {
  std::filesystem::path git_dir;      // canonical
  std::filesystem::path refs_dir;     // the common git folder's "refs"
  std::filesystem::path report_path;  // the root's ".git" file, under which its changes are reported
};

// Reads the root's ".git" file; nothing when there is none or it cannot be followed.
std::optional<LinkedGitDir> find_linked_git_dir(const std::filesystem::path& root);

// Whether a change is worth reporting, given the path's components below the watched root:
// nothing inside a noise folder, and of the git folder only HEAD, refs, index and the markers of
// an operation in progress. The last component itself is never judged.
bool is_interesting(const std::filesystem::path& below_root);

class Watcher {
 public:
  using Made = std::expected<std::unique_ptr<Watcher>, std::string>;

  static Made start(const std::filesystem::path& root);
  static Made with_debounce(const std::filesystem::path& root, std::chrono::milliseconds window);
  // The same over any notifier, so the debounce can be driven by hand.
  static Made with_notifier(const std::filesystem::path& root, std::chrono::milliseconds window,
                            const notify::MakeNotifier& make);

  // Stops the notifier first; pending changes are then dropped and no batch follows.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The next batch, waiting at most `wait`; nothing when the wait passed.
  std::optional<Change> next_batch(std::chrono::milliseconds wait);
  // Runs `signal` once, as soon as a batch is there (at once when one already is).
  void when_ready(std::move_only_function<void()> signal);

 private:
  Watcher() = default;

  std::unique_ptr<notify::Notifier> notifier_;
  std::optional<Channel<Change>::Receiver> batches_;
  std::thread debounce_;
};

}  // namespace tovran::fs::watcher
