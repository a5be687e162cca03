#pragma once

// Identification of the app behind a local connection. The process walk lives behind `find` so
// the engine only ever sees its result; the system's process tables are read through `sys`.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovran::proxy::client {

struct Simulator {
  std::optional<std::string> udid;
};

struct Process {
  std::string name;
  std::optional<Simulator> simulator;
  std::int32_t pid = 0;
};

// How many processes that owned an identified connection are tried first.
inline constexpr std::size_t recent_limit = 16;

// What identification remembers between connections; one per running proxy. The two locks are
// never held together.
class Cache {
 public:
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  struct Paths {
    std::mutex mutex;
    // Keyed by the process as well as its id: ids are reused (within seconds where processes are
    // many and ids few), and a path kept for an id's earlier process would misname the next.
    struct Seen {
      std::uint64_t instance = 0;
      std::string path;
    };
    std::map<std::int32_t, Seen> by_pid;
  } paths;
  struct Recent {
    std::mutex mutex;
    std::deque<std::int32_t> pids;  // most recent first, no duplicates
  } recent;
};

// The process owning the local TCP connection from `source_port` to the proxy's `proxy_port`;
// absent when none is found. Blocks: run it off the proxy's workers.
std::optional<Process> find(Cache& cache, std::uint16_t source_port, std::uint16_t proxy_port);

// The app's name: the outermost ".app" bundle in the path (without its ".app" endings), else the
// path's last component.
std::string display_name(std::string_view path);

// The simulator's id from the component after "/CoreSimulator/Devices/", when it has a UDID's form.
std::optional<std::string> udid_in_path(std::string_view path);

// The environment of an argument record: a 32-bit argument count, the executable path, NUL
// padding, the arguments and then "NAME=value" strings up to an empty one, all NUL-ended.
std::vector<std::pair<std::string, std::string>> environment_of(std::string_view record);

// What identification asks of the system about its processes.
namespace sys {

// A process as listed: its id, and a number that tells it from an earlier process of the same id
// (0 where the system gives none; such entries are read afresh each time).
struct Listed {
  std::int32_t pid = 0;
  std::uint64_t instance = 0;
};
// Every process, in the system's order.
std::vector<Listed> processes();
// The process's executable path, when it can be read and is UTF-8.
std::optional<std::string> path(std::int32_t pid);
// Whether the process holds one of the sockets named by `sockets` (from `connection_sockets`).
bool holds_socket(std::int32_t pid, const std::set<std::uint64_t>& sockets);
// The sockets of the TCP connections from local port `source_port` to remote port `proxy_port`.
std::set<std::uint64_t> connection_sockets(std::uint16_t source_port, std::uint16_t proxy_port);
// The process's argument record (the form `environment_of` reads), when it can be read.
std::optional<std::string> arguments(std::int32_t pid);

}  // namespace sys

// Readers of the system's tables, apart so they can be tested on any text.
namespace proc {

// The socket ids of the rows of a /proc/net/tcp or tcp6 table whose local port is `local_port`
// and remote port `remote_port`. Rows that do not parse are skipped.
std::set<std::uint64_t> sockets_in_table(std::string_view table, std::uint16_t local_port, std::uint16_t remote_port);
// The socket id of a descriptor link "socket:[N]".
std::optional<std::uint64_t> socket_of_link(std::string_view link);
// The argument record of a process from its executable path, its NUL-separated command line and
// its NUL-separated environment.
std::string argument_record(std::string_view exe, std::string_view cmdline, std::string_view environ);

}  // namespace proc

}  // namespace tovran::proxy::client
