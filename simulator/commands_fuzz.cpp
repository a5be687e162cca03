// Command lines from the host on any bytes: no crash, and every message they turn into stays on
// the screen and within a 32-bit usage.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands.hpp"

using namespace tovran::simulator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LineSplitter lines;
  std::size_t count = 0;
  lines.feed(std::string_view(reinterpret_cast<const char*>(data), size), [&](std::string_view line) {
    ++count;
    auto command = read_command(line);
    if (!command) return;
    auto input = read_input(*command);
    if (!input) return;
    for (const Step& step : steps_for(*input)) {
      if (const auto* m = std::get_if<MouseMessage>(&step)) {
        if (!std::isfinite(m->x) || !std::isfinite(m->y) || m->x < 0 || m->x > 1 || m->y < 0 || m->y > 1) std::abort();
        if (m->kind != 1 && m->kind != 2) std::abort();
      }
    }
  });
  if (lines.pending() > size) std::abort();
  return 0;
}
