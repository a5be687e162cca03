#include <atomic>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tovran-proxy/hold.hpp"
#include "tovran-proxy/message.hpp"

namespace tovran::proxy::server {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Resume)>;

// What the waiting exchange and the sending end of one hold share.
struct HoldLine {
  explicit HoldLine(const asio::any_io_executor& executor) : channel(executor, 1) {}
  Channel channel;
  // Set by the proxy's stop before it closes the channel: the stop has recorded why the flow
  // ended, and the waiter must not record its own reason over it.
  std::atomic<bool> stopped{false};
};

// The sending end; dropping it closes the channel, which the waiter reads as an abort.
struct HoldSender {
  HoldSender() = default;
  HoldSender(const HoldSender&) = delete;
  HoldSender& operator=(const HoldSender&) = delete;
  std::shared_ptr<HoldLine> line;
  ~HoldSender() {
    if (line) line->channel.close();
  }
};

namespace {

// Lives in the waiting coroutine's frame, so its destructor runs when that frame is destroyed
// before a decision came (the client went away, the runtime stopped).
class HoldGuard {
 public:
  HoldGuard(std::shared_ptr<Shared> shared, std::uint32_t id, std::shared_ptr<HoldLine> line)
      : shared_(std::move(shared)), id_(id), line_(std::move(line)) {}
  HoldGuard(const HoldGuard&) = delete;
  HoldGuard& operator=(const HoldGuard&) = delete;
  ~HoldGuard() {
    if (done_) return;
    // A decision sent from now on finds no receiver.
    line_->channel.close();
    std::shared_ptr<HoldSender> sender;
    {
      std::lock_guard lock(shared_->holds_mutex);
      if (auto it = shared_->holds.find(id_); it != shared_->holds.end() && it->second->line == line_) {
        sender = std::move(it->second);
        shared_->holds.erase(it);
      }
    }
    sender.reset();
    if (!line_->stopped.load()) shared_->store->fail(id_, "The client closed the connection while it was held");
  }
  void finish() { done_ = true; }

 private:
  std::shared_ptr<Shared> shared_;
  std::uint32_t id_;
  std::shared_ptr<HoldLine> line_;
  bool done_ = false;
};

}  // namespace

asio::awaitable<Resume> hold(std::shared_ptr<Shared> shared, std::uint32_t id, Side side, std::string holder) {
  auto line = std::make_shared<HoldLine>(co_await asio::this_coro::executor);
  auto sender = std::make_shared<HoldSender>();
  sender->line = line;
  std::shared_ptr<HoldSender> replaced;
  bool stopping = false;
  {
    std::lock_guard lock(shared->holds_mutex);
    if (shared->holds_stopped) {
      stopping = true;
    } else {
      auto& entry = shared->holds[id];
      replaced = std::exchange(entry, std::move(sender));
    }
  }
  if (stopping) {
    // Reached its breakpoint as the proxy stops: the stop, not the client, is why it ends.
    shared->store->fail(id, std::string(stopped_while_held));
    throw ExchangeError("the proxy stopped while it was held");
  }
  replaced.reset();  // an earlier waiter of this id sees its channel closed
  shared->store->pause(id, Hold{side, std::move(holder)});

  HoldGuard guard(shared, id, line);
  Resume decision{Resume::Abort{}};
  auto [ec, received] = co_await line->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  // Cancelled (the client went away): the guard fails the flow as the frame unwinds.
  if (ec && ec != asio::experimental::error::channel_closed) throw boost::system::system_error(ec);
  guard.finish();
  // Also after a stop, whose failing of the flow may have come between this hold's entry and
  // its pause: a flow that ended is never left showing as held.
  shared->store->pause(id, std::nullopt);
  if (line->stopped.load()) throw ExchangeError("the proxy stopped while it was held");
  if (!ec) decision = std::move(received);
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
  if (!sender->line->channel.try_send(boost::system::error_code{}, std::move(decision))) {
    return std::unexpected(std::string(no_longer_held));
  }
  // Closing now would drop a value the waiter has not taken yet.
  sender->line.reset();
  return {};
}

void stop_holds(Shared& shared) {
  std::unordered_map<std::uint32_t, std::shared_ptr<HoldSender>> held;
  {
    std::lock_guard lock(shared.holds_mutex);
    shared.holds_stopped = true;
    held.swap(shared.holds);
  }
  for (auto& [id, sender] : held) {
    if (sender && sender->line) sender->line->stopped.store(true);
    shared.store->fail(id, std::string(stopped_while_held));
  }
  // Only now do the waiters wake, to find the stop's reason recorded.
}

}  // namespace tovran::proxy::server
