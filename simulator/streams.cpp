#include "streams.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "caught.hpp"
#include "controls.hpp"
#include "input.hpp"
#include "pipeline.hpp"
#include "records.hpp"

namespace tovran::simulator {
namespace {

PendingControls& controls() {
  static auto* c = new PendingControls;  // never destroyed: the process ends with _exit
  return *c;
}

void run_controls() {
  using C = PendingControls::Control;
  for (const C control : controls().take()) {
    if (control == C::keyframe) pipeline().keyframe();
    else if (control == C::pause) pipeline().pause();
    else pipeline().resume();
  }
}

void request(PendingControls::Control control) {
  if (controls().add(control)) queues().encoding.async(&run_controls);
}

// Waits a short while for the host to close the input; true when it has. Polled while the reader
// reads nothing, so the end of input is seen even with unread lines in the pipe.
bool hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  const int n = ::poll(&p, 1, 20);
  return n > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL));
}

}  // namespace

void dispatch(const Command& command, const Mode& mode) {
  using C = PendingControls::Control;
  if (command.name == "keyframe") {
    request(C::keyframe);
  } else if (command.name == "resume") {
    if (mode.iphone && mode.set_capturing) mode.set_capturing(true);
    request(C::resume);
  } else if (command.name == "pause") {
    request(C::pause);
    if (mode.iphone && mode.set_capturing) mode.set_capturing(false);
  } else if (!mode.iphone) {
    // Read into its few members now: the line's object is not kept while the command waits.
    if (auto input = read_input(command)) input::submit(std::move(*input));
  }
}

void read_commands(Mode mode) {
  std::thread([mode = std::move(mode)] {
    pthread_setname_np(pthread_self(), "tovran.stdin");
    LineSplitter lines;
    char buffer[65536];
    while (true) {
      // Keys wait while they play; only a backlog at its bound stops the reading, and with it
      // the controls behind.
      while (input::backlogged())
        if (hung_up(0)) host_gone();
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) host_gone();
      caught([&] {
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), [&](std::string_view line) {
          caught([&] {
            if (auto command = read_command(line)) dispatch(*command, mode);
          });
        });
      });
    }
  }).detach();
}

}  // namespace tovran::simulator
