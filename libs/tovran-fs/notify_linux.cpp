// The notifier over inotify. inotify watches single folders, so recursion is ours: every folder
// below a recursive watch gets its own watch, and folders that appear later (created, or moved
// in from elsewhere) are watched as they arrive and scanned, because files can land in them
// before their watch exists.

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovran-fs/dir.hpp"
#include "tovran-fs/notify.hpp"
#include "tovran-fs/paths.hpp"
#include "tovran-fs/service.hpp"

namespace tovran::fs::notify {

namespace {

namespace stdfs = std::filesystem;

constexpr std::uint32_t MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;

std::string describe(int error, const stdfs::path& path) {
  std::string text;
  if (error == ENOENT) {
    text = "No path was found.";
  } else if (error == ENOSPC) {
    text = "The system limit on watched folders (fs.inotify.max_user_watches) was reached (os error 28)";
  } else {
    text = service::os_error(error);
  }
  return text + " about " + path.string();
}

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
    const auto path = service::normalise(service::absolute(folder));
    auto shared = descend ? std::make_shared<const Descend>(std::move(descend)) : nullptr;
    std::lock_guard lock(mutex_);
    if (const int error = add(path, recursive, shared); error != 0) return describe(error, path);
    if (!recursive) return std::nullopt;
    std::vector<stdfs::path> ignored;
    if (const int error = add_below(path, shared, ignored); error != 0) return describe(error, path);
    return std::nullopt;
  }

 private:
  struct Watched {
    stdfs::path path;
    bool recursive = false;
    std::shared_ptr<const Descend> descend;  // none: every folder below
  };

  static bool descends(const std::shared_ptr<const Descend>& descend, const stdfs::path& folder) {
    return !descend || (*descend)(folder);
  }

  // Gives 0 or the error number. Folders found below a watch are never reached through a link:
  // one swapped in for a folder must not pull an outside tree into the watch.
  int add(const stdfs::path& path, bool recursive, const std::shared_ptr<const Descend>& descend,
          bool below = false) {
    const int wd = ::inotify_add_watch(fd_, path.c_str(), MASK | (below ? IN_DONT_FOLLOW | IN_ONLYDIR : 0));
    if (wd < 0) return errno;
    auto& w = watches_[wd];
    w.recursive = w.recursive || recursive;
    w.path = path;
    w.descend = descend;
    return 0;
  }

  // Watches every folder below `folder` and collects everything found there. Entries that vanish
  // meanwhile are skipped; only running out of watches is an error.
  int add_below(const stdfs::path& folder, const std::shared_ptr<const Descend>& descend,
                std::vector<stdfs::path>& found) {
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir) return 0;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      auto child = folder / name;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      found.push_back(child);
      if (!is_dir || !descends(descend, child)) continue;
      const int error = add(child, true, descend, true);
      if (error == ENOSPC || error == ENOMEM) return error;
      if (error != 0) continue;
      if (const int below = add_below(child, descend, found); below != 0) return below;
    }
    return 0;
  }

  void forget_below(const stdfs::path& folder) {
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (service::inside(folder, it->second.path)) {
        ::inotify_rm_watch(fd_, it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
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
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        dispatch(*event);
      }
    }
  }

  void dispatch(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      handler_->handle(Event{});
      return;
    }
    Event out;
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      const auto it = watches_.find(event.wd);
      if (it == watches_.end()) return;
      if (event.mask & IN_IGNORED) {
        watches_.erase(it);
        return;
      }
      const Watched watched = it->second;
      const stdfs::path path = event.len > 0 ? watched.path / event.name : watched.path;
      out.paths.push_back(path);
      if ((event.mask & IN_ISDIR) && event.len > 0) {
        if (event.mask & IN_MOVED_FROM) forget_below(path);
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && watched.recursive && descends(watched.descend, path)) {
          // Watches of a folder moved in keep their old paths; start it afresh.
          forget_below(path);
          int error = add(path, true, watched.descend, true);
          if (error == 0) error = add_below(path, watched.descend, out.paths);
          if (error == ENOSPC || error == ENOMEM) failure = describe(error, path);
        }
      }
    }
    handler_->handle(std::move(out));
    if (failure) handler_->handle(Failure{*failure});
  }

  int fd_;
  int wake_;
  std::unique_ptr<Handler> handler_;
  std::mutex mutex_;
  std::map<int, Watched> watches_;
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
