// iPhone capture on a system without the capture framework: a scripted stand-in read from
// "<sysroot>/iphone.json", so iPhone mode runs and is tested end to end. The script says what
// permission the user gave, which devices appear after how many discovery turns, whether the
// session takes the input and output, which flat pictures the device sends (NV12, as the capture
// output delivers them) and whether it is unplugged or fails after some frames. Session starts and
// stops are logged to "<sysroot>/capture.log"; "marks" names files written once so many frames
// were sent.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture.hpp"
#include "caught.hpp"
#include "latest.hpp"
#include "records.hpp"

namespace tovran::simulator::capture {
namespace {

using Json = nlohmann::json;

class ScriptedBackend final : public Backend {
 public:
  explicit ScriptedBackend(const std::string& sysroot) : sysroot_(sysroot), log_path_(sysroot + "/capture.log") {
    std::ifstream in(sysroot + "/iphone.json");
    script_ = Json::parse(in, nullptr, false);
    if (!script_.is_object()) script_ = Json::object();
    authorization_ = static_cast<Authorization>(script_.value("authorization", 3));
  }

  Authorization authorization() override { return authorization_.load(); }

  void request_access(std::function<void()> done) override {
    const bool grant = script_.value("grant", true);
    std::thread([this, grant, done = std::move(done)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      authorization_ = grant ? Authorization::authorized : Authorization::denied;
      caught(done);
    }).detach();
  }

  void run_main_loop(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
    ++turns_;
  }
  [[noreturn]] void run_main_loop_forever() override {
    while (true) ::pause();
  }

  void allow_screen_capture_devices() override {}

  std::vector<Device> discover() override {
    std::vector<Device> out;
    for (const Json& d : script_.value("devices", Json::array()))
      if (turns_ >= d.value("after_turns", 0)) out.push_back({d.value("id", ""), d.value("name", "")});
    return out;
  }

  Input create_input(const Device&) override {
    if (!script_.value("input", true)) {
      Input none;
      if (script_.contains("input_error") && script_["input_error"].is_string()) none.error = script_["input_error"].get<std::string>();
      return none;
    }
    return {true, std::nullopt};
  }
  bool can_add_input() override { return script_.value("can_add_input", true); }
  void add_input() override {}
  void disable_audio_ports() override {}
  bool can_add_output() override { return script_.value("can_add_output", true); }
  void add_output(std::function<void(std::optional<Picture>)> on_frame) override { on_frame_ = std::move(on_frame); }
  void on_disconnected(std::function<void()> handler) override { on_disconnected_ = std::move(handler); }
  void on_runtime_error(std::function<void(std::optional<std::string>)> handler) override { on_error_ = std::move(handler); }

  bool is_running() override { return running_; }
  void start_running() override {
    log("start");
    running_ = true;
    if (!producer_started_.exchange(true)) std::thread([this] { caught([this] { produce(); }); }).detach();
  }
  void stop_running() override {
    log("stop");
    running_ = false;
  }

 private:
  void log(const char* line) {
    std::lock_guard guard(log_lock_);
    std::ofstream(log_path_, std::ios::app) << line << "\n";
  }

  static std::optional<Picture> flat_picture(const Json& frame) {
    const int w = frame.value("width", 0), h = frame.value("height", 0);
    if (w <= 0 || h <= 0) return std::nullopt;
    const Json yuv = frame.value("yuv", Json::array({128, 128, 128}));
    const int cw = (w + 1) / 2 * 2, ch = (h + 1) / 2;
    auto planes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h + static_cast<std::size_t>(cw) * ch);
    std::fill(planes->begin(), planes->begin() + static_cast<std::ptrdiff_t>(w) * h, yuv.at(0).get<std::uint8_t>());
    for (std::size_t i = static_cast<std::size_t>(w) * h; i < planes->size(); i += 2) {
      (*planes)[i] = yuv.at(1).get<std::uint8_t>();
      (*planes)[i + 1] = yuv.at(2).get<std::uint8_t>();
    }
    Picture p;
    p.format = Picture::Format::nv12;
    p.width = w;
    p.height = h;
    p.planes[0] = planes->data();
    p.planes[1] = planes->data() + static_cast<std::size_t>(w) * h;
    p.strides[0] = w;
    p.strides[1] = cw;
    p.owner = planes;
    return p;
  }

  // The device's frames: while the session runs, one every interval, through the script's list
  // (the last one repeats), until the script's count; then it may disconnect or fail. As the
  // framework drops a frame that comes while the one before still waits for the encoding queue,
  // only the latest waits.
  void produce() {
    const Json frames = script_.value("frames", Json::array());
    const int interval = script_.value("interval_ms", 20);
    const int count = script_.value("count", 1000000);
    const int disconnect_after = script_.value("disconnect_after", -1);
    const int error_after = script_.value("runtime_error_after", -1);
    const Json marks = script_.value("marks", Json::object());
    int sent = 0;
    while (true) {
      // Past its count a device with no pause between frames would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(sent < count ? interval : std::max(interval, 20)));
      if (!running_) continue;
      if (sent == disconnect_after) {
        std::thread([h = on_disconnected_] { caught(h); }).detach();
        return;
      }
      if (sent == error_after) {
        std::optional<std::string> error;
        if (script_.contains("runtime_error") && script_["runtime_error"].is_string()) error = script_["runtime_error"].get<std::string>();
        std::thread([h = on_error_, error] { caught([&] { h(error); }); }).detach();
        return;
      }
      if (sent >= count || frames.empty()) continue;
      std::optional<Picture> picture;
      caught([&] { picture = flat_picture(frames.at(std::min<std::size_t>(static_cast<std::size_t>(sent), frames.size() - 1))); });
      ++sent;
      if (waiting_.put(std::move(picture))) queues().encoding.async([this] { on_frame_(waiting_.take()); });
      if (const auto mark = marks.find(std::to_string(sent)); mark != marks.end() && mark->is_string())
        std::ofstream(sysroot_ + "/" + mark->get<std::string>());
    }
  }

  std::string sysroot_;
  std::string log_path_;
  Json script_;
  std::atomic<Authorization> authorization_{Authorization::authorized};
  std::atomic<int> turns_{0};
  std::atomic<bool> running_{false}, producer_started_{false};
  std::mutex log_lock_;
  std::function<void(std::optional<Picture>)> on_frame_;
  Latest<std::optional<Picture>> waiting_;
  std::function<void()> on_disconnected_;
  std::function<void(std::optional<std::string>)> on_error_;
};

}  // namespace

std::unique_ptr<Backend> make_backend(const std::string& sysroot) { return std::make_unique<ScriptedBackend>(sysroot); }

}  // namespace tovran::simulator::capture
