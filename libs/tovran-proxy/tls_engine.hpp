#pragma once

// The OpenSSL side of the proxy's TLS stream: one SSL object whose records are read from and
// written to buffers of our own, so a stream can hand the socket many records in one system call
// and decrypt everything one receive brought.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace tovran::proxy::server::tls {

// Plaintext taken by one write, at most: its records go to the socket in one write.
inline constexpr std::size_t write_batch = 256u << 10;
// Ciphertext asked of the socket by one receive.
inline constexpr std::size_t receive_size = 128u << 10;

// What one step of the engine came to.
struct Step {
  boost::system::error_code error;
  std::size_t bytes = 0;     // plaintext read or written
  bool wants_input = false;  // nothing more without more ciphertext from the peer
};

// A connection made with an `Engine` frees its record buffers whenever they drain, so an idle
// one keeps none. One that is rarely idle (HTTP/2, which carries every stream of its origin) keeps
// them instead of freeing and allocating them again around each read and write.
inline void keep_record_buffers(SSL* ssl) { SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS); }

class Engine {
 public:
  // Throws when OpenSSL cannot make the connection's state.
  explicit Engine(SSL_CTX* context);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  SSL* ssl() const { return ssl_; }

  Step handshake(bool server);
  // Decrypts records into `data` while whole ones are at hand and there is room.
  Step read(char* data, std::size_t size);
  // Encrypts all of `data`; its records wait in the output.
  Step write(const char* data, std::size_t size);

  // Room for the next receive, and how much of it the receive filled.
  boost::asio::mutable_buffer input_space();
  void input_added(std::size_t size) { in_end_ += size; }
  // The error a read meets when the peer's TCP side has ended: end of stream after the peer's
  // close_notify, else a truncated stream.
  boost::system::error_code end_of_input() const;

  // Records waiting for the socket. `take_output` hands them over in `sending` (its old contents
  // dropped, its room reused), so more can gather while they are written.
  bool has_output() const { return !out_.empty(); }
  void take_output(std::string& sending);

 private:
  static int bio_read(BIO* bio, char* data, int size);
  static int bio_write(BIO* bio, const char* data, int size);
  static long bio_ctrl(BIO* bio, int command, long number, void* pointer);
  static const BIO_METHOD* bio_method();
  Step finish(int result, std::size_t bytes);

  SSL* ssl_ = nullptr;
  bool role_set_ = false;
  std::unique_ptr<char[]> in_;  // allocated at the first receive, never cleared first
  std::size_t in_begin_ = 0, in_end_ = 0;
  std::string out_;
};

}  // namespace tovran::proxy::server::tls
