#include "screen.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "input.hpp"
#include "latest.hpp"
#include "pipeline.hpp"
#include "records.hpp"
#include "sim_kit.hpp"
#include "streams.hpp"

namespace tovran::simulator::screen {
namespace {

constexpr int kScreenTries = 600;
constexpr auto kScreenWait = std::chrono::milliseconds(100);
constexpr std::size_t kReasonUnits = 240;

template <typename F>
F global(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// At most `units` UTF-16 units of UTF-8 text, cut between characters.
std::string first_units(std::string_view text, std::size_t units) {
  std::size_t used = 0, at = 0;
  while (at < text.size()) {
    const auto b = static_cast<unsigned char>(text[at]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    const std::size_t cost = len == 4 ? 2 : 1;
    if (used + cost > units) break;
    used += cost;
    at = std::min(text.size(), at + len);
  }
  return std::string(text.substr(0, at));
}

struct Kit {
  void* handle;
  std::string developer_dir;
};

// The first path component ending in ".app", else the whole folder.
std::string installation_name(const std::string& developer_dir) {
  for (const auto& part : std::filesystem::path(developer_dir))
    if (part.native().ends_with(".app")) return part.native();
  return developer_dir;
}

// The folder without trailing slashes: "Developer/" names the same folder as "Developer", and the
// first SimulatorKit location lies beside it, in its parent.
std::string without_trailing_slashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Kit load_kit(const std::string& developer_dir, const std::string& sysroot) {
  std::vector<std::string> candidates{without_trailing_slashes(developer_dir)};
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sysroot + "/Applications", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (name.starts_with("Xcode") && name.ends_with(".app")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string dir = sysroot + "/Applications/" + name + "/Contents/Developer";
    if (std::find(candidates.begin(), candidates.end(), dir) == candidates.end()) candidates.push_back(std::move(dir));
  }
  std::optional<std::string> first_reason;
  for (const auto& dir : candidates) {
    const std::filesystem::path developer(dir);
    for (const std::string& path : {(developer.parent_path() / "SharedFrameworks/SimulatorKit.framework/SimulatorKit").string(),
                                   (developer / "Library/PrivateFrameworks/SimulatorKit.framework/SimulatorKit").string()}) {
      if (!file_exists(path)) continue;
      if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) return {handle, dir};
      const char* error = ::dlerror();
      std::string reason = shorten_load_error(error ? error : "no reason given");
      if (!first_reason) first_reason = reason;
      std::fprintf(stderr, "SimulatorKit from %s: %s\n", path.c_str(), reason.c_str());
    }
  }
  fail("SimulatorKit could not be loaded from " + installation_name(developer_dir) + ": " +
       first_reason.value_or("no such file") + ".");
}

std::string uuid_text(const unsigned char (&uuid)[16]) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[uuid[i] >> 4]);
    out.push_back(hex[uuid[i] & 15]);
  }
  return out;
}

template <typename F>
std::vector<void*> listed(F list, void* owner) {
  if (!list || !owner) return {};
  std::vector<void*> out(list(owner, nullptr, 0));
  out.resize(list(owner, out.data(), out.size()));
  return out;
}

void* find_device(const std::string& developer_dir, const std::string& udid) {
  if (!::dlsym(RTLD_DEFAULT, kit::kServiceContextClass)) fail("CoreSimulator could not be loaded. Is Xcode installed?");
  auto shared = global<kit::SharedServiceContext>(kit::kSharedServiceContext);
  auto device_set = global<kit::DefaultDeviceSet>(kit::kDefaultDeviceSet);
  auto devices = global<kit::Devices>(kit::kDevices);
  auto udid_of = global<kit::DeviceUdid>(kit::kDeviceUdid);
  if (!shared || !device_set || !udid_of) return nullptr;
  const char* error = nullptr;
  void* context = shared(developer_dir.c_str(), &error);
  void* set = context ? device_set(context, &error) : nullptr;
  for (void* device : listed(devices, set)) {
    unsigned char uuid[16];
    if (device && udid_of(device, uuid) && uuid_text(uuid) == udid) return device;
  }
  return nullptr;
}

struct Surface {
  void* handle = nullptr;
  std::size_t width = 0, height = 0;
};

struct Screen {
  void* descriptor = nullptr;
  kit::FramebufferSurface surface = nullptr;
  kit::SurfaceSize width = nullptr, height = nullptr, bytes_per_row = nullptr;
  kit::SurfaceBase base = nullptr;
  kit::SurfaceRelease release = nullptr;

  Surface current() const {
    if (!descriptor || !surface || !width || !height) return {};
    void* s = surface(descriptor);
    if (!s) return {};
    return {s, width(s), height(s)};
  }
};

Screen& display() {
  static Screen s;
  return s;
}

