#include "tovran-fs/paths.hpp"

#include <climits>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>


namespace tovran::fs::service {

namespace stdfs = std::filesystem;

stdfs::path absolute(const stdfs::path& path) {
  if (path.empty()) return path;
  stdfs::path base;
  if (path.is_relative()) {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return path;
    base = cwd.get();
  }
  stdfs::path out = base;
  bool trailing = false;
  for (const auto& part : path) {
    trailing = part.empty();
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  if (trailing) out += "/";
  return out;
}

stdfs::path normalise(const stdfs::path& path) {
  std::vector<stdfs::path> kept;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  stdfs::path out = path.root_path();
  for (auto& part : kept) out /= part;
  return out;
}

std::optional<std::string> final_name(const stdfs::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path.relative_path()) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

namespace {

std::optional<stdfs::path> realpath_of(const stdfs::path& p) {
  char buffer[PATH_MAX];
  if (::realpath(p.c_str(), buffer) == nullptr) return std::nullopt;
  return stdfs::path(buffer);
}

// Longest chain of symbolic links followed before the path counts as unresolvable, as the kernel.
constexpr int MAX_LINK_HOPS = 40;

}  // namespace

stdfs::path canonical(const stdfs::path& path) {
  const stdfs::path start = normalise(service::absolute(path));
  stdfs::path p = start;
  for (int hops = 0; hops <= MAX_LINK_HOPS; ++hops) {
    std::vector<stdfs::path> rest;  // components below the part that resolves, last first
    stdfs::path probe = p;
    std::optional<stdfs::path> resolved;
    while (true) {
      resolved = realpath_of(probe);
      if (resolved) break;
      if (!probe.has_relative_path()) return start;
      rest.push_back(probe.filename());
      probe = probe.parent_path();
    }
    if (rest.empty()) return *resolved;
    // The first component that does not resolve may be a dangling link: what the kernel creates
    // through it is its target, so containment has to be judged there.
    const stdfs::path first = *resolved / rest.back();
    struct stat st{};
    if (::lstat(first.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      stdfs::path out = *resolved;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
      return out;
    }
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(first.c_str(), target.data(), target.size());
    if (n < 0) return start;
    target.resize(static_cast<std::size_t>(n));
    stdfs::path next = stdfs::path(target).is_absolute() ? stdfs::path(target) : *resolved / target;
    for (auto it = std::next(rest.rbegin()); it != rest.rend(); ++it) next /= *it;
    p = std::move(next);
  }
  return start;
}

}  // namespace tovran::fs::service
