#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tovran-toolchain/provider.hpp"

namespace tovran::provider::flutter {

using namespace tovran::toolchain;

// Whether a "pubspec.yaml" declares a Flutter app rather than a plain Dart package.
bool is_flutter_pubspec(std::string_view text);

// Recognises Flutter apps and Dart packages by their "pubspec.yaml".
class FlutterProjectProvider final : public ProjectProvider {
 public:
  std::string id() const override { return "flutter"; }
  std::string name() const override { return "Flutter / Dart"; }
  std::optional<ProjectMatch> detect(const DetectContext& context) const override;
};

}  // namespace tovran::provider::flutter
