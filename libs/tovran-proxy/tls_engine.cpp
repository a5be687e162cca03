#include "tovran-proxy/tls_engine.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>

#include "tovran-proxy/openssl_util.hpp"

namespace tovran::proxy::server::tls {

namespace asio = boost::asio;

Engine::Engine(SSL_CTX* context) : ssl_(SSL_new(context)) {
  if (!ssl_) throw std::runtime_error(ssl_errors("could not make a TLS connection"));
  BIO* bio = BIO_new(bio_method());
  if (!bio) {
    SSL_free(ssl_);
    throw std::runtime_error(ssl_errors("could not make a TLS connection"));
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  // An idle connection keeps no record buffers.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

Engine::~Engine() { SSL_free(ssl_); }

Step Engine::handshake(bool server) {
  if (!role_set_) {
    server ? SSL_set_accept_state(ssl_) : SSL_set_connect_state(ssl_);
    role_set_ = true;
  }
  ERR_clear_error();
  return finish(SSL_do_handshake(ssl_), 0);
}

Step Engine::read(char* data, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    ERR_clear_error();
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_, data + total, size - total, &n);
    if (result != 1) return finish(result, total);
    total += n;
  }
  return {{}, total, false};
}

Step Engine::write(const char* data, std::size_t size) {
  // The output never pushes back, so OpenSSL takes all of it at once.
  ERR_clear_error();
  std::size_t n = 0;
  const int result = SSL_write_ex(ssl_, data, size, &n);
  return finish(result, result == 1 ? n : 0);
}

// The same codes Asio's own TLS stream gives, which callers and their messages rely on.
Step Engine::finish(int result, std::size_t bytes) {
  const int code = SSL_get_error(ssl_, result);
  const auto queued = static_cast<int>(ERR_get_error());
  Step step{{}, bytes, false};
  switch (code) {
    case SSL_ERROR_NONE:
      break;
    case SSL_ERROR_WANT_READ:
      step.wants_input = true;
      break;
    case SSL_ERROR_ZERO_RETURN:
      step.error = asio::error::eof;
      break;
    case SSL_ERROR_SSL:
      step.error = boost::system::error_code(queued, asio::error::get_ssl_category());
      break;
    case SSL_ERROR_SYSCALL:
      step.error = queued == 0 ? boost::system::error_code(asio::ssl::error::unspecified_system_error)
                               : boost::system::error_code(queued, asio::error::get_ssl_category());
      break;
    default:
      step.error = asio::ssl::error::unexpected_result;
      break;
  }
  return step;
}

asio::mutable_buffer Engine::input_space() {
  if (!in_) in_ = std::make_unique_for_overwrite<char[]>(receive_size);
  // OpenSSL takes all there is before it asks for more, so this is mostly empty already.
  if (in_begin_ > 0) {
    std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  return asio::buffer(in_.get() + in_end_, receive_size - in_end_);
}

boost::system::error_code Engine::end_of_input() const {
  if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) return asio::error::eof;
  return asio::ssl::error::stream_truncated;
}

void Engine::take_output(std::string& sending) {
  sending.clear();
  std::swap(sending, out_);
}

int Engine::bio_read(BIO* bio, char* data, int size) {
  auto* self = static_cast<Engine*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), self->in_end_ - self->in_begin_);
  if (n == 0) {
    // The end of the peer's stream is the stream's to judge, as it knows whether one came.
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(data, self->in_.get() + self->in_begin_, n);
  self->in_begin_ += n;
  return static_cast<int>(n);
}

int Engine::bio_write(BIO* bio, const char* data, int size) {
  auto* self = static_cast<Engine*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // Nothing may throw through OpenSSL's frames: memory that runs out fails this connection's write.
  try {
    self->out_.append(data, static_cast<std::size_t>(size));
  } catch (...) {
    return -1;
  }
  return size;
}

long Engine::bio_ctrl(BIO* bio, int command, long, void*) {
  auto* self = static_cast<Engine*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->in_end_ - self->in_begin_);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->out_.size());
    default:
      return 0;
  }
}

const BIO_METHOD* Engine::bio_method() {
  // Made once and kept for the process's life, as OpenSSL's own methods are.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovran TLS buffers");
    if (!m) throw std::runtime_error(ssl_errors("could not make a TLS connection"));
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    return m;
  }();
  return method;
}

}  // namespace tovran::proxy::server::tls
