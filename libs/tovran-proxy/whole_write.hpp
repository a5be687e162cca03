#pragma once

// Asio's own `transfer_all` hands a stream at most 64 KiB per call, so a 64 KiB body piece behind
// its head (or the last record of one) went out in a send of its own and woke the reader twice.
// `all_at_once(buffers)` asks the stream for everything still unwritten in each call.

#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace tovran::proxy::server {

struct AllAtOnce {
  std::size_t total;
  std::size_t operator()(const boost::system::error_code& ec, std::size_t done) const {
    return ec ? 0 : total - done;
  }
};

template <class Buffers>
AllAtOnce all_at_once(const Buffers& buffers) {
  return {boost::asio::buffer_size(buffers)};
}

}  // namespace tovran::proxy::server
