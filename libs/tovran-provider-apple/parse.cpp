#include "tovran-provider-apple/parse.hpp"

#include <algorithm>

#include "tovran-provider-apple/json_read.hpp"
#include "tovran-work/text.hpp"

namespace tovran::provider::apple {
namespace {

using toolchain::BuildVariant;
using toolchain::Json;
using toolchain::RunTarget;
using toolchain::RunTargetKind;
using toolchain::RunTargetState;

std::vector<std::string> strings_of(const Json* array) {
  std::vector<std::string> out;
  if (!array) return out;
  for (const Json& e : *array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

RunTargetState simctl_state(std::string_view state) {
  if (state == "Booted") return RunTargetState::online;
  if (state == "Shutdown") return RunTargetState::offline;
  if (state == "Booting" || state == "Shutting Down") return RunTargetState::booting;
  return RunTargetState::unknown;
}

}  // namespace

const char* display_name(SimPlatform p) {
  switch (p) {
    case SimPlatform::ios: return "iOS";
    case SimPlatform::tvos: return "tvOS";
    case SimPlatform::watchos: return "watchOS";
    case SimPlatform::visionos: return "visionOS";
  }
  return "";
}

const char* package_pattern(SimPlatform p) {
  switch (p) {
    case SimPlatform::ios: return ".iOS(";
    case SimPlatform::tvos: return ".tvOS(";
    case SimPlatform::watchos: return ".watchOS(";
    case SimPlatform::visionos: return ".visionOS(";
  }
  return "";
}

const char* product_family(SimPlatform p) {
  switch (p) {
    case SimPlatform::ios: return "iPhone";
    case SimPlatform::tvos: return "Apple TV";
    case SimPlatform::watchos: return "Apple Watch";
    case SimPlatform::visionos: return "Apple Vision";
  }
  return "";
}

XcodeListing parse_xcode_list(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return {};
  const Json* listed = json::member(*doc, "project");
  if (!listed) listed = json::member(*doc, "workspace");
  if (!listed) return {};
  XcodeListing out;
  out.configurations = strings_of(json::array_member(listed, "configurations"));
  out.schemes = strings_of(json::array_member(listed, "schemes"));
  if (out.configurations.empty()) out.configurations = {"Debug", "Release"};
  return out;
}

std::vector<BuildVariant> variants_from(const XcodeListing& listing, const std::vector<std::string>& container) {
  std::vector<BuildVariant> out;
  for (const auto& scheme : listing.schemes) {
    for (const auto& configuration : listing.configurations) {
      BuildVariant v;
      v.id = "apple:" + scheme + ":" + configuration;
      v.name = scheme + " / " + configuration;
      v.provider_id = "apple";
      v.scheme = scheme;
      v.configuration = configuration;
      v.runnable = true;
      v.metadata["container"] = Json(container);
      out.push_back(std::move(v));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> container_arguments(const toolchain::Project& project) {
  auto match = std::find_if(project.matches.begin(), project.matches.end(),
                            [](const toolchain::ProjectMatch& m) { return m.provider_id == "apple"; });
  if (match == project.matches.end()) return std::nullopt;
  auto container = match->metadata.find("container");
  if (container == match->metadata.end() || !container->second.is_string()) return std::nullopt;
  std::filesystem::path path(container->second.get<std::string>());
  if (!path.is_absolute()) path = project.root_path / path;
  const std::string where = text::lossy_utf8(path.native());
  auto kind = match->metadata.find("containerKind");
  if (kind != match->metadata.end() && kind->second == Json("project")) return std::vector<std::string>{"-project", where};
  if (kind != match->metadata.end() && kind->second == Json("workspace")) return std::vector<std::string>{"-workspace", where};
  return std::vector<std::string>{};
}

std::string format_runtime_name(std::string_view identifier) {
  auto dot = identifier.rfind('.');
  std::string_view last = dot == std::string_view::npos ? identifier : identifier.substr(dot + 1);
  auto dash = last.find('-');
  if (dash == std::string_view::npos) return std::string(last);
  std::string rest(last.substr(dash + 1));
  std::replace(rest.begin(), rest.end(), '-', '.');
  return std::string(last.substr(0, dash)) + " " + rest;
}

std::optional<std::string> parse_xcode_version(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  constexpr std::string_view prefix = "Xcode ";
  if (!line.starts_with(prefix) || line.size() <= prefix.size()) return std::nullopt;
  std::string version;
  for (char c : line.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || c == '.')) break;
    version.push_back(c);
  }
  if (version.empty()) return std::nullopt;
  return version;
}

std::vector<RunTarget> parse_simctl_devices(std::string_view text) {
  std::vector<RunTarget> out;
  auto doc = json::parse(text);
  if (!doc) return out;
  const Json* devices = json::object_member(&*doc, "devices");
  if (!devices) return out;
  for (const auto& [runtime, list] : devices->items()) {
    if (!list.is_array()) continue;
    const std::string readable = format_runtime_name(runtime);
    for (const Json& device : list) {
      if (!json::bool_member(&device, "isAvailable", true)) continue;
      auto udid = json::string_member(&device, "udid");
      auto name = json::string_member(&device, "name");
      if (!udid || !name) continue;
      const std::string state = json::string_member(&device, "state").value_or("Unknown");
      RunTarget t;
      t.id = *udid;
      t.name = *name;
      t.provider_id = "apple";
      t.kind = RunTargetKind::simulator;
      t.state = simctl_state(state);
      t.description = readable;
      t.metadata = {{"udid", *udid}, {"runtime", runtime}, {"runtimeName", readable}, {"simctlState", state}};
      out.push_back(std::move(t));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const RunTarget& a, const RunTarget& b) {
    const bool a_on = a.state == RunTargetState::online, b_on = b.state == RunTargetState::online;
    if (a_on != b_on) return a_on;
    return a.name < b.name;
  });
  return out;
}

}  // namespace tovran::provider::apple
