#include "streams.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "caught.hpp"
#include "input.hpp"
#include "pipeline.hpp"
#include "records.hpp"

namespace tovran::simulator {

void dispatch(const Command& command, const Mode& mode) {
  auto& q = queues();
  if (command.name == "keyframe" || command.name == "resume") {
    const bool resume = command.name == "resume";
    if (resume && mode.iphone && mode.set_capturing) mode.set_capturing(true);
    q.encoding.async([resume] { resume ? pipeline().resume() : pipeline().keyframe(); });
  } else if (command.name == "pause") {
    q.encoding.async([] { pipeline().pause(); });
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
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(0);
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
