#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "tovran-proxy/client.hpp"
#include "tovran-work/fd.hpp"
#include "tovran-work/text.hpp"

// The process tables come from /proc: a process is a numeric entry, its path the link "exe", its
// sockets the "socket:[N]" links among its descriptors, and the connection the row of
// /proc/net/tcp or tcp6 (where dual-stack clients' IPv4-mapped sockets are) with its two ports.

namespace tovran::proxy::client {

namespace {

// The system's own bound on a process's arguments and environment together.
std::size_t arguments_limit() {
  const long limit = ::sysconf(_SC_ARG_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : std::size_t{2} << 20;
}

// A whole /proc file, up to `limit` bytes; /proc files report no size, so they are read to EOF.
std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string out;
  char buffer[16384];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::optional<std::string> read_link(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 1) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::optional<std::int32_t> pid_of(const char* name) {
  std::int32_t pid = 0;
  const char* end = name + std::char_traits<char>::length(name);
  auto [last, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || last != end) return std::nullopt;
  return pid;
}

}  // namespace

namespace sys {

std::vector<Listed> processes() {
  std::vector<Listed> out;
  Dir dir(::opendir("/proc"));
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir.get())) {
    // A process's /proc folder gets an inode of its own, so a later process of the same id lists
    // another number (one process may list a new number too: that costs a fresh read only).
    if (auto pid = pid_of(entry->d_name)) out.push_back({*pid, static_cast<std::uint64_t>(entry->d_ino)});
  }
  return out;
}

std::optional<std::string> path(std::int32_t pid) {
  auto link = read_link("/proc/" + std::to_string(pid) + "/exe");
  if (!link || !text::is_valid_utf8(*link)) return std::nullopt;
  return link;
}

bool holds_socket(std::int32_t pid, const std::set<std::uint64_t>& sockets) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  Dir dir(::opendir(folder.c_str()));
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!pid_of(entry->d_name)) continue;
    auto link = read_link(folder + "/" + entry->d_name);
    if (!link) continue;
    if (auto socket = proc::socket_of_link(*link); socket && sockets.contains(*socket)) return true;
  }
  return false;
}

std::set<std::uint64_t> connection_sockets(std::uint16_t source_port, std::uint16_t proxy_port) {
  std::set<std::uint64_t> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto text = read_file(table, std::size_t{64} << 20)) out.merge(proc::sockets_in_table(*text, source_port, proxy_port));
  }
  return out;
}

std::optional<std::string> arguments(std::int32_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::size_t limit = arguments_limit();
  auto exe = path(pid);
  auto cmdline = read_file(base + "/cmdline", limit);
  auto environ = read_file(base + "/environ", limit);
  if (!exe || !cmdline || !environ) return std::nullopt;
  std::string record = proc::argument_record(*exe, *cmdline, *environ);
  if (record.size() > limit) record.resize(limit);
  return record;
}

}  // namespace sys

}  // namespace tovran::proxy::client
