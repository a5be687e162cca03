#include "tovran-provider-android/variants.hpp"

#include "tovran-provider-android/workspace.hpp"

namespace tovran::provider::android::variants {

using namespace tovran::toolchain;

std::vector<BuildVariant> list_variants(const std::filesystem::path& root) {
  const auto ws = workspace::GradleWorkspace::scan(root);
  struct App {
    std::string path;
    gradle::GradleModuleInfo info;
  };
  std::vector<App> apps;
  for (const auto& path : ws.modules) {
    auto info = ws.module_info(path);
    if (info && info->is_application) apps.push_back({path, std::move(*info)});
  }
  std::vector<BuildVariant> out;
  for (const auto& app : apps) {
    const std::string folder = ws.module_relative_dir(app.path);
    const bool plain_names = apps.size() < 2 || app.path == ":";
    for (const auto& v : gradle::gradle_variants(app.info)) {
      BuildVariant variant;
      variant.id = "android:" + app.path + ":" + v.name;
      variant.name = plain_names ? v.name : app.path + " " + v.name;
      variant.provider_id = "android";
      variant.module = app.path;
      variant.build_type = v.build_type;
      variant.flavor = v.flavor;
      variant.runnable = true;
      variant.metadata["variantName"] = v.name;
      variant.metadata["moduleDirectory"] = folder;
      if (app.info.application_id) variant.metadata["applicationId"] = *app.info.application_id;
      out.push_back(std::move(variant));
    }
  }
  return out;
}

namespace {

Task gradle_task(const Project& project, const std::string& command, std::string gradle_name, std::string name, TaskGroup group) {
  Task t;
  t.id = "android:gradle:" + gradle_name;
  t.name = std::move(name);
  t.description = command + " " + gradle_name;
  t.provider_id = "android";
  t.group = group;
  t.command = command;
  t.args = {std::move(gradle_name)};
  t.cwd = project.root_path;
  t.problem_matchers = {"tovran.gradle"};
  t.from_project_content = true;
  return t;
}

}  // namespace

std::vector<Task> variant_tasks(const Project& project, const BuildVariant& variant, const std::string& command) {
  const auto named = variant.metadata.find("variantName");
  const std::string v = named != variant.metadata.end() && named->second.is_string() ? named->second.get<std::string>() : variant.name;
  const std::string prefix = !variant.module || variant.module->empty() || *variant.module == ":" ? "" : *variant.module + ":";
  const std::string cap = gradle::capitalize(v);
  return {
      gradle_task(project, command, "assemble" + cap, "Build " + v, TaskGroup::build),
      gradle_task(project, command, "install" + cap, "Install " + v, TaskGroup::run),
      gradle_task(project, command, prefix + "test", "Unit Tests", TaskGroup::test),
      gradle_task(project, command, prefix + "connectedAndroidTest", "Instrumented Tests", TaskGroup::test),
      gradle_task(project, command, "clean", "Clean", TaskGroup::clean),
  };
}

std::vector<Task> AndroidTaskProvider::tasks(const Project& project, const ToolchainContext& context) const {
  for (const auto& match : project.matches) {
    if (match.provider_id != "android") continue;
    const auto wrapper = match.metadata.find("hasGradleWrapper");
    if (wrapper == match.metadata.end() || wrapper->second != Json(true)) return {};
    const std::string command = context.platform == Platform::windows ? "gradlew.bat" : "./gradlew";
    return {
        gradle_task(project, command, "assembleDebug", "Build Debug", TaskGroup::build),
        gradle_task(project, command, "assembleRelease", "Build Release", TaskGroup::build),
        gradle_task(project, command, "installDebug", "Install Debug", TaskGroup::run),
        gradle_task(project, command, "test", "Unit Tests", TaskGroup::test),
        gradle_task(project, command, "connectedAndroidTest", "Instrumented Tests", TaskGroup::test),
        gradle_task(project, command, "clean", "Clean", TaskGroup::clean),
    };
  }
  return {};
}

}  // namespace tovran::provider::android::variants
