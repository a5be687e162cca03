#pragma once

// Breakpoint holds: an exchange waits for the host's decision on a one-shot channel, and the
// host's thread hands the decision over without waiting for the exchange.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tovran-proxy/flow.hpp"
#include "tovran-proxy/shared.hpp"

namespace tovran::proxy::server {

struct Resume {
  struct Continue {};
  struct Abort {};
  struct Request {
    std::string method;
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;  // absent: the held body stays
  };
  struct Response {
    std::uint16_t status = 0;
    HeaderList headers;
    std::optional<std::string> body;  // absent: the held body stays
  };
  std::variant<Continue, Abort, Request, Response> decision;
};

inline constexpr std::string_view no_longer_held = "That request is no longer held";
inline constexpr std::string_view stopped_while_held = "Proxy stopped while it was held";

// Marks flow `id` paused on `side` by `holder` and waits for the host. A hold whose sender is
// dropped (the proxy stopping, a newer hold of the same flow) ends as an abort. When the waiting
// exchange is dropped first, the hold is forgotten and the flow failed.
boost::asio::awaitable<Resume> hold(std::shared_ptr<Shared> shared, std::uint32_t id, Side side, std::string holder);

// Hands the decision to the exchange holding flow `id`; it wakes on one of the proxy's threads.
std::expected<void, std::string> resume(Shared& shared, std::uint32_t id, Resume decision);

// The proxy stops: every held flow fails with the stop's reason, which its waiting exchange, woken
// afterwards, leaves as the flow's last word; a flow reaching its breakpoint from now on fails
// with it at once.
void stop_holds(Shared& shared);

}  // namespace tovran::proxy::server
