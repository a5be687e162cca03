#pragma once

// Bodies that stream from one side of the proxy to the other. A body hands out frames one at a
// time; `Tee` copies each data chunk into the flow store as it passes, `Paced` holds each piece
// back for its transfer time at a byte rate, `full` is a body already in memory.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tovran-proxy/flow.hpp"

namespace tovran::proxy {
class FlowStore;
}

namespace tovran::proxy::body {

namespace asio = boost::asio;

struct Data {
  std::string bytes;
};
struct Trailers {
  HeaderList headers;
};
struct End {};
using Frame = std::variant<Data, Trailers, End>;

// A body that failed while it was read; the message is what the flow records.
class BodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A body the app sent that broke (its framing, a limit): the app's fault, not the server's.
class AppBodyError : public BodyError {
 public:
  using BodyError::BodyError;
};

// A flow's error when its client closed the connection before the answer came.
inline constexpr std::string_view client_left = "The client closed the connection before the answer came";

// The app's connection ended or failed while its body was read: the app left, and nobody is there
// to answer. Its text is the flow's.
class ClientGone : public BodyError {
 public:
  ClientGone() : BodyError(std::string(client_left)) {}
};

struct SizeHint {
  std::uint64_t lower = 0;
  std::optional<std::uint64_t> upper;
  std::optional<std::uint64_t> exact() const {
    return upper && *upper == lower ? upper : std::nullopt;
  }
};

class Body {
 public:
  virtual ~Body() = default;
  // The next frame; throws on a broken body. After `End` every call gives `End` again.
  virtual asio::awaitable<Frame> next() = 0;
  virtual bool ended() const = 0;
  virtual SizeHint size_hint() const = 0;
};
using Boxed = std::unique_ptr<Body>;

// The bytes as one data frame, then the end; nothing but the end when empty.
Boxed full(std::string bytes);

// Passes every frame on and records each data chunk of one side of flow `id`, then reports that
// side's end exactly once: the response side finishes or fails the flow, the request side marks
// the request done (its failures are reported by the exchange).
class Tee final : public Body {
 public:
  Tee(Boxed inner, std::shared_ptr<FlowStore> store, std::uint32_t id, Side side,
      std::optional<std::uint64_t> expected);
  ~Tee() override = default;

  asio::awaitable<Frame> next() override;
  // Only once the end is reported: a reader that stops on `ended` never asks for the end frame,
  // and an inner body that ends while its last chunk is written on has not reported it yet.
  bool ended() const override { return ended_ && inner_->ended(); }
  SizeHint size_hint() const override { return inner_->size_hint(); }

  // Success without a text, failure with one; only the first report counts.
  void end(std::optional<std::string> error);

 private:
  std::optional<std::uint64_t> expected_;
  std::uint64_t seen_ = 0;
  std::shared_ptr<FlowStore> store_;
  Boxed inner_;
  std::uint32_t id_;
  Side side_;
  bool ended_ = false;
};

// Waits for a span of seconds on the runtime; tests give one that does not wait.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual asio::awaitable<void> sleep(double seconds) = 0;
};
std::unique_ptr<Timer> runtime_timer();

// Releases the inner body in pieces of at most 4096 bytes, each after its own transfer time at
// `rate` bytes per second; nothing is saved up for a burst.
class Paced final : public Body {
 public:
  static constexpr std::size_t piece = 4096;
  Paced(Boxed inner, double rate, std::unique_ptr<Timer> timer = runtime_timer());

  asio::awaitable<Frame> next() override;
  bool ended() const override { return !rest_ && inner_->ended(); }
  SizeHint size_hint() const override { return inner_->size_hint(); }

 private:
  Boxed inner_;
  double rate_;
  std::optional<std::string> rest_;
  std::size_t rest_at_ = 0;
  std::unique_ptr<Timer> timer_;
};

}  // namespace tovran::proxy::body
