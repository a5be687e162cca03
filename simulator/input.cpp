#include "input.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backlog.hpp"
#include "caught.hpp"
#include "records.hpp"

namespace tovran::simulator::input {
namespace {

constexpr std::uint32_t kMouseTarget = 50, kButtonTarget = 51;
constexpr auto kLongestWait = std::chrono::seconds(1);
// Past this many queued commands a new one lets the oldest pointer move go: 256 scrolls are
// already 15 s of playing.
constexpr std::size_t kMovesAfter = 256;
// The memory queued commands may hold before the reader stops reading: some 260,000 keys, far past
// any burst a host writes (a paste is one "text" command), so controls behind a burst are read at
// once.
constexpr std::size_t kBacklogBytes = 16 << 20;
// How long the end of input waits for the releases: the message under way and a release of every
// press a command can hold (a finger, shift and a key), each waited for at most kLongestWait.
constexpr auto kFinishWait = std::chrono::seconds(5);

Target& target() {
  static Target t;
  return t;
}

// The waits for completions and pauses, and the cut that the end of input makes in them.
struct Waits {
  std::mutex lock;
  std::condition_variable wake;
  bool cut = false;
};

Waits& waits() {
  static Waits* w = new Waits;  // never destroyed: the process ends with _exit
  return *w;
}

// Waits until `ready` holds, for at most `limit`; a wait that may be cut also ends at the cut.
template <typename Ready>
void wait_for(std::chrono::nanoseconds limit, bool cuttable, Ready ready) {
  Waits& w = waits();
  std::unique_lock guard(w.lock);
  w.wake.wait_for(guard, limit, [&] { return ready() || (cuttable && w.cut); });
}

bool cut() {
  std::lock_guard guard(waits().lock);
  return waits().cut;
}

struct Delivery {
  bool done = false;  // under the waits' lock
};

void set_done(Delivery& delivery) {
  {
    std::lock_guard guard(waits().lock);
    delivery.done = true;
  }
  waits().wake.notify_all();
}

void completed(void* context, void* /*error*/) {
  // The client may call back on any thread; the completion runs on the completions queue.
  auto* delivery = static_cast<std::shared_ptr<Delivery>*>(context);
  queues().completions.async([d = std::move(*delivery)] { set_done(*d); });
  delete delivery;
}

// Sends the message and waits for its completion; true when it was sent. Only the end of input
// cuts a wait that may be cut: the message is out, and what it pressed is then released.
bool deliver(void* message, bool cuttable) {
  const Target& t = target();
  if (!message || !t.hid) return false;
  auto delivery = std::make_shared<Delivery>();
  // A completion that never comes leaks this one small holder; the wait below still ends.
  t.send(t.hid, message, true, &completed, new std::shared_ptr<Delivery>(delivery));
  wait_for(kLongestWait, cuttable, [&] { return delivery->done; });
  return true;
}

// What the messages sent so far hold pressed, in the order pressed. Input queue only.
struct Held {
  std::vector<std::uint32_t> keys, buttons;
  std::optional<MouseMessage> finger;  // where the finger is down
};

Held& held() {
  static Held* h = new Held;
  return *h;
}

void note(std::vector<std::uint32_t>& pressed, std::uint32_t code, std::uint32_t direction) {
  if (direction == kPress) {
    pressed.push_back(code);
  } else if (auto it = std::find(pressed.rbegin(), pressed.rend(), code); it != pressed.rend()) {
    pressed.erase(std::next(it).base());
  }
}

void play(const Step& step, bool cuttable) {
  const Target& t = target();
  Held& h = held();
  if (const auto* m = std::get_if<MouseMessage>(&step)) {
    const double point[2] = {m->x, m->y};
    if (deliver(t.mouse(point, nullptr, kMouseTarget, m->kind, false, 1.0, 1.0), cuttable)) {
      h.finger = m->kind == kLiftKind ? std::nullopt : std::optional(*m);
    }
  } else if (const auto* b = std::get_if<ButtonMessage>(&step)) {
    if (deliver(t.button(b->code, b->direction, kButtonTarget), cuttable)) note(h.buttons, b->code, b->direction);
  } else if (const auto* k = std::get_if<KeyMessage>(&step)) {
    if (deliver(t.key(k->usage, k->direction), cuttable)) note(h.keys, k->usage, k->direction);
  } else if (const auto* p = std::get_if<Pause>(&step)) {
    wait_for(std::chrono::microseconds(p->microseconds), cuttable, [] { return false; });
  }
}

bool has_target() {
  const Target& t = target();
  return t.hid && t.send && t.mouse && t.button && t.key;
}

// Releases what is held, the latest press first and the finger last, each release waited for.
void release_held() {
  if (!has_target()) return;
  Held& h = held();
  std::vector<Step> releases;
  for (auto it = h.keys.rbegin(); it != h.keys.rend(); ++it) releases.push_back(KeyMessage{*it, kRelease});
  for (auto it = h.buttons.rbegin(); it != h.buttons.rend(); ++it) releases.push_back(ButtonMessage{*it, kRelease});
  if (h.finger) releases.push_back(MouseMessage{h.finger->x, h.finger->y, kLiftKind});
  for (const Step& step : releases) play(step, false);
}

InputBacklog& backlog() {
  static InputBacklog* b = new InputBacklog(kMovesAfter, kBacklogBytes);  // never destroyed: the process ends with _exit
  return *b;
}

void drain() {
  while (auto command = backlog().pop()) caught([&] { handle(*command); });
}

}  // namespace

void set_target(const Target& t) { target() = t; }

void submit(InputCommand command) {
  if (backlog().push(std::move(command))) queues().input.async(&drain);
}

bool backlogged() { return backlog().full(); }

void handle(const InputCommand& command) {
  if (!has_target()) return;
  for (const Step& step : steps_for(command)) {
    if (cut()) return;
    play(step, true);
  }
}

void finish() {
  backlog().close();
  {
    std::lock_guard guard(waits().lock);
    waits().cut = true;
  }
  waits().wake.notify_all();
  // Runs once the command playing has stopped: the queue is serial.
  auto released = std::make_shared<Delivery>();
  queues().input.async([released] {
    caught(&release_held);
    set_done(*released);
  });
  wait_for(kFinishWait, false, [&] { return released->done; });
}

}  // namespace tovran::simulator::input
