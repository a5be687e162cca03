#pragma once

// Identification of the app behind a local connection. The process walk lives behind `find` so
// the engine only ever sees its result.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tovran::proxy::client {

struct Simulator {
  std::optional<std::string> udid;
};

struct Process {
  std::string name;
  std::optional<Simulator> simulator;
  std::int32_t pid = 0;
};

// What identification remembers between connections; one per running proxy.
class Cache {
 public:
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

 private:
  std::mutex mutex_;
};

// The process owning the local TCP connection from `source_port` to the proxy's `proxy_port`;
// absent when none is found. Blocks: run it off the proxy's workers.
std::optional<Process> find(Cache& cache, std::uint16_t source_port, std::uint16_t proxy_port);

}  // namespace tovran::proxy::client
