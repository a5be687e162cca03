#include "tovran-proxy/client_watch.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

namespace tovran::proxy::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool peer_closed(tcp::socket& socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  // A FIN received leaves the connection in CLOSE_WAIT, a reset closes it; an upload the proxy
  // has not read yet keeps a peek answering with its bytes meanwhile.
  return info.tcpi_state != TCP_ESTABLISHED;
}

void ClientWatch::begin() {
  ++round_;
  watching_ = true;
  fired_ = false;
  asio::post(socket_->get_executor(), [self = shared_from_this(), round = round_] {
    if (self->current(round)) self->wait(round);
  });
}

void ClientWatch::stop() {
  watching_ = false;
  stop_wait_.emit(asio::cancellation_type::all);
  if (pause_) pause_->cancel();
}

void ClientWatch::wait(std::uint64_t round) {
  socket_->async_receive(asio::buffer(&peeked_, 1), tcp::socket::message_peek,
                         asio::bind_cancellation_slot(stop_wait_.slot(), [self = shared_from_this(), round](
                                                                            boost::system::error_code ec, std::size_t) {
                           self->woken(round, ec);
                         }));
}

void ClientWatch::woken(std::uint64_t round, boost::system::error_code ec) {
  if (!current(round) || ec == asio::error::operation_aborted) return;
  if (!ec && !peer_closed(*socket_)) {
    // Unread bytes (a body, a next request) from a client still there: look again a little later.
    if (!pause_) pause_.emplace(socket_->get_executor());
    pause_->expires_after(std::chrono::milliseconds(100));
    pause_->async_wait([self = shared_from_this(), round](boost::system::error_code waited) {
      if (!waited && self->current(round)) self->wait(round);
    });
    return;
  }
  // The end of the stream, a failed socket, or a close behind bytes still unread: the client has gone.
  fired_ = true;
  gone_.emit(asio::cancellation_type::terminal);
}

}  // namespace tovran::proxy::server
