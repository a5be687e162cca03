// Test-only stand-in for the simulator kit: makes input messages, "delivers" each by logging it as
// one line to "$TOVRAN_SIMULATOR_SYSROOT/hid.log", and completes it unless "simulator.json" says
// "complete": false; "hold": true makes the first delivery wait, before anything is logged, until
// a writer opens the FIFO "$TOVRAN_SIMULATOR_SYSROOT/hold", so a test sees what the streamer does
// while messages wait, however fast or slow the machine. Never shipped.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string sysroot() {
  const char* s = std::getenv("TOVRAN_SIMULATOR_SYSROOT");
  return s ? s : "";
}

nlohmann::json script_value(const char* key, nlohmann::json otherwise) {
  std::ifstream in(sysroot() + "/simulator.json");
  auto script = nlohmann::json::parse(in, nullptr, false);
  return script.is_object() ? script.value(key, otherwise) : otherwise;
}

bool completes() {
  static const bool yes = script_value("complete", true).get<bool>();
  return yes;
}

void wait_while_held() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!script_value("hold", false).get<bool>()) return;
    // Opening a FIFO for reading waits for its writer; one that is not there holds nothing.
    const int fd = ::open((sysroot() + "/hold").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
}

struct Message {
  std::string line;
};

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int SimulatorKit_SimDeviceLegacyHIDClient = 1;

__attribute__((visibility("default"))) void* SimulatorKit_SimDeviceLegacyHIDClient__initWithDevice_error_(void* device, const char**) {
  return device;
}

__attribute__((visibility("default"))) void SimulatorKit_SimDeviceLegacyHIDClient__sendWithMessage_freeWhenDone_completionQueue_completion_(
    void*, void* message, bool free_when_done, void (*completion)(void*, void*), void* context) {
  auto* m = static_cast<Message*>(message);
  wait_while_held();
  {
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::ofstream(sysroot() + "/hid.log", std::ios::app) << m->line << "\n";
  }
  if (free_when_done) delete m;
  if (completes()) completion(context, nullptr);
}

__attribute__((visibility("default"))) void* IndigoHIDMessageForMouseNSEvent(const double* point, const double* second, unsigned target,
                                                                             unsigned kind, bool flag, double a, double b) {
  return new Message{"mouse " + number(point[0]) + " " + number(point[1]) + " second=" + (second ? "set" : "none") +
                     " target=" + std::to_string(target) + " kind=" + std::to_string(kind) + " flag=" + (flag ? "1" : "0") +
                     " " + number(a) + " " + number(b)};
}

__attribute__((visibility("default"))) void* IndigoHIDMessageForButton(unsigned code, unsigned direction, unsigned target) {
  return new Message{"button " + std::to_string(code) + " " + std::to_string(direction) + " target=" + std::to_string(target)};
}

__attribute__((visibility("default"))) void* IndigoHIDMessageForKeyboardArbitrary(unsigned usage, unsigned direction) {
  return new Message{"key " + std::to_string(usage) + " " + std::to_string(direction)};
}

}  // extern "C"
