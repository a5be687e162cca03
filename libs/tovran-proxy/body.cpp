#include "tovran-proxy/body.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tovran-proxy/error_text.hpp"
#include "tovran-proxy/flow_store.hpp"

namespace tovran::proxy::body {
namespace {

class Full final : public Body {
 public:
  explicit Full(std::string bytes) : bytes_(std::move(bytes)), taken_(bytes_.empty()) {}
  asio::awaitable<Frame> next() override {
    if (taken_) co_return End{};
    taken_ = true;
    co_return Data{std::move(bytes_)};
  }
  bool ended() const override { return taken_; }
  SizeHint size_hint() const override {
    const std::uint64_t n = taken_ ? 0 : bytes_.size();
    return {n, n};
  }

 private:
  std::string bytes_;
  bool taken_;
};

class RuntimeTimer final : public Timer {
 public:
  asio::awaitable<void> sleep(double seconds) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0))));
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Boxed full(std::string bytes) { return std::make_unique<Full>(std::move(bytes)); }

std::unique_ptr<Timer> runtime_timer() { return std::make_unique<RuntimeTimer>(); }

Tee::Tee(Boxed inner, std::shared_ptr<FlowStore> store, std::uint32_t id, Side side,
         std::optional<std::uint64_t> expected)
    : expected_(expected), store_(std::move(store)), inner_(std::move(inner)), id_(id), side_(side) {}

void Tee::end(std::optional<std::string> error) {
  if (ended_) return;
  ended_ = true;
  if (side_ == Side::response) {
    if (error) {
      store_->fail(id_, std::move(*error));
    } else {
      store_->finish(id_);
    }
  } else if (!error) {
    store_->request_done(id_);
  }
}

asio::awaitable<Frame> Tee::next() {
  Frame frame;
  try {
    frame = co_await inner_->next();
  } catch (const std::exception& e) {
    end(error_text(e));
    throw;
  }
  if (std::holds_alternative<End>(frame)) {
    end(std::nullopt);
    co_return frame;
  }
  auto* data = std::get_if<Data>(&frame);
  if (data) seen_ += data->bytes.size();
  const bool last = !ended_ && (inner_->ended() || (expected_ && *expected_ == seen_));
  if (data) {
    // The last chunk and the side's end reach the store as one step.
    store_->append(id_, side_, data->bytes, expected_, last);
    ended_ = ended_ || last;
  } else if (last) {
    end(std::nullopt);
  }
  co_return frame;
}

Paced::Paced(Boxed inner, double rate, std::unique_ptr<Timer> timer)
    : inner_(std::move(inner)), rate_(std::max(rate, 1.0)), timer_(std::move(timer)) {}

asio::awaitable<Frame> Paced::next() {
  if (!rest_) {
    Frame frame = co_await inner_->next();
    auto* data = std::get_if<Data>(&frame);
    if (!data || data->bytes.empty()) co_return frame;
    rest_ = std::move(data->bytes);
    rest_at_ = 0;
  }
  const std::size_t n = std::min(piece, rest_->size() - rest_at_);
  std::string cut = rest_->substr(rest_at_, n);
  rest_at_ += n;
  if (rest_at_ == rest_->size()) rest_.reset();
  co_await timer_->sleep(static_cast<double>(n) / rate_);
  co_return Data{std::move(cut)};
}

}  // namespace tovran::proxy::body
