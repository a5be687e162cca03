// Test-only stand-in for the simulator core framework: serves the devices, screens and screen
// changes scripted in "$TOVRAN_SIMULATOR_SYSROOT/simulator.json", and logs the developer folder
// each service context is asked for to "coresimulator.log" there. Never shipped.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

std::string sysroot() {
  const char* s = std::getenv("TOVRAN_SIMULATOR_SYSROOT");
  return s ? s : "";
}

struct Surface {
  std::size_t width, height;
  std::vector<unsigned char> pixels;
  std::atomic<int> refs{1};
};

Surface* make_surface(std::size_t w, std::size_t h, const Json& bgra) {
  auto* s = new Surface{w, h, std::vector<unsigned char>(w * h * 4)};
  for (std::size_t i = 0; i < w * h; ++i)
    for (int c = 0; c < 4; ++c) s->pixels[i * 4 + c] = bgra.at(c).get<unsigned char>();
  return s;
}

void release(Surface* s) {
  if (s && --s->refs == 0) delete s;
}

struct Descriptor {
  std::mutex lock;
  Surface* surface = nullptr;  // retained
  int hidden_calls = 0;        // framebufferSurface answers nothing this many times first
  void (*damage)(void*, void*) = nullptr;
  void* damage_context = nullptr;
  void (*surfaces)(void*, void*, void*) = nullptr;
  void* surfaces_context = nullptr;
};

struct Port {
  Descriptor* descriptor;
};

struct Device {
  unsigned char uuid[16];
  std::vector<Port*> ports;
  void* io;  // points back to the device
  Json changes;
  std::atomic<bool> changing{false};
};

std::vector<Device*>& devices() {
  static std::vector<Device*>* d = [] {
    auto* list = new std::vector<Device*>;
    std::ifstream in(sysroot() + "/simulator.json");
    Json script = Json::parse(in, nullptr, false);
    if (!script.is_object()) return list;
    for (const Json& d : script.value("devices", Json::array())) {
      auto* device = new Device{};
      std::string hex;
      for (char c : d.value("udid", std::string())) if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
      for (int i = 0; i < 16 && 2 * i + 1 < static_cast<int>(hex.size()); ++i)
        device->uuid[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
      for (const Json& p : d.value("ports", Json::array())) {
        auto* descriptor = new Descriptor;
        if (p.value("screen", true))
          descriptor->surface = make_surface(p.value("width", 0), p.value("height", 0), p.value("bgra", Json::array({0, 0, 0, 255})));
        descriptor->hidden_calls = d.value("screen_after", 0);
        device->ports.push_back(new Port{descriptor});
      }
      device->io = device;
      device->changes = d.value("changes", Json::array());
      list->push_back(device);
    }
    return list;
  }();
  return *d;
}

// A new surface is announced as a surface change, anything else as damage.
void fire(Descriptor* d, bool new_surface) {
  void (*damage)(void*, void*);
  void* dc;
  void (*surfaces)(void*, void*, void*);
  void* sc;
  {
    std::lock_guard guard(d->lock);
    damage = d->damage, dc = d->damage_context, surfaces = d->surfaces, sc = d->surfaces_context;
  }
  if (!new_surface && damage) damage(dc, nullptr);
  if (new_surface && surfaces) surfaces(sc, nullptr, nullptr);
}

// Plays the device's scripted changes once callbacks are registered: each waits its delay, then
// replaces the port's screen (a surface change) or only reports damage; "done" names a file
// written once it has played.
void play_changes(Device* device) {
  if (device->changing.exchange(true)) return;
  std::thread([device] {
    for (const Json& c : device->changes) {
      // A change may wait for a file the test creates, so it lands between known records.
      if (c.contains("wait_for"))
        while (!std::ifstream(sysroot() + "/" + c.value("wait_for", std::string())).good())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(c.value("after_ms", 0)));
      const int repeat = c.value("repeat", 1);
      for (int r = 0; r < repeat; ++r) {
        if (r) std::this_thread::sleep_for(std::chrono::milliseconds(c.value("every_ms", 0)));
        Descriptor* d = device->ports.at(c.value("port", 0))->descriptor;
        if (c.contains("width")) {
          Surface* next = make_surface(c.value("width", 0), c.value("height", 0), c.value("bgra", Json::array({0, 0, 0, 255})));
          std::lock_guard guard(d->lock);
          release(d->surface);
          d->surface = next;
        }
        if (c.value("stamp", false)) {
          timespec t;
          clock_gettime(CLOCK_MONOTONIC, &t);
          std::ofstream(sysroot() + "/damage.log", std::ios::app) << t.tv_sec * 1000000000LL + t.tv_nsec << "\n";
        }
        if (c.value("paint", false)) {
          // Repaint a band in place so every encode really differs.
          std::lock_guard guard(d->lock);
          if (d->surface) {
            auto& px = d->surface->pixels;
            const std::size_t row = d->surface->width * 4, band = row * 16;
            const std::size_t at = (static_cast<std::size_t>(r) * band) % std::max<std::size_t>(px.size(), 1);
            for (std::size_t i = at; i < std::min(px.size(), at + band); ++i) px[i] = static_cast<unsigned char>(px[i] + 7);
          }
        }
        fire(d, c.contains("width"));
      }
      // Tells the test that every callback of this change has returned.
      if (c.contains("done")) std::ofstream(sysroot() + "/" + c.value("done", std::string()));
    }
  }).detach();
}

