#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovran-node/casing.hpp"
#include "tovran-node/families.hpp"
#include "tovran-provider-android/project.hpp"
#include "tovran-provider-apple/apple.hpp"
#include "tovran-provider-flutter/flutter.hpp"
#include "tovran-provider-generic/generic.hpp"
#include "tovran-provider-go/go.hpp"
#include "tovran-provider-node/node.hpp"
#include "tovran-provider-python/python.hpp"
#include "tovran-provider-rust/rust.hpp"
#include "tovran-toolchain/detection.hpp"
#include "tovran-toolchain/json.hpp"

namespace tovran::node {
namespace {

using namespace tovran::toolchain;

// The project providers in the order they are asked; a project's matches are sorted afterwards,
// so this order only decides who looks first.
ProjectProviders all_project_providers() {
  ProjectProviders p;
  p.push_back(std::make_unique<provider::android::AndroidProjectProvider>());
  p.push_back(std::make_unique<provider::apple::AppleProjectProvider>());
  p.push_back(std::make_unique<provider::flutter::FlutterProjectProvider>());
  p.push_back(std::make_unique<provider::node::NodeProjectProvider>());
  p.push_back(std::make_unique<provider::rust::RustProjectProvider>());
  p.push_back(std::make_unique<provider::go::GoProjectProvider>());
  p.push_back(std::make_unique<provider::python::PythonProjectProvider>());
  p.push_back(std::make_unique<provider::generic::GenericProjectProvider>());
  return p;
}

// A NUL byte would cut the path short where the kernel reads it, naming another folder.
bool usable_path(const std::string& path) { return path.find('\0') == std::string::npos; }

std::vector<Project> detect(const std::string& root, const std::optional<std::string>& provider_id, unsigned depth) {
  if (!usable_path(root)) return {};
  DetectOptions options;
  options.max_depth = depth;
  ProjectProviders providers = all_project_providers();
  if (!provider_id) return detect_workspace_projects(root, providers, options);
  for (auto& p : providers) {
    if (p->id() != *provider_id) continue;
    ProjectProviders one;
    one.push_back(std::move(p));
    auto project = detect_project(root, one, options);
    if (!project) return {};
    return {std::move(*project)};
  }
  return {};
}

napi_value projects_value(napi_env env, std::vector<Project>&& projects) {
  Json array = Json::array();
  for (const auto& project : projects) {
    auto json = to_json(project);
    if (!json) {
      array.push_back(nullptr);
      continue;
    }
    Json value = camel(std::move(*json));
    if (value.is_object() && !project.matches.empty())
      if (auto primary = to_json(project.matches.front())) value["primary"] = camel(std::move(*primary));
    array.push_back(std::move(value));
  }
  return to_js(env, array);
}

}  // namespace

void register_detect(Registry& r) {
  constexpr auto resolve_projects = [](napi_env env, std::vector<Project>&& projects) {
    return projects_value(env, std::move(projects));
  };
  r.sync("isDirectory", [](Name path) {
    struct stat st;
    return usable_path(path.bytes) && ::stat(path.bytes.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
  r.background(
      "detectWorkspace",
      [](Name root, std::optional<uint32_t> max_depth) { return detect(root.bytes, std::nullopt, max_depth.value_or(2)); },
      resolve_projects);
  r.background(
      "detectProjectAs", [](Name root, std::string provider_id) { return detect(root.bytes, provider_id, 0); },
      resolve_projects);
}

}  // namespace tovran::node
