// Every reader of adb, getprop, avdmanager, emulator and local.properties text on any bytes: no
// crash, and the targets they make keep the shape the device lists rely on.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "tovran-provider-android/adb_output.hpp"
#include "tovran-provider-android/run.hpp"
#include "tovran-provider-android/sdk.hpp"
#include "tovran-provider-android/setup.hpp"

using namespace tovran::provider::android;
using tovran::toolchain::RunTargetState;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto devices = parse_adb_devices(text);
  if (devices.size() > MAX_LISTED_TARGETS) std::abort();
  std::set<std::string> ids;
  for (const auto& t : devices) {
    if (t.id.empty() || !t.metadata.contains("adbState") || !t.metadata.contains("serial")) std::abort();
    if (!ids.insert(t.id).second) std::abort();  // one target per serial
  }
  parse_getprop(text);
  auto avds = parse_avd_list(text);
  for (const auto& t : avds)
    if (!t.id.starts_with("avd:") || t.id.size() == 4) std::abort();
  parse_avd_names(text);
  auto merged = merge_emulator_targets(avds, parse_adb_devices(text), {});
  bool seen_other = false;
  for (const auto& t : merged) {
    if (t.state == RunTargetState::online && seen_other) std::abort();  // online first
    seen_other |= t.state != RunTargetState::online;
  }
  parse_adb_version(text);
  emulator_avd_name(text);
  run::explain_install_failure(text, "S", "com.x");
  if (auto c = run::parse_resolved_activity(text, "com.x"); c && !c->starts_with("com.x/")) std::abort();
  run::parse_device_profile(text);
  setup::local_sdk_dir(text);
  return 0;
}