Device* owner_of(Descriptor* d) {
  for (Device* device : devices())
    for (Port* p : device->ports)
      if (p->descriptor == d) return device;
  return nullptr;
}

template <typename T>
std::size_t copy_out(const std::vector<T*>& items, void** out, std::size_t capacity) {
  for (std::size_t i = 0; i < items.size() && i < capacity; ++i) out[i] = items[i];
  return items.size();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int SimServiceContext = 1;

__attribute__((visibility("default"))) void* SimServiceContext__sharedServiceContextForDeveloperDir_error_(const char* dir, const char**) {
  std::ofstream(sysroot() + "/coresimulator.log", std::ios::app) << dir << "\n";
  static int context;
  return &context;
}

__attribute__((visibility("default"))) void* SimServiceContext__defaultDeviceSetWithError_(void*, const char**) {
  static int set;
  return &set;
}

__attribute__((visibility("default"))) std::size_t SimDeviceSet__devices(void*, void** out, std::size_t capacity) {
  return copy_out(devices(), out, capacity);
}

__attribute__((visibility("default"))) int SimDevice__UDID(void* device, unsigned char uuid[16]) {
  std::memcpy(uuid, static_cast<Device*>(device)->uuid, 16);
  return 1;
}

__attribute__((visibility("default"))) void* SimDevice__io(void* device) { return static_cast<Device*>(device)->io; }

__attribute__((visibility("default"))) std::size_t SimDeviceIO__ioPorts(void* io, void** out, std::size_t capacity) {
  return copy_out(static_cast<Device*>(io)->ports, out, capacity);
}

__attribute__((visibility("default"))) void* SimDeviceIOPort__descriptor(void* port) { return static_cast<Port*>(port)->descriptor; }

__attribute__((visibility("default"))) void* SimDisplayDescriptor__framebufferSurface(void* descriptor) {
  auto* d = static_cast<Descriptor*>(descriptor);
  std::lock_guard guard(d->lock);
  if (d->hidden_calls > 0) {
    --d->hidden_calls;
    return nullptr;
  }
  if (!d->surface) return nullptr;
  ++d->surface->refs;
  return d->surface;
}

__attribute__((visibility("default"))) std::size_t IOSurface__width(void* s) { return static_cast<Surface*>(s)->width; }
__attribute__((visibility("default"))) std::size_t IOSurface__height(void* s) { return static_cast<Surface*>(s)->height; }
__attribute__((visibility("default"))) std::size_t IOSurface__bytesPerRow(void* s) { return static_cast<Surface*>(s)->width * 4; }
__attribute__((visibility("default"))) const void* IOSurface__baseAddress(void* s) { return static_cast<Surface*>(s)->pixels.data(); }
__attribute__((visibility("default"))) void IOSurface__release(void* s) { release(static_cast<Surface*>(s)); }

__attribute__((visibility("default"))) void SimDisplayDescriptor__registerCallbackWithUUID_damageRectanglesCallback_(
    void* descriptor, const unsigned char*, void (*callback)(void*, void*), void* context) {
  auto* d = static_cast<Descriptor*>(descriptor);
  {
    std::lock_guard guard(d->lock);
    d->damage = callback;
    d->damage_context = context;
  }
  if (Device* device = owner_of(d)) play_changes(device);
}

__attribute__((visibility("default"))) void SimDisplayDescriptor__registerCallbackWithUUID_ioSurfacesChangeCallback_(
    void* descriptor, const unsigned char*, void (*callback)(void*, void*, void*), void* context) {
  auto* d = static_cast<Descriptor*>(descriptor);
  {
    std::lock_guard guard(d->lock);
    d->surfaces = callback;
    d->surfaces_context = context;
  }
  if (Device* device = owner_of(d)) play_changes(device);
}

}  // extern "C"
