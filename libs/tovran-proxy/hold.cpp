#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tovran-proxy/hold.hpp"

namespace tovran::proxy::server {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Resume)>;

// The sending end; dropping it closes the channel, which the waiter reads as an abort.
struct HoldSender {
  HoldSender() = default;
  HoldSender(const HoldSender&) = delete;
  HoldSender& operator=(const HoldSender&) = delete;
  std::shared_ptr<Channel> channel;
  ~HoldSender() {
    if (channel) channel->close();
  }
};

namespace {

// Lives in the waiting coroutine's frame, so its destructor runs when that frame is destroyed
// before a decision came (the client went away, the runtime stopped).
class HoldGuard {
 public:
  HoldGuard(std::shared_ptr<Shared> shared, std::uint32_t id, std::shared_ptr<Channel> channel)
      : shared_(std::move(shared)), id_(id), channel_(std::move(channel)) {}
  HoldGuard(const HoldGuard&) = delete;
  HoldGuard& operator=(const HoldGuard&) = delete;
  ~HoldGuard() {
    if (done_) return;
    // A decision sent from now on finds no receiver.
    channel_->close();
    std::shared_ptr<HoldSender> sender;
    {
      std::lock_guard lock(shared_->holds_mutex);
      if (auto it = shared_->holds.find(id_); it != shared_->holds.end() && it->second->channel == channel_) {
        sender = std::move(it->second);
        shared_->holds.erase(it);
      }
    }
    sender.reset();
    shared_->store->fail(id_, "The client closed the connection while it was held");
  }
  void finish() { done_ = true; }

 private:
  std::shared_ptr<Shared> shared_;
  std::uint32_t id_;
  std::shared_ptr<Channel> channel_;
  bool done_ = false;
};

}  // namespace

asio::awaitable<Resume> hold(std::shared_ptr<Shared> shared, std::uint32_t id, Side side, std::string holder) {
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  auto sender = std::make_shared<HoldSender>();
  sender->channel = channel;
  std::shared_ptr<HoldSender> replaced;
  {
    std::lock_guard lock(shared->holds_mutex);
    auto& entry = shared->holds[id];
    replaced = std::exchange(entry, std::move(sender));
  }
  replaced.reset();  // an earlier waiter of this id sees its channel closed
  shared->store->pause(id, Hold{side, std::move(holder)});

  HoldGuard guard(shared, id, channel);
  Resume decision{Resume::Abort{}};
  auto [ec, received] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  // Cancelled (the client went away): the guard fails the flow as the frame unwinds.
  if (ec && ec != asio::experimental::error::channel_closed) throw boost::system::system_error(ec);
  if (!ec) decision = std::move(received);
  guard.finish();
  shared->store->pause(id, std::nullopt);
  co_return decision;
}

std::expected<void, std::string> resume(Shared& shared, std::uint32_t id, Resume decision) {
  std::shared_ptr<HoldSender> sender;
  {
    std::lock_guard lock(shared.holds_mutex);
    auto it = shared.holds.find(id);
    if (it == shared.holds.end()) return std::unexpected(std::string(no_longer_held));
    sender = std::move(it->second);
    shared.holds.erase(it);
  }
  // A closed channel (its exchange dropped in the meantime) refuses the value.
  if (!sender->channel->try_send(boost::system::error_code{}, std::move(decision))) {
    return std::unexpected(std::string(no_longer_held));
  }
  // Closing now would drop a value the waiter has not taken yet.
  sender->channel.reset();
  return {};
}

}  // namespace tovran::proxy::server
