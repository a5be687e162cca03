#include "input.hpp"

#include <unistd.h>

#include <memory>
#include <semaphore>

#include "backlog.hpp"
#include "caught.hpp"
#include "records.hpp"

namespace tovran::simulator::input {
namespace {

constexpr std::uint32_t kMouseTarget = 50, kButtonTarget = 51;
// Commands waiting to play. A full "text" is the largest at some 2 KB, so the backlog stays
// within about half a megabyte; 256 scrolls are already 15 s of playing.
constexpr std::size_t kBacklog = 256;

Target& target() {
  static Target t;
  return t;
}

struct Delivery {
  std::counting_semaphore<> done{0};
};

void completed(void* context, void* /*error*/) {
  // The client may call back on any thread; the completion runs on the completions queue.
  auto* delivery = static_cast<std::shared_ptr<Delivery>*>(context);
  queues().completions.async([d = std::move(*delivery)] { d->done.release(); });
  delete delivery;
}

void deliver(void* message) {
  const Target& t = target();
  if (!message || !t.hid) return;
  auto delivery = std::make_shared<Delivery>();
  // A completion that never comes leaks this one small holder; the wait below still ends.
  t.send(t.hid, message, true, &completed, new std::shared_ptr<Delivery>(delivery));
  (void)delivery->done.try_acquire_for(std::chrono::seconds(1));
}

InputBacklog& backlog() {
  static InputBacklog* b = new InputBacklog(kBacklog);  // never destroyed: the process ends with _exit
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

void handle(const InputCommand& command) {
  const Target& t = target();
  if (!t.hid || !t.send || !t.mouse || !t.button || !t.key) return;
  for (const Step& step : steps_for(command)) {
    if (const auto* m = std::get_if<MouseMessage>(&step)) {
      const double point[2] = {m->x, m->y};
      deliver(t.mouse(point, nullptr, kMouseTarget, m->kind, false, 1.0, 1.0));
    } else if (const auto* b = std::get_if<ButtonMessage>(&step)) {
      deliver(t.button(b->code, b->direction, kButtonTarget));
    } else if (const auto* k = std::get_if<KeyMessage>(&step)) {
      deliver(t.key(k->usage, k->direction));
    } else if (const auto* p = std::get_if<Pause>(&step)) {
      ::usleep(p->microseconds);
    }
  }
}

}  // namespace tovran::simulator::input
