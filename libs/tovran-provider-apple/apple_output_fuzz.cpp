// Every reader of Apple tool output on any bytes: no crash, and what comes out keeps the shape the
// callers rely on.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-provider-apple/devices.hpp"
#include "tovran-provider-apple/parse.hpp"
#include "tovran-provider-apple/run.hpp"
#include "tovran-provider-apple/setup.hpp"

using namespace tovran::provider::apple;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto listing = parse_xcode_list(text);
  const auto variants = variants_from(listing, {"-project", "/p"});
  if (variants.size() != listing.schemes.size() * listing.configurations.size()) std::abort();
  // The default configurations come only with a listing that has schemes or configurations read.
  if (!listing.schemes.empty() && listing.configurations.empty()) std::abort();

  const auto simulators = parse_simctl_devices(text);
  bool seen_offline = false;
  for (const auto& t : simulators) {
    const bool online = t.state == tovran::toolchain::RunTargetState::online;
    if (online && seen_offline) std::abort();  // online ones come first
    seen_offline |= !online;
  }
  devices::parse_devicectl_devices(text);
  setup::parse_runtimes(text);
  setup::parse_simulator_runtimes(text);
  run::parse_build_settings(text);
  format_runtime_name(text);
  if (auto v = parse_xcode_version(text))
    for (char c : *v)
      if (!((c >= '0' && c <= '9') || c == '.')) std::abort();
  return 0;
}
