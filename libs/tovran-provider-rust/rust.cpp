#include "tovran-provider-rust/rust.hpp"

#include "tovran-toolchain/manifest.hpp"

namespace tovran::provider::rust {

using namespace tovran::toolchain;

std::optional<ProjectMatch> RustProjectProvider::detect(const DetectContext& context) const {
  const FileSystemProbe& probe = context.probe;
  auto manifest_text = probe.read_file("Cargo.toml");
  auto match = ProjectMatch::make("rust", 1.0f);
  match.markers.push_back("Cargo.toml");
  // A manifest too large or not text still marks a Rust project; only its facts are unknown.
  if (!manifest_text) {
    if (!probe.exists("Cargo.toml")) return std::nullopt;
    return match;
  }
  if (probe.exists("Cargo.lock")) match.markers.push_back("Cargo.lock");
  match.with_meta("isWorkspaceRoot", manifest::toml_has_table(*manifest_text, "workspace"));
  match.name = manifest::toml_string(*manifest_text, "package", "name");
  return match;
}

}  // namespace tovran::provider::rust
