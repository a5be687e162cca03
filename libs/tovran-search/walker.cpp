#include "tovran-search/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "tovran-fs/inside.hpp"
#include "tovran-fs/noise.hpp"
#include "tovran-search/ignore.hpp"
#include "tovran-search/rule_sources.hpp"
#include "tovran-work/cpus.hpp"
#include "tovran-work/fd.hpp"
#include "tovran-work/text.hpp"

namespace tovran::search {

namespace {

constexpr unsigned MAX_THREADS = 12;

struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

struct DirWork {
  std::string path;
  std::string relative;  // below the walk root, "" for the root itself
  std::shared_ptr<const ignore::Frame> frame;
  bool is_root = false;
};

struct Name {
  std::string_view name;
  unsigned char type;
};

FileType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::file;
  if (S_ISDIR(mode)) return FileType::folder;
  if (S_ISLNK(mode)) return FileType::link;
  return FileType::other;
}

FileType type_of_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return FileType::file;
    case DT_DIR: return FileType::folder;
    case DT_LNK: return FileType::link;
    default: return FileType::other;
  }
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::vector<std::string> normal_parts(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(s);
  }
  return parts;
}

std::optional<std::string> relative_bytes(const Roots& roots, const std::filesystem::path& path) {
  for (const auto& root : roots)
    if (auto rest = below(root, path)) return rest;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> below(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (!fs::service::inside(root, path)) return std::nullopt;
  const auto root_parts = normal_parts(root);
  const auto parts = normal_parts(path);
  std::string rest;
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest += parts[i];
  }
  return rest;
}

const struct stat* WalkEntry::metadata() const {
  if (!stat_done_) {
    stat_done_ = true;
    stat_ok_ = ::fstatat(dir_fd_, stat_name_, &stat_, AT_SYMLINK_NOFOLLOW) == 0;
  }
  return stat_ok_ ? &stat_ : nullptr;
}

int WalkEntry::open(int flags) const { return ::openat(dir_fd_, stat_name_, flags | O_NOFOLLOW | O_CLOEXEC); }

class WalkRun {
 public:
  explicit WalkRun(const Walker& w) : walker_(w) {
    // Nested roots change which root an entry is relative to; only then is it worked out per entry.
    for (std::size_t i = 0; i < w.roots.size() && !overlapping_; ++i)
      for (std::size_t j = 0; j < w.roots.size(); ++j)
        if (i != j && fs::service::inside(w.roots[i], w.roots[j])) overlapping_ = true;
  }