// The current screen as a picture read in place; the surface stays retained while it is held.
std::optional<Picture> screen_picture() {
  const Screen& s = display();
  Surface surface = s.current();
  if (!surface.handle) return std::nullopt;
  auto release = s.release;
  std::shared_ptr<void> owner(surface.handle, [release](void* h) {
    if (release) release(h);
  });
  if (!s.base || !s.bytes_per_row) return std::nullopt;
  Picture p;
  p.format = Picture::Format::bgra;
  p.width = static_cast<int>(surface.width);
  p.height = static_cast<int>(surface.height);
  p.planes[0] = static_cast<const std::uint8_t*>(s.base(surface.handle));
  p.strides[0] = static_cast<int>(s.bytes_per_row(surface.handle));
  p.owner = std::move(owner);
  if (!p.planes[0]) return std::nullopt;
  return p;
}

// The screen as it is when the encode runs is what goes out, so changes waiting for the encoding
// queue are one change.
void changed() {
  static auto* changes = new Latest<>;  // never destroyed: the process ends with _exit
  if (changes->put()) {
    queues().encoding.async([] {
      changes->take();
      pipeline().changed();
    });
  }
}

void on_damage(void*, void*) { changed(); }
void on_surfaces(void*, void*, void*) { changed(); }

}  // namespace

std::string shorten_load_error(std::string_view text) {
  std::string s(text);
  if (s.starts_with("dlopen(")) {
    if (auto at = s.find("): "); at != std::string::npos) s = s.substr(at + 3);
  }
  if (s.starts_with("tried: '")) {
    if (auto a = s.find("' ("); a != std::string::npos) {
      a += 3;
      auto b = s.find("), '");
      if (b == std::string::npos || b <= a) b = s.rfind(')');
      if (b != std::string::npos && b > a) s = s.substr(a, b - a);
    }
  }
  return first_units(s, kReasonUnits);
}

void run(const std::string& udid, const std::string& given_dir, const std::string& sysroot) {
  const std::string core = sysroot + "/Library/Developer/PrivateFrameworks/CoreSimulator.framework/CoreSimulator";
  ::dlopen(core.c_str(), RTLD_NOW | RTLD_GLOBAL);  // a missing framework shows when the class is looked up
  const Kit kit = load_kit(given_dir, sysroot);
  input::Target target;
  target.mouse = reinterpret_cast<kit::MouseMessage>(::dlsym(kit.handle, kit::kMouseMessage));
  target.button = reinterpret_cast<kit::ButtonMessage>(::dlsym(kit.handle, kit::kButtonMessage));
  target.key = reinterpret_cast<kit::KeyMessage>(::dlsym(kit.handle, kit::kKeyMessage));

  void* device = find_device(kit.developer_dir, udid);
  if (!device) fail("That simulator is not on this Mac.");

  Screen& screen = display();
  screen.surface = global<kit::FramebufferSurface>(kit::kFramebufferSurface);
  screen.width = global<kit::SurfaceSize>(kit::kSurfaceWidth);
  screen.height = global<kit::SurfaceSize>(kit::kSurfaceHeight);
  screen.bytes_per_row = global<kit::SurfaceSize>(kit::kSurfaceBytesPerRow);
  screen.base = global<kit::SurfaceBase>(kit::kSurfaceBase);
  screen.release = global<kit::SurfaceRelease>(kit::kSurfaceRelease);
  auto io_of = global<kit::DeviceIo>(kit::kDeviceIo);
  auto ports_of = global<kit::IoPorts>(kit::kIoPorts);
  auto descriptor_of = global<kit::PortDescriptor>(kit::kPortDescriptor);
  for (int attempt = 1;; ++attempt) {
    void* best = nullptr;
    std::size_t best_area = 0;
    void* io = io_of ? io_of(device) : nullptr;
    for (void* port : listed(ports_of, io)) {
      void* descriptor = port && descriptor_of ? descriptor_of(port) : nullptr;
      if (!descriptor) continue;
      Screen probe = screen;
      probe.descriptor = descriptor;
      Surface s = probe.current();
      if (!s.handle) continue;
      const std::size_t area = s.width * s.height;
      if (screen.release) screen.release(s.handle);
      if (!best || area > best_area) best = descriptor, best_area = area;
    }
    if (best) {
      screen.descriptor = best;
      break;
    }
    std::this_thread::sleep_for(kScreenWait);
    if (attempt == kScreenTries) fail("The simulator has no screen to show. Is it booted?");
  }

  if (target.mouse && target.button && target.key) {
    auto make = global<kit::HidClientInit>(kit::kHidClientInit);
    target.send = global<kit::HidSend>(kit::kHidSend);
    if (::dlsym(RTLD_DEFAULT, kit::kHidClientClass) && make && target.send) {
      const char* error = nullptr;
      target.hid = make(device, &error);
    }
  }
  input::set_target(target);

  queues().encoding.async([] { pipeline().set_source(&screen_picture); });
  unsigned char uuid[16];
  std::random_device random;
  for (auto& b : uuid) b = static_cast<unsigned char>(random());
  if (auto reg = global<kit::RegisterDamage>(kit::kRegisterDamage)) reg(screen.descriptor, uuid, &on_damage, nullptr);
  if (auto reg = global<kit::RegisterSurfaces>(kit::kRegisterSurfaces)) reg(screen.descriptor, uuid, &on_surfaces, nullptr);

  read_commands(Mode{});
  queues().encoding.async([] { pipeline().encode_now(); });
  while (true) ::pause();
}

}  // namespace tovran::simulator::screen
