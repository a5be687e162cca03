#include "tovran-fs/watcher.hpp"

#include <array>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "tovran-fs/noise.hpp"
#include "tovran-fs/paths.hpp"
#include "tovran-work/text.hpp"

namespace tovran::fs::watcher {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> GIT_NAMES = {
    "HEAD", "refs", "index", "MERGE_HEAD", "REBASE_HEAD", "REVERT_HEAD", "CHERRY_PICK_HEAD",
};

bool is_git_name(std::string_view name) {
  for (auto n : GIT_NAMES)
    if (n == name) return true;
  return false;
}

std::vector<std::string> names_of(const stdfs::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const auto& s = part.native();
    if (s.empty() || s == "." || s == "..") continue;
    names.push_back(text::lossy_utf8(s));
  }
  return names;
}

// Separators and "." never make two entries of one path.
stdfs::path clean(const stdfs::path& path) {
  stdfs::path out = path.root_path();
  for (const auto& part : path.relative_path())
    if (!part.empty() && part != ".") out /= part;
  return out;
}

// The components of `path` below `root`, or nothing when it does not lie there.
std::optional<stdfs::path> below(const stdfs::path& root, const stdfs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *r != *p) return std::nullopt;
  stdfs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

std::optional<stdfs::path> realpath_of(const stdfs::path& p) {
  std::error_code ec;
  auto r = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

struct Debounce {
  Channel<notify::Notification>::Receiver notifications;
  Channel<Change>::Sender batches;
  std::optional<LinkedGitDir> linked;
  stdfs::path root;  // absolute and normalised, as the notifier builds its paths
  std::chrono::milliseconds window;

  std::set<stdfs::path> pending;
  std::size_t accepted = 0;
  bool lost = false;  // changes went unseen: only a bulk batch tells the truth
  std::optional<std::string> failure;

  std::optional<stdfs::path> record_path(const stdfs::path& raw) const {
    const auto path = clean(raw);
    if (linked) {
      if (service::inside(linked->refs_dir, path)) return linked->report_path;
      if (path.parent_path() == linked->git_dir && path.has_filename() &&
          text::is_valid_utf8(path.filename().native()) && is_git_name(path.filename().native()))
        return linked->report_path;
    }
    // Only what lies below the root is judged: a workspace inside a folder called "build" or
    // "vendor" still reports its changes.
    const auto rest = below(root, path);
    if (!rest) return std::nullopt;
    if (rest->empty() || is_interesting(*rest)) return path;
    return std::nullopt;
  }

  void accept(notify::Notification notification) {
    if (auto* failed = std::get_if<notify::Failure>(&notification)) {
      // The host is told in words, as when the watch started.
      if (!failure) failure = std::move(failed->description);
      lost = true;
      return;
    }
    auto* event = std::get_if<notify::Event>(&notification);
    if (event->lost) lost = true;
    for (const auto& raw : event->paths) {
      auto path = record_path(raw);
      if (!path) continue;
      if (pending.size() < PENDING_LIMIT) pending.insert(std::move(*path));
      ++accepted;
    }
    if (event->paths.empty() && !event->lost && accepted == 0) {
      pending.insert(stdfs::path());
      accepted = 1;
    }
  }

  bool waiting() const { return !pending.empty() || lost; }

  void run() {
    while (true) {
      if (!waiting()) {
        auto got = notifications.receive(std::nullopt);
        if (!got.value) return;
        accept(std::move(*got.value));
        continue;
      }
      auto got = notifications.receive(std::chrono::steady_clock::now() + window);
      if (got.value) {
        accept(std::move(*got.value));
        continue;
      }
      if (got.closed) return;
      Change change;
      if (accepted <= PATHS_LIMIT && !lost) {
        change = Paths{std::vector<stdfs::path>(pending.begin(), pending.end())};
      } else {
        change = Bulk{std::max(accepted, PATHS_LIMIT + 1), std::move(failure)};
      }
      pending.clear();
      lost = false;
      failure.reset();
      if (!batches.send(std::move(change))) return;
      accepted = 0;
    }
  }
};

class ChannelHandler final : public notify::Handler {
 public:
  explicit ChannelHandler(Channel<notify::Notification>::Sender sender) : sender_(std::move(sender)) {}
  void handle(notify::Notification notification) override { sender_.send(std::move(notification)); }

 private:
  Channel<notify::Notification>::Sender sender_;
};

}  // namespace

