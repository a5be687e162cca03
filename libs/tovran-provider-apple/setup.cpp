#include "tovran-provider-apple/setup.hpp"

#include <algorithm>

#include "tovran-provider-apple/json_read.hpp"
#include "tovran-provider-apple/tools.hpp"
#include "tovran-work/text.hpp"

namespace tovran::provider::apple::setup {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using toolchain::Json;

constexpr std::string_view kInsideXcode = ".app/Contents/Developer";

bool inside_xcode(const std::optional<std::string>& developer_dir) {
  return developer_dir && developer_dir->find(kInsideXcode) != std::string::npos;
}

// Here a run counts only when it ended by itself with 0.
bool clean_success(const proc::ExecResult& r) { return succeeded(r) && !r.killed; }

std::optional<SimPlatform> runtime_platform(std::string_view p) {
  if (p == "iOS") return SimPlatform::ios;
  if (p == "tvOS") return SimPlatform::tvos;
  if (p == "watchOS") return SimPlatform::watchos;
  if (p == "visionOS" || p == "xrOS") return SimPlatform::visionos;
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

}  // namespace

std::string shell_word(std::string_view path) {
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::vector<Runtime> parse_runtimes(std::string_view text) {
  std::vector<Runtime> out;
  auto doc = json::parse(text);
  if (!doc) return out;
  const Json* list = json::array_member(&*doc, "runtimes");
  if (!list) return out;
  for (const Json& element : *list) {
    auto platform_text = json::string_member(&element, "platform");
    auto platform = platform_text ? runtime_platform(*platform_text) : std::nullopt;
    if (!platform) continue;
    auto identifier = json::string_member(&element, "identifier");
    auto version = json::string_member(&element, "version");
    if (!identifier || !version) continue;
    Runtime r;
    r.identifier = *identifier;
    r.name = json::string_member(&element, "name").value_or("");
    r.version = *version;
    r.available = json::bool_member(&element, "isAvailable", true);
    r.platform = *platform;
    if (const Json* types = json::array_member(&element, "supportedDeviceTypes")) {
      for (const Json& t : *types) {
        auto id = json::string_member(&t, "identifier");
        auto name = json::string_member(&t, "name");
        if (!id || !name) continue;
        r.device_types.push_back({*id, *name, json::string_member(&t, "productFamily").value_or("")});
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> parse_simulator_runtimes(std::string_view text) {
  std::vector<std::string> out;
  auto doc = json::parse(text);
  if (!doc) return out;
  const Json* devices = json::object_member(&*doc, "devices");
  if (!devices) return out;
  for (const auto& [runtime, list] : devices->items()) {
    if (!list.is_array()) continue;
    const bool usable = std::any_of(list.begin(), list.end(),
                                    [](const Json& d) { return json::bool_member(&d, "isAvailable", true); });
    if (usable) out.push_back(runtime);
  }
  return out;
}

std::vector<fs::path> xcodes_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name) || name.size() <= 4 || !name.starts_with("Xcode") || !name.ends_with(".app")) continue;
    std::error_code dir_ec;
    if (fs::is_directory(it->path() / "Contents/Developer", dir_ec)) out.push_back(it->path());
  }
  std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    const bool a_plain = a.filename() == "Xcode.app", b_plain = b.filename() == "Xcode.app";
    if (a_plain != b_plain) return a_plain;
    return a < b;
  });
  return out;
}

Machine read_machine(const ProjectNeeds& needs, const toolchain::ToolchainContext& context) {
  Machine m;
  auto select = run_tool(Tool::xcode_select, {"-p"}, seconds(10), context);
  if (clean_success(select))
    if (auto dir = select.output(); dir && !dir->empty()) m.developer_dir = *dir;
  if (inside_xcode(m.developer_dir)) {
    m.license_accepted = clean_success(run_tool(Tool::xcodebuild, {"-license", "check"}, seconds(20), context));
    m.first_launch_done = clean_success(run_tool(Tool::xcodebuild, {"-checkFirstLaunchStatus"}, seconds(20), context));
    if (chosen_platform(needs)) {
      m.runtimes = parse_runtimes(run_tool(Tool::xcrun, {"simctl", "list", "runtimes", "--json"}, seconds(30), context).stdout_text);
      m.simulator_runtimes =
          parse_simulator_runtimes(run_tool(Tool::xcrun, {"simctl", "list", "devices", "--json"}, seconds(30), context).stdout_text);
    }
  } else if (auto apps = applications_folder(context)) {
    m.xcodes = xcodes_in(*apps);
  }
  return m;
}

