// The notifier over inotify. inotify watches single folders, so recursion is ours: every folder
// below a recursive watch gets its own watch, and folders that appear later (created, or moved
// in from elsewhere) are watched as they arrive and scanned, because files can land in them
// before their watch exists. The folder above a recursive watch is watched for that one name,
// so a watched folder that is removed and made again is watched again.
//
// inotify reports a saved file three times or more (created, modified, closed). Like the
// notifiers of other systems, this one waits a moment after the first event and hands over
// everything queued by then as one notification, each path named once.

#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovran-fs/dir.hpp"
#include "tovran-fs/notify.hpp"
#include "tovran-fs/opened.hpp"
#include "tovran-fs/paths.hpp"
#include "tovran-fs/service.hpp"

namespace tovran::fs::notify {

namespace {

namespace stdfs = std::filesystem;

constexpr std::uint32_t MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
// Added to whatever the folder above a recursive watch is watched for already.
constexpr std::uint32_t ABOVE_MASK = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_MASK_ADD;
// How long the notifier lets a burst gather before it hands it over.
constexpr int LATENCY_MS = 20;
// Reads of the queue merged into one notification at most, so a flood still gets handed over.
constexpr int READS_PER_NOTIFICATION = 64;

std::string describe(int error, std::string_view path) {
  std::string text;
  if (error == ENOENT) {
    text = "No path was found.";
  } else if (error == ENOSPC) {
    text = "The system limit on watched folders (fs.inotify.max_user_watches) was reached (os error 28)";
  } else {
    text = service::os_error(error);
  }
  return text + " about " + std::string(path);
}

bool out_of_watches(int error) { return error == ENOSPC || error == ENOMEM; }

// What one wake-up of the notifier hands over.
struct Gathered {
  std::vector<stdfs::path> paths;
  std::unordered_set<std::string> seen;
  bool lost = false;
  std::vector<std::string> failures;

  void add(const std::string& path) {
    if (seen.insert(path).second) paths.emplace_back(path);
  }
  void failed(int error, std::string_view path) {
    lost = true;
    failures.push_back(describe(error, path));
  }
};

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(int fd, int wake, std::unique_ptr<Handler> handler)
      : fd_(fd), wake_(wake), handler_(std::move(handler)) {}

