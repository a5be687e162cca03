// The project-file readers on any text: no crash, and the targets they record stay consistent.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-provider-apple/needs.hpp"

using namespace tovran::provider::apple;
using namespace tovran::provider::apple::setup;

namespace {

void check(const Targets& t) {
  for (std::size_t i = 0; i < t.deploy.size(); ++i) {
    if (!t.platforms.contains(t.deploy[i].first)) std::abort();  // a target only for a listed platform
    for (std::size_t j = 0; j < i; ++j)
      if (t.deploy[j].first == t.deploy[i].first) std::abort();  // one pair per platform
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Targets pbx, package;
  read_pbxproj(text, pbx);
  check(pbx);
  read_package(text, package);
  check(package);
  for (const auto& location : workspace_projects(text))
    if (!location.ends_with(".xcodeproj")) std::abort();
  // `older` is a strict order: never both ways, never of itself.
  const auto cut = text.find('\n');
  const auto a = text.substr(0, cut), b = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  if (older(a, a) || (older(a, b) && older(b, a))) std::abort();
  return 0;
}
