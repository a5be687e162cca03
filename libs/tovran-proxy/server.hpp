#pragma once

// The engine's stages, as the connection, exchange and tunnel code call each other.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tovran-proxy/message.hpp"
#include "tovran-proxy/rule_set.hpp"
#include "tovran-proxy/shared.hpp"
#include "tovran-proxy/target.hpp"

namespace tovran::proxy::server {

using PeerRef = std::shared_ptr<const Peer>;
using OriginRef = std::shared_ptr<const Origin>;

// Accepts connections until the listener is stopped; `client` is the device of a device listener.
void accept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor,
                                    const std::shared_ptr<std::atomic<bool>>& stopped,
                                    const std::shared_ptr<Shared>& shared, const std::optional<FlowClient>& client);

class ClientWatch;

// Serves HTTP/1.1 on the stream until it ends; every request goes to `handle`. With a `watch`
// attached to the stream's socket, an exchange whose client leaves while it runs is cancelled.
template <class Stream>
boost::asio::awaitable<void> serve(Stream& stream, const std::shared_ptr<Shared>& shared, const PeerRef& peer,
                                        const OriginRef& origin, ClientWatch* watch = nullptr);

// One request: the proxy's own page, a CONNECT answer, or a recorded and ruled exchange.
// Throws `ExchangeError` (or any error) to end the request without an answer.
boost::asio::awaitable<Response> handle(Request request, const std::shared_ptr<Shared>& shared, const PeerRef& peer,
                                        const OriginRef& origin);

boost::asio::awaitable<Response> exchange_inner(Request request, Target target, std::uint32_t id, bool apply_rules,
                                                const std::shared_ptr<Shared>& shared);

// The answer to a CONNECT; once it is written the tunnel takes over the connection.
Response connect(const Request& request, std::shared_ptr<Shared> shared, PeerRef peer);

// Status for a mock answer: a final status from 200 to 999, else 200.
std::uint16_t mock_status(std::uint16_t asked);

// The path of a request URI without its query: what the proxy's own page looks at.
std::string page_path(std::string_view uri);

}  // namespace tovran::proxy::server