  ~InotifyNotifier() override {
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
      // The thread also ends when the descriptors close; nothing else to do.
    }
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_);
    handler_.reset();
  }

  void start() {
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "tovran-notify");
  }

  std::optional<std::string> watch(const stdfs::path& folder, bool recursive, Descend descend) override {
    const std::string path = service::normalise(service::absolute(folder)).native();
    auto shared = descend ? std::make_shared<const Descend>(std::move(descend)) : nullptr;
    std::lock_guard lock(mutex_);
    if (const int error = add(path, recursive, shared); error != 0) return describe(error, path);
    if (!recursive) return std::nullopt;
    if (const int error = add_below(path, shared, nullptr); error != 0) return describe(error, path);
    watch_above(path, shared);
    return std::nullopt;
  }

 private:
  struct Watched {
    std::string path;
    bool recursive = false;
    std::shared_ptr<const Descend> descend;  // none: every folder below
  };
  // A recursive watch, seen from the folder above it.
  struct Tracked {
    std::string name;
    std::string path;
    std::shared_ptr<const Descend> descend;
  };

  static bool descends(const std::shared_ptr<const Descend>& descend, const std::string& folder) {
    return !descend || (*descend)(stdfs::path(folder));
  }

  // Gives 0 or the error number. Folders found below a watch are never reached through a link:
  // one swapped in for a folder must not pull an outside tree into the watch.
  int add(const std::string& path, bool recursive, const std::shared_ptr<const Descend>& descend, bool below = false) {
    const int wd = ::inotify_add_watch(fd_, path.c_str(), MASK | (below ? IN_DONT_FOLLOW | IN_ONLYDIR : 0));
    if (wd < 0) return errno;
    auto& w = watches_[wd];
    w.recursive = w.recursive || recursive;
    w.path = path;
    w.descend = descend;
    return 0;
  }

  void watch_above(const std::string& path, const std::shared_ptr<const Descend>& descend) {
    const auto slash = path.rfind('/');
    if (path == "/" || slash == std::string::npos) return;
    const std::string above = slash == 0 ? "/" : path.substr(0, slash);
    const int wd = ::inotify_add_watch(fd_, above.c_str(), ABOVE_MASK);
    if (wd < 0) return;  // the watch works as before, only a removal of the folder itself goes unfollowed
    parents_[wd].push_back(Tracked{path.substr(slash + 1), path, descend});
  }

  // Watches every folder below `folder`, and with `found` collects everything there. Entries
  // that vanish meanwhile are skipped; only running out of watches is an error.
  int add_below(const std::string& folder, const std::shared_ptr<const Descend>& descend, Gathered* found) {
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir) return 0;
    std::string child = folder;
    if (!child.ends_with('/')) child += '/';
    const std::size_t base = child.size();
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir && found == nullptr) continue;
      child.resize(base);
      child += name;
      if (found != nullptr) found->add(child);
      if (!is_dir || !descends(descend, child)) continue;
      const int error = add(child, true, descend, true);
      if (out_of_watches(error)) return error;
      if (error != 0) continue;
      if (const int below = add_below(child, descend, found); below != 0) return below;
      child.resize(base);
    }
    return 0;
  }

  void forget_below(const std::string& folder) {
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (service::within(folder, it->second.path)) {
        ::inotify_rm_watch(fd_, it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Starts watching a folder that appeared, and reports what is already in it.
  void follow(const std::string& path, const std::shared_ptr<const Descend>& descend, bool below, Gathered& out) {
    // Watches of a folder moved in keep their old paths; start it afresh.
    forget_below(path);
    int error = add(path, true, descend, below);
    if (error == 0) error = add_below(path, descend, &out);
    if (out_of_watches(error)) out.failed(error, path);
  }

  void run() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      pollfd stop{wake_, POLLIN, 0};
      if (::poll(&stop, 1, LATENCY_MS) > 0) return;
      Gathered gathered;
      for (int reads = 0; reads < READS_PER_NOTIFICATION; ++reads) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          return;
        }
        // What dispatching throws (out of memory for a path) loses these events, never the
        // host: they are reported lost, so the host looks again.
        try {
          std::lock_guard lock(mutex_);
          for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            dispatch(*event, gathered);
          }
        } catch (...) {
          gathered.lost = true;
        }
      }
      try {
        if (!gathered.paths.empty() || gathered.lost) handler_->handle(Event{std::move(gathered.paths), gathered.lost});
        for (auto& failure : gathered.failures) handler_->handle(Failure{std::move(failure)});
      } catch (...) {
        // The handler could not take them (no memory); the next events still come.
      }
    }
  }

  void dispatch(const inotify_event& event, Gathered& out) {
    if (event.mask & IN_Q_OVERFLOW) {
      out.lost = true;
      return;
    }
    if (event.mask & IN_IGNORED) {
      watches_.erase(event.wd);
      parents_.erase(event.wd);
      return;
    }
    if (const auto above = parents_.find(event.wd); above != parents_.end() && event.len > 0) {
      for (const auto& tracked : above->second) {
        if (tracked.name != event.name) continue;
        if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
          forget_below(tracked.path);
          out.add(tracked.path);
        } else if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
          out.add(tracked.path);
          follow(tracked.path, tracked.descend, false, out);
        }
      }
    }
    const auto it = watches_.find(event.wd);
    if (it == watches_.end()) return;
    const Watched& watched = it->second;
    std::string path = watched.path;
    if (event.len > 0) {
      if (!path.ends_with('/')) path += '/';
      path += event.name;
    }
    out.add(path);
    if (!(event.mask & IN_ISDIR) || event.len == 0) return;
    if (event.mask & IN_MOVED_FROM) forget_below(path);
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && watched.recursive) {
      const auto descend = watched.descend;
      if (descends(descend, path)) follow(path, descend, true, out);
    }
  }

  int fd_;
  int wake_;
  std::unique_ptr<Handler> handler_;
  std::mutex mutex_;
  std::unordered_map<int, Watched> watches_;
  std::unordered_map<int, std::vector<Tracked>> parents_;
  std::thread thread_;
};

}  // namespace

Made make_notifier(std::unique_ptr<Handler> handler) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(service::os_error(errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(service::os_error(error));
  }
  auto notifier = std::make_unique<InotifyNotifier>(fd, wake, std::move(handler));
  try {
    notifier->start();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return notifier;
}

}  // namespace tovran::fs::notify
