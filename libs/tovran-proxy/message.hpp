#pragma once

// One request or response as the engine passes it between its stages.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "tovran-proxy/body.hpp"
#include "tovran-proxy/headers.hpp"
#include "tovran-proxy/prefixed.hpp"
#include "tovran-proxy/tls_stream.hpp"

namespace tovran::proxy::server {

struct Request {
  std::string method;
  std::string uri;
  unsigned version = 11;  // 10, 11 or 20
  HeaderMap headers;
  body::Boxed body;
};

// The client side of an intercepted tunnel: TLS over the connection, with the bytes read before
// the handshake put back in front.
using ClientTls = TlsStream<Prefixed<boost::asio::ip::tcp::socket>>;

// Takes over a client connection once the answer that hands it over (a CONNECT's 200, a 101) is
// written, with the bytes the connection had already read past the request head.
using ConnectionTaker = std::function<void(boost::asio::ip::tcp::socket, std::string)>;
using TlsConnectionTaker = std::function<void(ClientTls, std::string)>;

struct Response {
  std::uint16_t status = 200;
  // The upstream's own reason phrase, passed on as it came; absent for answers the proxy makes or
  // edits, which get the status's usual phrase.
  std::optional<std::string> reason;
  // The flow whose answer this is (0 for none): it is done only once the app got all of it.
  std::uint32_t flow = 0;
  HeaderMap headers;
  body::Boxed body;
  ConnectionTaker take_connection;
  TlsConnectionTaker take_tls_connection;  // a 101 inside an intercepted tunnel
};

// Ends one exchange without an answer: the client connection closes (or its stream resets).
class ExchangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "HTTP/1.1" and its kin, as the store records it.
std::string version_text(unsigned version);

// The usual reason phrase of a status ("Not Found"); empty for a status without one.
std::string_view reason_phrase(unsigned status);

}  // namespace tovran::proxy::server
