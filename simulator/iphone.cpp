#include "iphone.hpp"

#include <memory>

#include "capture.hpp"
#include "latest.hpp"
#include "pipeline.hpp"
#include "records.hpp"
#include "streams.hpp"

namespace tovran::simulator::iphone {
namespace {

constexpr int kPermissionTurns = 1200, kDiscoveryTurns = 80;
constexpr auto kTurn = std::chrono::milliseconds(100);

std::optional<Picture>& last_picture() {  // encoding queue only
  static std::optional<Picture> p;
  return p;
}

}  // namespace

std::string hex_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
    else if (c >= 'a' && c <= 'f') out.push_back(c);
    else if (c >= 'A' && c <= 'F') out.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  return out;
}

void run(const std::string& device_id, const std::string& device_name, const std::string& sysroot) {
  // Lives for the process: its threads and callbacks run until the process ends.
  capture::Backend& backend = *capture::make_backend(sysroot).release();
  static SerialQueue* capturing = new SerialQueue("tovran.simulator.capture");

  auto status = backend.authorization();
  if (status == capture::Authorization::not_determined) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    backend.request_access([done] { *done = true; });
    for (int turn = 0; turn < kPermissionTurns && !*done; ++turn) backend.run_main_loop(kTurn);
    status = backend.authorization();
  }
  if (status != capture::Authorization::authorized)
    fail("Tovran needs Camera access to show an iPhone. Allow it in System Settings, Privacy & Security, Camera.");

  backend.allow_screen_capture_devices();

  std::optional<capture::Device> found;
  const std::string want = hex_only(device_id);
  for (int turn = 0; turn < kDiscoveryTurns && !found; ++turn) {
    backend.run_main_loop(kTurn);
    std::optional<capture::Device> by_name;
    for (auto& d : backend.discover()) {
      if (!want.empty() && hex_only(d.unique_id) == want) {
        found = d;
        break;
      }
      if (d.localized_name == device_name) by_name = d;
    }
    if (!found) found = by_name;
  }
  if (!found) fail("Connect " + device_name + " with a cable and unlock it. Its screen can be shown only over USB.");

  auto input = backend.create_input(*found);
  if (!input.made) fail(device_name + "'s screen could not be opened" + (input.error ? ": " + *input.error : "."));
  if (!backend.can_add_input()) fail(device_name + "'s screen could not be opened.");
  backend.add_input();
  backend.disable_audio_ports();

  if (!backend.can_add_output()) fail(device_name + "'s screen could not be read.");
  backend.add_output([](std::optional<Picture> picture) {
    if (!picture) return;
    last_picture() = std::move(picture);
    if (pipeline().watching()) pipeline().encode_picture(*last_picture());
  });
  backend.on_disconnected([device_name] { fail(device_name + " was disconnected."); });
  backend.on_runtime_error([device_name](std::optional<std::string> error) {
    fail(device_name + " stopped sending its screen" + (error ? ": " + *error : "."));
  });

  queues().encoding.async([] { pipeline().set_source([] { return last_picture(); }); });
  // A start may take the camera a while; requests made meanwhile wait as the one last made.
  static auto* wanted = new Latest<bool>;
  auto set_capturing = [&backend](bool on) {
    if (!wanted->put(on)) return;
    capturing->async([&backend] {
      const bool running = wanted->take();
      if (running && !backend.is_running()) backend.start_running();
      if (!running && backend.is_running()) backend.stop_running();
    });
  };
  // Asked for before the host's first command is read, so a "pause" that comes first still wins.
  set_capturing(true);
  read_commands(Mode{true, set_capturing});
  backend.run_main_loop_forever();
  __builtin_unreachable();
}

}  // namespace tovran::simulator::iphone
