#include <algorithm>
#include <charconv>
#include <cstring>
#include <unistd.h>

#include "tovran-proxy/client.hpp"
#include "tovran-work/text.hpp"

namespace tovran::proxy::client {

namespace {

constexpr std::string_view simulator_marker = "/CoreSimulator/";

bool in_simulator(std::string_view path) { return path.find(simulator_marker) != std::string_view::npos; }

std::optional<std::string> cached_path(Cache& cache, const sys::Listed& process) {
  if (process.instance != 0) {
    std::lock_guard lock(cache.paths.mutex);
    if (auto it = cache.paths.by_pid.find(process.pid);
        it != cache.paths.by_pid.end() && it->second.instance == process.instance)
      return it->second.path;
  }
  auto read = sys::path(process.pid);
  if (read) {
    std::lock_guard lock(cache.paths.mutex);
    cache.paths.by_pid[process.pid] = {process.instance, *read};
  }
  return read;
}

void remember(Cache& cache, std::int32_t pid) {
  std::lock_guard lock(cache.recent.mutex);
  auto& q = cache.recent.pids;
  q.erase(std::remove(q.begin(), q.end(), pid), q.end());
  q.push_front(pid);
  if (q.size() > recent_limit) q.resize(recent_limit);
}

Simulator simulator_of(std::int32_t pid, const std::string& path) {
  Simulator sim;
  if (auto record = sys::arguments(pid)) {
    for (auto& [name, value] : environment_of(*record)) {
      if (name == "SIMULATOR_UDID") {
        sim.udid = std::move(value);
        return sim;
      }
    }
  }
  sim.udid = udid_in_path(path);
  return sim;
}

bool is_hex_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

std::optional<Process> find(Cache& cache, std::uint16_t source_port, std::uint16_t proxy_port) {
  std::vector<sys::Listed> processes = sys::processes();
  std::erase_if(processes, [](const sys::Listed& p) { return p.pid <= 0; });
  {
    std::set<std::int32_t> listed;
    for (const auto& p : processes) listed.insert(p.pid);
    std::lock_guard lock(cache.paths.mutex);
    std::erase_if(cache.paths.by_pid, [&](const auto& entry) { return !listed.contains(entry.first); });
  }
  std::deque<std::int32_t> recent;
  {
    std::lock_guard lock(cache.recent.mutex);
    recent = cache.recent.pids;
  }

  const std::int32_t self = static_cast<std::int32_t>(::getpid());
  std::vector<std::pair<std::int32_t, std::string>> candidates;
  for (const auto& process : processes) {
    if (process.pid == self) continue;
    auto path = cached_path(cache, process);
    if (path && in_simulator(*path)) candidates.emplace_back(process.pid, std::move(*path));
  }
  if (candidates.empty()) return std::nullopt;
  const auto rank = [&](std::int32_t pid) {
    return static_cast<std::size_t>(std::find(recent.begin(), recent.end(), pid) - recent.begin());
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });

  // The connection's socket is looked up once; each candidate is then a scan of its descriptors.
  const std::set<std::uint64_t> sockets = sys::connection_sockets(source_port, proxy_port);
  if (sockets.empty()) return std::nullopt;
  for (auto& [pid, candidate_path] : candidates) {
    if (!sys::holds_socket(pid, sockets)) continue;
    remember(cache, pid);
    std::string path = sys::path(pid).value_or(candidate_path);
    {
      std::lock_guard lock(cache.paths.mutex);
      cache.paths.by_pid[pid].path = path;
    }
    Process process;
    process.name = display_name(path);
    if (in_simulator(path)) process.simulator = simulator_of(pid, path);
    process.pid = pid;
    return process;
  }
  return std::nullopt;
}

std::string display_name(std::string_view path) {
  std::string_view last;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    if (piece.ends_with(".app")) {
      while (piece.ends_with(".app")) piece.remove_suffix(4);
      return std::string(piece);
    }
    last = piece;
  }
  return std::string(last);
}

std::optional<std::string> udid_in_path(std::string_view path) {
  constexpr std::string_view devices = "/CoreSimulator/Devices/";
  const std::size_t at = path.find(devices);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(at + devices.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest.size() != 36 || !std::all_of(rest.begin(), rest.end(), is_hex_or_dash)) return std::nullopt;
  return std::string(rest);
}

std::vector<std::pair<std::string, std::string>> environment_of(std::string_view record) {
  std::vector<std::pair<std::string, std::string>> out;
  if (record.size() <= 3) return out;
  std::int32_t count = 0;
  std::memcpy(&count, record.data(), sizeof count);
  std::size_t at = 4;
  while (at < record.size() && record[at] != '\0') ++at;
  while (at < record.size() && record[at] == '\0') ++at;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::size_t end = record.find('\0', at);
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
  while (at < record.size()) {
    std::size_t end = record.find('\0', at);
    if (end == std::string_view::npos) end = record.size();
    const std::string_view piece = record.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) break;
    if (!text::is_valid_utf8(piece)) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
  }
  return out;
}

namespace proc {

namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90" or the IPv6 form: the port is the hex after the colon.
std::optional<std::uint16_t> port_of(std::string_view address) {
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.size() - colon - 1 != 4) return std::nullopt;
  return number<std::uint16_t>(address.substr(colon + 1), 16);
}

}  // namespace

std::set<std::uint64_t> sockets_in_table(std::string_view table, std::uint16_t local_port, std::uint16_t remote_port) {
  std::set<std::uint64_t> out;
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    const auto w = words(table.substr(at, end - at));
    at = end + 1;
    // sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode
    if (w.size() < 10 || !w[0].ends_with(':') || !number<std::uint64_t>(w[0].substr(0, w[0].size() - 1), 10)) continue;
    const auto local = port_of(w[1]);
    const auto remote = port_of(w[2]);
    const auto inode = number<std::uint64_t>(w[9], 10);
    if (local == local_port && remote == remote_port && inode && *inode != 0) out.insert(*inode);
  }
  return out;
}

std::optional<std::uint64_t> socket_of_link(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  return number<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1), 10);
}

std::string argument_record(std::string_view exe, std::string_view cmdline, std::string_view environ) {
  if (!cmdline.empty() && cmdline.back() != '\0') {
    // A command line cut short still counts its last argument.
    return argument_record(exe, std::string(cmdline) + '\0', environ);
  }
  const auto count = static_cast<std::int32_t>(std::count(cmdline.begin(), cmdline.end(), '\0'));
  std::string record(sizeof count, '\0');
  std::memcpy(record.data(), &count, sizeof count);
  record.append(exe);
  record.push_back('\0');
  record.append(cmdline);
  record.append(environ);
  if (!environ.empty() && environ.back() != '\0') record.push_back('\0');
  record.push_back('\0');
  return record;
}

}  // namespace proc

}  // namespace tovran::proxy::client