bool is_interesting(const stdfs::path& below_root) {
  const auto names = names_of(below_root);
  if (names.empty() || names.back().starts_with(SAVE_TEMP_PREFIX)) return false;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (names[i] == ".git") return is_git_name(names[i + 1]);
    if (is_noise(names[i])) return false;
  }
  return true;
}

std::optional<LinkedGitDir> find_linked_git_dir(const stdfs::path& root) {
  const auto dot_git = root / ".git";
  struct stat st{};
  if (::lstat(dot_git.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(dot_git, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string content = buffer.str();
  if (!in || !text::is_valid_utf8(content)) return std::nullopt;
  std::optional<std::string> target;
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("gitdir:")) {
      target = std::string(text::trim(std::string_view(line).substr(7)));
      break;
    }
  }
  if (!target) return std::nullopt;
  const auto git_dir = realpath_of(root / *target);
  if (!git_dir) return std::nullopt;
  stdfs::path common = *git_dir;
  std::ifstream common_file(*git_dir / "commondir", std::ios::binary);
  if (common_file) {
    std::stringstream text_buffer;
    text_buffer << common_file.rdbuf();
    const std::string common_text(text::trim(text_buffer.str()));
    if (auto resolved = realpath_of(*git_dir / common_text)) common = *resolved;
  }
  return LinkedGitDir{*git_dir, common / "refs", dot_git};
}

Watcher::Made Watcher::start(const stdfs::path& root) { return with_debounce(root, WINDOW); }

Watcher::Made Watcher::with_debounce(const stdfs::path& root, std::chrono::milliseconds window) {
  return with_notifier(root, window, &notify::make_notifier);
}

Watcher::Made Watcher::with_notifier(const stdfs::path& root, std::chrono::milliseconds window,
                                     const notify::MakeNotifier& make) {
  // The kernel would end the root at its NUL and watch the folder named before it.
  if (root.native().find('\0') != std::string::npos) return std::unexpected("The folder to watch holds a NUL byte.");
  auto [to_debounce, notifications] = Channel<notify::Notification>::open();
  auto [to_host, batches] = Channel<Change>::open();
  auto made = make(std::make_unique<ChannelHandler>(std::move(to_debounce)));
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<Watcher> watcher(new Watcher());
  watcher->notifier_ = std::move(*made);
  // Nothing below a noise folder is ever reported, so no watch is spent there: a dependency
  // folder alone can hold more folders than the system lets one user watch.
  const auto base = service::normalise(service::absolute(root));
  const notify::Descend descend = [base](const stdfs::path& folder) {
    const auto rest = below(base, folder);
    // A folder is worth a watch when some entry in it could be reported; "HEAD" stands for any
    // name, and is also the one entry of a git folder that always counts.
    return !rest || rest->empty() || is_interesting(*rest / "HEAD");
  };
  if (auto error = watcher->notifier_->watch(root, true, descend)) return std::unexpected(*error);

  auto linked = find_linked_git_dir(root);
  if (linked) {
    watcher->notifier_->watch(linked->refs_dir, true);
    if (watcher->notifier_->watch(linked->git_dir, false)) linked.reset();
  }
  watcher->batches_.emplace(std::move(batches));
  auto state = std::make_unique<Debounce>(Debounce{std::move(notifications), std::move(to_host), std::move(linked),
                                                   base, window, {}, 0, false, std::nullopt});
  try {
    watcher->debounce_ = std::thread([state = std::move(state)] {
      // What the work throws (out of memory for a path) costs the changes it held, never the
      // host: the next batch is a bulk one, and the watch goes on.
      for (;;) {
        try {
          state->run();
          return;
        } catch (...) {
          state->pending.clear();
          state->lost = true;
        }
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected("The watcher could not start its thread: " + std::string(e.what()));
  }
  return watcher;
}

Watcher::~Watcher() {
  notifier_.reset();
  batches_.reset();
  if (debounce_.joinable()) debounce_.detach();
}

std::optional<Change> Watcher::next_batch(std::chrono::milliseconds wait) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const auto now = std::chrono::steady_clock::now();
  if (wait < std::chrono::steady_clock::time_point::max() - now) deadline = now + wait;
  return batches_->receive(deadline).value;
}

void Watcher::when_ready(std::move_only_function<void()> signal) { batches_->when_ready(std::move(signal)); }

}  // namespace tovran::fs::watcher