SetupReport check(const ProjectNeeds& needs, const Machine& machine) {
  SetupReport report;
  report.needs = needs;
  report.developer_dir = machine.developer_dir;
  report.platform = chosen_platform(needs);
  if (report.platform) report.deployment_target = needs.targets.target_of(*report.platform);

  if (!inside_xcode(machine.developer_dir)) {
    if (!needs.xcode && !report.platform) return report;
    if (!machine.xcodes.empty()) {
      report.issues.push_back({"xcode_not_selected",
                               machine.developer_dir ? "The Command Line Tools are selected, not Xcode." : "No Xcode is selected.",
                               "sudo xcode-select -s " + shell_word(machine.xcodes.front().native()), std::nullopt,
                               std::nullopt});
    } else {
      report.issues.push_back({"no_xcode", "Xcode is not installed. It comes from the App Store.", std::nullopt, std::nullopt,
                               std::nullopt});
    }
    return report;
  }

  if (!machine.license_accepted)
    report.issues.push_back({"xcode_license", "The Xcode license has not been accepted.", "sudo xcodebuild -license accept",
                             std::nullopt, std::nullopt});
  if (!machine.first_launch_done)
    report.issues.push_back({"first_launch", "Xcode has not finished its first launch setup.",
                             "sudo xcodebuild -runFirstLaunch", std::nullopt, std::nullopt});
  if (!report.platform) return report;
  const SimPlatform platform = *report.platform;
  const char* shown = display_name(platform);

  std::vector<const Runtime*> candidates;
  for (const auto& r : machine.runtimes)
    if (r.platform == platform && r.available) candidates.push_back(&r);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Runtime* a, const Runtime* b) { return older(b->version, a->version); });
  std::vector<const Runtime*> fitting;
  for (const Runtime* r : candidates)
    if (!report.deployment_target || !older(r->version, *report.deployment_target)) fitting.push_back(r);
  for (const Runtime* r : fitting) report.runtimes.push_back(r->name);

  if (candidates.empty()) {
    report.issues.push_back({"no_runtime", std::string("No ") + shown + " Simulator runtime is installed.", std::nullopt, platform,
                             std::nullopt});
  } else if (fitting.empty()) {
    std::vector<std::string> names;
    for (const Runtime* r : candidates) names.push_back(r->name);
    report.issues.push_back(
        {"old_runtime",
         std::string("The ") + shown + " Simulator runtimes here (" + joined(names, ", ") +
             ") are older than the project's deployment target, " + shown + " " + *report.deployment_target + ".",
         std::nullopt, platform, std::nullopt});
  } else if (std::none_of(fitting.begin(), fitting.end(), [&](const Runtime* r) {
               return std::find(machine.simulator_runtimes.begin(), machine.simulator_runtimes.end(), r->identifier) !=
                      machine.simulator_runtimes.end();
             })) {
    const Runtime& newest = *fitting.front();
    std::optional<NewSimulator> suggestion;
    if (!newest.device_types.empty()) {
      auto type = std::find_if(newest.device_types.begin(), newest.device_types.end(),
                               [&](const DeviceType& t) { return t.product_family == product_family(platform); });
      if (type == newest.device_types.end()) type = newest.device_types.begin();
      suggestion = NewSimulator{type->name, type->identifier, newest.identifier};
    }
    report.issues.push_back({"no_simulator", std::string("There is no ") + shown + " simulator to run on.", std::nullopt,
                             std::nullopt, suggestion});
  }
  return report;
}

SetupReport check_machine(const fs::path& root, const toolchain::ToolchainContext& context) {
  // The kernel reads a path up to its first NUL: "/x/app\0/elsewhere" would survey /x/app.
  if (root.native().find('\0') != std::string::npos) return {};
  auto needs = project_needs(root);
  if (!needs) return {};
  return check(*needs, read_machine(*needs, context));
}

}  // namespace tovran::provider::apple::setup
