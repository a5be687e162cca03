// Command lines from the host on any bytes, arriving in pieces of any size: no crash, what the
// line reader holds stays within its limit, every message the commands turn into stays on the
// screen and within a 32-bit usage, and the input backlog never outgrows its capacity and plays
// every command that is not a pointer move, in order.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "backlog.hpp"
#include "commands.hpp"

using namespace tovran::simulator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the piece size and a line limit small enough for inputs to pass it.
  const std::size_t piece = 1 + data[0] % 64, limit = 16 + data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  LineSplitter lines(limit);
  InputBacklog backlog(4);
  // The messages of every key, button, text and lift, as sent and as played.
  std::vector<std::vector<Step>> kept, played;
  auto never_dropped = [](const InputCommand& command) {
    const auto* touch = std::get_if<Touch>(&command);
    return !std::holds_alternative<Scroll>(command) && (!touch || touch->up);
  };
  auto play = [&](const InputCommand& command) {
    if (never_dropped(command)) played.push_back(steps_for(command));
  };
  auto on_line = [&](std::string_view line) {
    if (line.size() > limit) std::abort();
    auto command = read_command(line);
    if (!command) return;
    auto input = read_input(*command);
    if (!input) return;
    if (const auto* text = std::get_if<Text>(&*input); text && text->units.size() > kTextLimit) std::abort();
    for (const Step& step : steps_for(*input)) {
      if (const auto* m = std::get_if<MouseMessage>(&step)) {
        if (!std::isfinite(m->x) || !std::isfinite(m->y) || m->x < 0 || m->x > 1 || m->y < 0 || m->y > 1) std::abort();
        if (m->kind != 1 && m->kind != 2) std::abort();
      }
    }
    if (never_dropped(*input)) kept.push_back(steps_for(*input));
    // Stands in for the drain, which plays one whenever the reader would wait.
    if (!backlog.has_room(*input)) play(*backlog.pop());
    backlog.push(std::move(*input));
    if (backlog.size() > 4) std::abort();
  };
  while (!bytes.empty()) {
    const std::size_t n = std::min(piece, bytes.size());
    lines.feed(bytes.substr(0, n), on_line);
    bytes.remove_prefix(n);
    if (lines.pending() > limit) std::abort();
  }
  while (auto command = backlog.pop()) play(*command);
  if (played != kept) std::abort();
  return 0;
}
