#pragma once

// The calls the streamer makes into the simulator frameworks, as C functions found by symbol
// name at run time. Objects are opaque pointers. A class exists when its marker symbol does, and
// an object answers a method when the symbol "<Class>__<selector>" does (":" and "." written as
// "_"); instance methods take the receiver first. Both libraries are opened with RTLD_GLOBAL, so
// classes are looked up process-wide, while the message functions are looked up in SimulatorKit.

#include <cstddef>
#include <cstdint>

namespace tovran::simulator::kit {

// Marker: the class SimServiceContext exists.
inline constexpr const char* kServiceContextClass = "SimServiceContext";
using SharedServiceContext = void* (*)(const char* developer_dir, const char** error);
inline constexpr const char* kSharedServiceContext = "SimServiceContext__sharedServiceContextForDeveloperDir_error_";
using DefaultDeviceSet = void* (*)(void* context, const char** error);
inline constexpr const char* kDefaultDeviceSet = "SimServiceContext__defaultDeviceSetWithError_";
// Writes up to `capacity` objects and returns how many there are.
using Devices = std::size_t (*)(void* set, void** out, std::size_t capacity);
inline constexpr const char* kDevices = "SimDeviceSet__devices";
using DeviceUdid = int (*)(void* device, unsigned char uuid[16]);  // 0 when the device has none
inline constexpr const char* kDeviceUdid = "SimDevice__UDID";
using DeviceIo = void* (*)(void* device);
inline constexpr const char* kDeviceIo = "SimDevice__io";
using IoPorts = std::size_t (*)(void* io, void** out, std::size_t capacity);
inline constexpr const char* kIoPorts = "SimDeviceIO__ioPorts";
using PortDescriptor = void* (*)(void* port);
inline constexpr const char* kPortDescriptor = "SimDeviceIOPort__descriptor";

// A framebuffer surface: retained by whoever asked for it, released with kSurfaceRelease. Its
// pixels are 32-bit BGRA rows.
using FramebufferSurface = void* (*)(void* descriptor);
inline constexpr const char* kFramebufferSurface = "SimDisplayDescriptor__framebufferSurface";
using SurfaceSize = std::size_t (*)(void* surface);
inline constexpr const char* kSurfaceWidth = "IOSurface__width";
inline constexpr const char* kSurfaceHeight = "IOSurface__height";
inline constexpr const char* kSurfaceBytesPerRow = "IOSurface__bytesPerRow";
using SurfaceBase = const void* (*)(void* surface);
inline constexpr const char* kSurfaceBase = "IOSurface__baseAddress";
using SurfaceRelease = void (*)(void* surface);
inline constexpr const char* kSurfaceRelease = "IOSurface__release";

using DamageCallback = void (*)(void* context, void* rectangles);
using RegisterDamage = void (*)(void* descriptor, const unsigned char uuid[16], DamageCallback callback, void* context);
inline constexpr const char* kRegisterDamage = "SimDisplayDescriptor__registerCallbackWithUUID_damageRectanglesCallback_";
using SurfacesCallback = void (*)(void* context, void* a, void* b);
using RegisterSurfaces = void (*)(void* descriptor, const unsigned char uuid[16], SurfacesCallback callback, void* context);
inline constexpr const char* kRegisterSurfaces = "SimDisplayDescriptor__registerCallbackWithUUID_ioSurfacesChangeCallback_";

// Marker: the class SimulatorKit.SimDeviceLegacyHIDClient exists.
inline constexpr const char* kHidClientClass = "SimulatorKit_SimDeviceLegacyHIDClient";
using HidClientInit = void* (*)(void* device, const char** error);
inline constexpr const char* kHidClientInit = "SimulatorKit_SimDeviceLegacyHIDClient__initWithDevice_error_";
// The client frees the message when done; the completion may come on any thread, or never.
using Completion = void (*)(void* context, void* error);
using HidSend = void (*)(void* client, void* message, bool free_when_done, Completion completion, void* context);
inline constexpr const char* kHidSend = "SimulatorKit_SimDeviceLegacyHIDClient__sendWithMessage_freeWhenDone_completionQueue_completion_";

using MouseMessage = void* (*)(const double* point, const double* second_point, std::uint32_t target, std::uint32_t kind,
                               bool flag, double a, double b);
inline constexpr const char* kMouseMessage = "IndigoHIDMessageForMouseNSEvent";
using ButtonMessage = void* (*)(std::uint32_t code, std::uint32_t direction, std::uint32_t target);
inline constexpr const char* kButtonMessage = "IndigoHIDMessageForButton";
using KeyMessage = void* (*)(std::uint32_t usage, std::uint32_t direction);
inline constexpr const char* kKeyMessage = "IndigoHIDMessageForKeyboardArbitrary";

}  // namespace tovran::simulator::kit
