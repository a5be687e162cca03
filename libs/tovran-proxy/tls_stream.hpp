#pragma once

// TLS over any Asio byte stream, for the proxy's connections on both sides. A write encrypts all it
// is given (up to `tls::write_batch`) and hands the records to the socket in one write; a read
// takes whatever the socket holds (up to `tls::receive_size`) and decrypts record after record
// from it. Asio's own TLS stream moves each 16 KiB record through a system call and an operation
// of its own, which made an intercepted download cost several times a direct one.
//
// One read and one write may be outstanding at once, both from the same strand. Only one of them
// writes to the socket at a time: records a read has to send (an alert, an answer to a key
// update) wait for a write under way, which sends them too. Error codes are those of Asio's
// stream: `asio::error::eof` after the peer's close_notify, `ssl::error::stream_truncated` when its
// connection ends without one, OpenSSL's own errors in Asio's SSL category.

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "tovran-proxy/tls_engine.hpp"
#include "tovran-proxy/whole_write.hpp"

namespace tovran::proxy::server {

template <class Next>
class TlsStream {
 public:
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::lowest_layer_type;
  using executor_type = typename Next::executor_type;

  // Takes its own reference to `context`.
  TlsStream(Next next, SSL_CTX* context)
      : next_(std::move(next)), core_(std::make_unique<Core>(context, next_.get_executor())) {}
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;

