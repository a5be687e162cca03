#include "tovran-proxy/client.hpp"

namespace tovran::proxy::client {

// Nothing is traced yet on Linux: every local connection counts as a process of this machine.
std::optional<Process> find(Cache&, std::uint16_t, std::uint16_t) { return std::nullopt; }

}  // namespace tovran::proxy::client
