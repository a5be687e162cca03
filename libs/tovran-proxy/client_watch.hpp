#pragma once

// Watches the client while an exchange runs: when the client closes its side or its socket fails,
// it cancels the exchange, which drops what waits for the client (a held flow among them). Bytes
// the client sent already are only looked at, and do not hide its leaving: a client that closed
// or reset its connection has left however much of its upload still waits unread. Plain
// completion handlers on the connection's strand: a second task racing the exchange cost a third
// of a keep-alive request.
//
// One watch serves every exchange of a connection (plain, or the tunnel an app's HTTP/1.1 runs
// in once decrypted), and the exchange runs inside the connection's own task: a task spawned for
// each exchange cost its frames, executor copies and two dispatches per request. So the watch
// cancels through the connection task's slot; its signal lives as long as that task (the task's
// cancellation state is kept in the signal's memory). Between exchanges the watch neither waits
// nor cancels, and `round_` tells a late completion of an earlier exchange's wait from the
// present one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tovran::proxy::server {

class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
 public:
  // The slot the connection's task is spawned with.
  boost::asio::cancellation_slot connection_slot() { return gone_.slot(); }
  // The client's socket; an intercepted tunnel's, under its TLS.
  void attach(boost::asio::ip::tcp::socket& socket) { socket_ = &socket; }
  // Whether the client went before the present exchange ended.
  bool fired() const { return fired_; }

  // An exchange begins. The watch starts looking once the exchange has run up to its first wait,
  // which has mostly sent the request on: arming it may cost a system call that need not come
  // before the request leaves.
  void begin();
  // The exchange has ended: whatever the client does now is the connection's business.
  void stop();

 private:
  // A peeking receive waits in the reactor as the socket is registered: a wait for readability
  // takes Asio's path that re-registers the socket with epoll, a system call on every request.
  void wait(std::uint64_t round);
  bool current(std::uint64_t round) const { return watching_ && round == round_; }
  void woken(std::uint64_t round, boost::system::error_code ec);

  boost::asio::ip::tcp::socket* socket_ = nullptr;  // touched only while an exchange runs: the connection may be gone after
  // Made when first needed: a timer for every connection cost a look-up of the timer service.
  std::optional<boost::asio::steady_timer> pause_;
  boost::asio::cancellation_signal gone_;
  boost::asio::cancellation_signal stop_wait_;
  std::uint64_t round_ = 0;
  bool watching_ = false;
  bool fired_ = false;
  char peeked_ = 0;
};

// Whether the peer of a connected socket has closed its side or reset the connection, though
// bytes it sent before may still wait unread.
bool peer_closed(boost::asio::ip::tcp::socket& socket);

}  // namespace tovran::proxy::server
