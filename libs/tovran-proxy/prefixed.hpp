#pragma once

#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace tovran::proxy::server {

// A stream with bytes already taken from it put back in front: reads drain `prefix` first, and
// everything else goes straight to the inner stream.
template <class Inner>
class Prefixed {
 public:
  using executor_type = typename Inner::executor_type;
  using lowest_layer_type = typename Inner::lowest_layer_type;

  Prefixed(Inner inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  executor_type get_executor() { return inner_.get_executor(); }
  lowest_layer_type& lowest_layer() { return inner_.lowest_layer(); }
  Inner& inner() { return inner_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (prefix_.empty()) {
            inner_.async_read_some(buffers, std::move(handler));
            return;
          }
          const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(prefix_));
          prefix_.erase(0, n);
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          boost::asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code(), n); });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return inner_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Inner inner_;
  std::string prefix_;
};

}  // namespace tovran::proxy::server