  bool run(const std::function<Visitor()>& make_visitor) {
    std::vector<std::string> file_roots;
    for (const auto& root : walker_.roots) {
      struct stat st;
      const std::string text = root.native();
      if (::stat(text.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        file_roots.push_back(text);
        continue;
      }
      queue_.push_back(DirWork{text, "", ignore::frame_for_root(text, walker_.honour_ignore, walker_.sources), true});
      ++pending_;
    }
    const unsigned n = std::max(1u, walker_.threads);
    // What a visitor throws (out of memory, say) stops the whole walk and reaches the caller once
    // every thread has ended; on a helper it would end the process.
    std::exception_ptr error;
    auto thread_body = [&](bool first) {
      try {
        Visitor visit = make_visitor();
        if (first) visit_file_roots(file_roots, visit);
        work(visit);
      } catch (...) {
        {
          std::lock_guard lock(mutex_);
          if (!error) error = std::current_exception();
        }
        stop();
      }
    };
    // The calling thread is one of the walkers; fewer helpers (if the system refuses threads)
    // only make the walk slower, never partial.
    std::vector<std::jthread> helpers;
    try {
      for (unsigned i = 1; i < n; ++i) helpers.emplace_back(thread_body, false);
    } catch (const std::system_error&) {
    }
    thread_body(true);
    helpers.clear();  // joins
    if (error) std::rethrow_exception(error);
    return !short_of_resources_.load();
  }

 private:
  // A root that is a file is delivered as it is, never filtered.
  void visit_file_roots(const std::vector<std::string>& roots, Visitor& visit) {
    for (const auto& root : roots) {
      if (stopped()) return;
      WalkEntry e;
      e.path_ = root;
      const auto slash = root.rfind('/');
      e.name_ = slash == std::string::npos ? std::string_view(root) : std::string_view(root).substr(slash + 1);
      std::optional<std::string> rel;
      if (overlapping_) rel = relative_bytes(walker_.roots, root);
      e.relative_ = rel ? std::string_view(*rel) : std::string_view{};
      e.dir_fd_ = AT_FDCWD;
      e.stat_name_ = root.c_str();
      const auto* st = e.metadata();
      e.type_ = st ? type_of_mode(st->st_mode) : FileType::other;
      if (visit(e) == Visit::stop) stop();
    }
  }

  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

  void stop() {
    stop_.store(true, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  }

  void work(Visitor& visit) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      DirWork job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty() || pending_ == 0 || stopped(); });
        if (stopped() || queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!stopped()) process(job, visit, buffer);
      std::lock_guard lock(mutex_);
      if (--pending_ == 0) wake_.notify_all();
    }
  }

  void process(DirWork& job, Visitor& visit, std::vector<char>& buffer) {
    // Only a root may be reached through a link: it is the user's choice of folder.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (job.is_root ? 0 : O_NOFOLLOW);
    const Fd folder_fd(::open(job.path.c_str(), flags));
    const int fd = folder_fd.get();
    if (fd < 0) {
      if (short_of_resources(errno)) short_of_resources_.store(true);
      return;
    }
    std::string names;  // the folder's entries, read in full before any is delivered
    std::vector<std::pair<std::size_t, unsigned char>> found;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<linux_dirent64*>(buffer.data() + off);
        off += d->d_reclen;
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        found.emplace_back(names.size(), d->d_type);
        names.append(name);
        names.push_back('\0');
      }
    }
    bool has_dot_git = false, dot_git_is_dir = false, has_gitignore = false, has_dot_ignore = false;
    for (const auto& [at, type] : found) {
      const std::string_view name(names.data() + at);
      if (name == ".git") {
        has_dot_git = true;
        dot_git_is_dir = type == DT_DIR;
        if (type == DT_UNKNOWN) {
          struct stat st;
          dot_git_is_dir = ::fstatat(fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
      } else if (name == ".gitignore") {
        has_gitignore = true;
      } else if (name == ".ignore") {
        has_dot_ignore = true;
      }
    }
    // A root is where an ignore file is made most often: its absence is recorded too.
    if (walker_.sources && job.is_root) {
      if (!has_gitignore) walker_.sources->file(join(job.path, ".gitignore"), false, nullptr, nullptr);
      if (!has_dot_ignore) walker_.sources->file(join(job.path, ".ignore"), false, nullptr, nullptr);
    }
    const auto frame = ignore::enter_folder(job.frame, job.path, job.relative, fd, has_dot_git, dot_git_is_dir,
                                            has_gitignore, has_dot_ignore, walker_.sources);
    const bool check_ignore = frame->has_rules();

    std::string path, relative;
    std::optional<std::string> overlap_relative;
    for (const auto& [at, d_type] : found) {
      if (stopped()) break;
      const std::string_view name(names.data() + at);
      if (name.front() == '.') continue;
      WalkEntry e;
      e.dir_fd_ = fd;
      e.stat_name_ = names.data() + at;
      e.type_ = type_of_dirent(d_type);
      if (d_type == DT_UNKNOWN) {
        const auto* st = e.metadata();
        if (!st) continue;
        e.type_ = type_of_mode(st->st_mode);
      }
      const bool folder = e.type_ == FileType::folder;
      if (folder && fs::is_noise(name)) continue;
      relative.assign(job.relative);
      if (!relative.empty()) relative.push_back('/');
      relative.append(name);
      if (check_ignore && frame->ignored(relative, name, folder)) continue;
      path = join(job.path, name);
      e.path_ = path;
      e.name_ = name;
      if (overlapping_) {
        overlap_relative = relative_bytes(walker_.roots, path);
        e.relative_ = overlap_relative ? std::string_view(*overlap_relative) : std::string_view(path);
      } else {
        e.relative_ = relative;
      }
      if (visit(e) == Visit::stop) {
        stop();
        break;
      }
      if (folder) {
        std::lock_guard lock(mutex_);
        queue_.push_back(DirWork{path, relative, frame, false});
        ++pending_;
        wake_.notify_one();
      }
    }
  }

  const Walker& walker_;
  bool overlapping_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<DirWork> queue_;
  std::size_t pending_ = 0;  // folders queued or being read
  std::atomic<bool> stop_{false};
  std::atomic<bool> short_of_resources_{false};
};

bool Walker::run(const std::function<Visitor()>& make_visitor) const { return WalkRun(*this).run(make_visitor); }

std::optional<Walker> walker(const Roots& roots, bool honour_ignore) {
  if (roots.empty()) return std::nullopt;
  return Walker{roots, honour_ignore, std::clamp(usable_cpus(), 1u, MAX_THREADS)};
}

std::string relative_to(const Roots& roots, const std::filesystem::path& path) {
  if (auto rest = relative_bytes(roots, path)) return text::lossy_utf8(*rest);
  return text::lossy_utf8(path.native());
}

}  // namespace tovran::search