  executor_type get_executor() { return next_.get_executor(); }
  SSL* native_handle() { return core_->engine.ssl(); }
  Next& next_layer() { return next_; }
  lowest_layer_type& lowest_layer() { return next_.lowest_layer(); }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        HandshakeOp{this, type == boost::asio::ssl::stream_base::server}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp{this, first_buffer(buffers)}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<Buffers>{this, buffers}, token, next_);
  }

 private:
  struct Core {
    Core(SSL_CTX* context, const executor_type& ex) : engine(context), gate(ex) {}
    tls::Engine engine;
    std::string sending;         // records being written to the socket
    bool writing = false;        // an operation is writing `sending` to the socket
    bool waiting = false;        // a write waits on `gate` for that to end
    boost::asio::steady_timer gate;
    boost::system::error_code write_error;  // once writing failed, the stream writes no more
    boost::system::error_code read_error;   // met after bytes that a read handed on first
  };

  template <class Buffers>
  static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer b(*it); b.size() > 0) return b;
    }
    return {};
  }

  // Writes all the records waiting, those others added meanwhile too; then lets a waiting write go.
  // `self` comes back with the write's outcome.
  template <class Self>
  void flush(Self& self) {
    Core& c = *core_;
    c.writing = true;
    c.engine.take_output(c.sending);
    // All in one system call where the socket takes it.
    const auto records = boost::asio::buffer(c.sending);
    boost::asio::async_write(next_, records, all_at_once(records), std::move(self));
  }
  // After one write of `flush`: true when all is written or it failed (then `writing` is over).
  bool flushed(const boost::system::error_code& ec) {
    Core& c = *core_;
    if (ec && !c.write_error) c.write_error = ec;
    if (!ec && c.engine.has_output()) return false;
    c.writing = false;
    if (c.waiting) c.gate.cancel();
    return true;
  }

  // After a receive for a handshake or a read: the error that ends the operation, or none when the
  // engine may take its next step with what came.
  boost::system::error_code received(const boost::system::error_code& ec, std::size_t n,
                                     boost::asio::cancellation_type cancelled) {
    if (ec) return ec == boost::asio::error::eof ? core_->engine.end_of_input() : ec;
    core_->engine.input_added(n);
    if (cancelled != boost::asio::cancellation_type::none) return boost::asio::error::operation_aborted;
    return {};
  }

  // Handshakes and reads share their course: a step of the engine; records it made go out
  // (unless a write under way takes them); more ciphertext is read when the step wants it.
  struct HandshakeOp {
    HandshakeOp(TlsStream* s, bool as_server) : stream(s), server(as_server) {}
    TlsStream* stream;
    bool server;
    enum { start, flushing, receiving, posted } state = start;
    tls::Step step{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      TlsStream& s = *stream;
      Core& c = *s.core_;
      switch (state) {
        case start:
          break;
        case flushing:
          if (!s.flushed(ec)) return s.flush(self);
          if (ec && !step.error) step.error = ec;
          return after_step(self);
        case receiving:
          if (auto failed = s.received(ec, n, self.cancelled())) return self.complete(failed);
          break;
        case posted:
          return self.complete(step.error);
      }
      step = c.engine.handshake(server);
      if (c.engine.has_output()) {
        state = flushing;
        return s.flush(self);
      }
      after_step(self);
    }

    template <class Self>
    void after_step(Self& self) {
      TlsStream& s = *stream;
      if (!step.error && step.wants_input) {
        state = receiving;
        return s.next_.async_read_some(s.core_->engine.input_space(), std::move(self));
      }
      if (state == start) {
        state = posted;
        return boost::asio::post(std::move(self));
      }
      self.complete(step.error);
    }
  };

  struct ReadOp {
    ReadOp(TlsStream* s, boost::asio::mutable_buffer b) : stream(s), buffer(b) {}
    TlsStream* stream;
    boost::asio::mutable_buffer buffer;
    enum { start, flushing, receiving, posted } state = start;
    tls::Step step{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      TlsStream& s = *stream;
      Core& c = *s.core_;
      switch (state) {
        case start:
          if (buffer.size() == 0) return post_result(self, {});
          if (c.read_error) return post_result(self, std::exchange(c.read_error, {}));
          break;
        case flushing:
          if (!s.flushed(ec)) return s.flush(self);
          return after_step(self);
        case receiving:
          if (auto failed = s.received(ec, n, self.cancelled())) return complete(self, failed);
          break;
        case posted:
          return complete(self, step.error);
      }
      step = c.engine.read(static_cast<char*>(buffer.data()), buffer.size());
      // Records a read makes go out now, unless a write under way will send them.
      if (c.engine.has_output() && !c.writing && !c.write_error) {
        state = flushing;
        return s.flush(self);
      }
      after_step(self);
    }

    template <class Self>
    void after_step(Self& self) {
      TlsStream& s = *stream;
      if (step.bytes > 0) {
        // What was read goes first; an error met after it waits for the next read.
        s.core_->read_error = step.error;
        step.error = {};
      } else if (!step.error && step.wants_input) {
        state = receiving;
        return s.next_.async_read_some(s.core_->engine.input_space(), std::move(self));
      }
      if (state == start) return post_result(self, step.error);
      complete(self, step.error);
    }

    template <class Self>
    void post_result(Self& self, boost::system::error_code ec) {
      state = posted;
      step.error = ec;
      boost::asio::post(std::move(self));
    }

    template <class Self>
    void complete(Self& self, boost::system::error_code ec) {
      self.complete(ec, ec ? 0 : step.bytes);
    }
  };

  template <class Buffers>
  struct WriteOp {
    WriteOp(TlsStream* s, const Buffers& b) : stream(s), buffers(b) {}
    TlsStream* stream;
    Buffers buffers;
    enum { start, waiting, flushing, posted } state = start;
    std::size_t taken = 0;
    boost::system::error_code error;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      TlsStream& s = *stream;
      Core& c = *s.core_;
      switch (state) {
        case start:
          break;
        case waiting:
          c.waiting = false;
          if (self.cancelled() != boost::asio::cancellation_type::none) {
            return self.complete(boost::asio::error::operation_aborted, 0);
          }
          // The read that wrote has mostly sent these records along with its own.
          return send(self);
        case flushing:
          if (!s.flushed(ec)) return s.flush(self);
          return self.complete(c.write_error, c.write_error ? 0 : taken);
        case posted:
          return self.complete(error, error ? 0 : taken);
      }
      if (c.write_error) return post_result(self, c.write_error);
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        const boost::asio::const_buffer b(*it);
        const std::size_t size = std::min(b.size(), tls::write_batch - taken);
        if (size == 0) {
          if (taken == tls::write_batch) break;
          continue;
        }
        const tls::Step step = c.engine.write(static_cast<const char*>(b.data()), size);
        taken += step.bytes;
        // OpenSSL refuses to write only on a connection that has failed already.
        if (step.error) return post_result(self, step.error);
      }
      send(self);
    }

    template <class Self>
    void send(Self& self) {
      TlsStream& s = *stream;
      Core& c = *s.core_;
      if (c.write_error) return finish(self, c.write_error);
      if (!c.engine.has_output()) return finish(self, {});
      if (c.writing) {
        state = waiting;
        c.waiting = true;
        c.gate.expires_at(boost::asio::steady_timer::time_point::max());
        return c.gate.async_wait(std::move(self));
      }
      state = flushing;
      s.flush(self);
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec) {
      if (state == start) return post_result(self, ec);
      self.complete(ec, ec ? 0 : taken);
    }

    template <class Self>
    void post_result(Self& self, boost::system::error_code ec) {
      state = posted;
      error = ec;
      boost::asio::post(std::move(self));
    }
  };

  Next next_;
  std::unique_ptr<Core> core_;
};

}  // namespace tovran::proxy::server
