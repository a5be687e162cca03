// Any text as a module script and as a convention-plugin source: no crash, no hang, and the
// declarations keep their shape.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-provider-android/gradle.hpp"

using namespace tovran::provider::android::gradle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const GradleModuleInfo module = parse_gradle_module(text);
  if (module.build_types.size() < 2 || module.build_types.front() != "debug" || module.build_types.back() != "release")
    std::abort();
  if (module.is_application && module.is_library) std::abort();
  const auto variants = gradle_variants(module);
  if (variants.empty() || variants.size() > MAX_VARIANTS) std::abort();
  for (const auto& v : variants)
    if (module.flavors.empty() == v.flavor.has_value()) std::abort();

  GradleModuleInfo source = parse_plugin_script(text);
  if (source.application_id || !source.plugins.empty()) std::abort();
  GradleModuleInfo merged = module;
  merge_plugin_info(merged, source);
  if (merged.build_types.front() != "debug" || merged.build_types.back() != "release") std::abort();
  if (merged.is_application && merged.is_library) std::abort();
  if (gradle_variants(merged).size() > MAX_VARIANTS) std::abort();
  (void)enum_flavors(text);
  (void)capitalize(text);
  return 0;
}
