#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "picture.hpp"

namespace tovran::simulator::capture {

// What iPhone mode asks of the system's capture framework: camera permission, the screen-capture
// device switch, device discovery, one session with one input and one video output, and the
// notifications that end a stream. One backend per system.
struct Device {
  std::string unique_id;
  std::string localized_name;
};

enum class Authorization { not_determined = 0, restricted = 1, denied = 2, authorized = 3 };

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Authorization authorization() = 0;
  virtual void request_access(std::function<void()> done) = 0;
  // Turns the main run loop for a while so system callbacks can be delivered.
  virtual void run_main_loop(std::chrono::milliseconds duration) = 0;
  [[noreturn]] virtual void run_main_loop_forever() = 0;
  virtual void allow_screen_capture_devices() = 0;
  virtual std::vector<Device> discover() = 0;

  // The input for a device: nothing, with the error's description when there is one.
  struct Input {
    bool made = false;
    std::optional<std::string> error;
  };
  virtual Input create_input(const Device& device) = 0;
  virtual bool can_add_input() = 0;
  virtual void add_input() = 0;
  virtual void disable_audio_ports() = 0;
  // Frames are handed to `on_frame` on the encoding queue.
  virtual bool can_add_output() = 0;
  virtual void add_output(std::function<void(std::optional<Picture>)> on_frame) = 0;
  virtual void on_disconnected(std::function<void()> handler) = 0;
  virtual void on_runtime_error(std::function<void(std::optional<std::string>)> handler) = 0;

  virtual bool is_running() = 0;
  virtual void start_running() = 0;
  virtual void stop_running() = 0;
};

// The backend of this system.
std::unique_ptr<Backend> make_backend(const std::string& sysroot);

}  // namespace tovran::simulator::capture
