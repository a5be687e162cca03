#include "tovran-provider-apple/devices.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>


#include "tovran-provider-apple/json_read.hpp"
#include "tovran-provider-apple/parse.hpp"
#include "tovran-provider-apple/run.hpp"
#include "tovran-provider-apple/tools.hpp"
#include "tovran-toolchain/probe.hpp"
#include "tovran-work/text.hpp"

namespace tovran::provider::apple::devices {
namespace {

using std::chrono::seconds;
using toolchain::Json;
using toolchain::RunTarget;
using toolchain::RunTargetKind;
using toolchain::RunTargetState;

std::string lower(std::string_view s) { return text::to_lower(s); }

// devicectl writes its listing into a file we name. A fresh private folder per call (never a
// predictable shared name) keeps another local user from planting the folder, a link for the
// tool to write through, or a device list of their own.
class PrivateFolder {
 public:
  explicit PrivateFolder(const ToolchainContext& context) {
    // The snapshot's TMPDIR, not getenv: worker threads never read the live environment.
    std::string base = "/tmp";
    if (auto tmp = context.env("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/') base = *tmp;
    std::string pattern = (std::filesystem::path(base) / "tovran-devicectl-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;  // mkdtemp makes it 0700
  }
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  bool made() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string device_platform(const Json* hardware) {
  auto platform = json::string_member(hardware, "platform");
  if (!platform) return "iOS";
  if (*platform == "xrOS") return "visionOS";
  if (*platform == "appleTVOS") return "tvOS";
  if (*platform == "iPhoneOS") return "iOS";
  return *platform;
}

}  // namespace

std::vector<RunTarget> list_targets(const ToolchainContext& context) {
  auto out = list_physical_devices(context);
  auto simulators = list_simulators(context);
  out.insert(out.end(), std::make_move_iterator(simulators.begin()), std::make_move_iterator(simulators.end()));
  return out;
}

std::vector<RunTarget> list_simulators(const ToolchainContext& context) {
  auto result = run_tool(Tool::xcrun, {"simctl", "list", "devices", "--json"}, seconds(20), context);
  if (!succeeded(result)) return {};
  return parse_simctl_devices(result.stdout_text);
}

std::vector<RunTarget> list_physical_devices(const ToolchainContext& context) {
  if (!tool_path(Tool::xcrun, context)) return {};
  PrivateFolder folder(context);
  if (!folder.made()) return {};
  const auto file = folder.path() / "devices.json";
  auto result =
      run_tool(Tool::xcrun, {"devicectl", "list", "devices", "--json-output", file.native()}, seconds(30),
               context);
  if (!succeeded(result)) return {};
  // The tool wrote it, but the file is still read as outside input: regular files only, bounded.
  toolchain::DiskProbe probe(folder.path(), proc::kOutputCap);
  auto written = probe.read_file("devices.json");
  if (!written) return {};
  return parse_devicectl_devices(*written);
}

std::optional<std::string> boot_simulator(const std::string& udid, bool show, const ToolchainContext& context) {
  auto result = run_tool(Tool::xcrun, {"simctl", "boot", udid}, seconds(120), context);
  const bool good = succeeded(result) || lower(result.stderr_text).find("current state: booted") != std::string::npos;
  if (good) {
    if (show) run::show_simulator(context);
    return std::nullopt;
  }
  if (auto line = first_line(result.stderr_text)) return line;
  return "The simulator could not be booted.";
}

std::optional<std::string> shutdown_simulator(const std::string& udid, const ToolchainContext& context) {
  auto result = run_tool(Tool::xcrun, {"simctl", "shutdown", udid}, seconds(60), context);
  if (succeeded(result) || lower(result.stderr_text).find("current state: shutdown") != std::string::npos)
    return std::nullopt;
  if (auto line = first_line(result.stderr_text)) return line;
  return "The simulator could not be shut down.";
}

std::vector<toolchain::BuildVariant> list_variants(const toolchain::Project& project, const ToolchainContext& context) {
  auto container = container_arguments(project);
  if (!container) return {};
  std::vector<std::string> args = *container;
  args.push_back("-list");
  args.push_back("-json");
  auto result = run_tool(Tool::xcodebuild, args, seconds(60), context, project.root_path);
  if (!succeeded(result)) return {};
  return variants_from(parse_xcode_list(result.stdout_text), *container);
}

std::vector<RunTarget> parse_devicectl_devices(std::string_view text) {
  std::vector<RunTarget> out;
  auto doc = json::parse(text);
  if (!doc) return out;
  const Json* list = json::array_member(json::member(*doc, "result"), "devices");
  if (!list) return out;
  for (const Json& device : *list) {
    const Json* hardware = json::member(device, "hardwareProperties");
    const Json* props = json::member(device, "deviceProperties");
    const Json* connection = json::member(device, "connectionProperties");
    auto udid = json::string_member(hardware, "udid");
    if (!udid) udid = json::string_member(&device, "identifier");
    if (!udid) continue;
    auto name = json::string_member(props, "name");
    if (!name) continue;
    const std::string platform = device_platform(hardware);
    const bool online = connection && json::string_member(connection, "pairingState") == "paired" &&
                        json::string_member(connection, "tunnelState") != "unavailable";
    auto os = json::string_member(props, "osVersionNumber");
    RunTarget t;
    t.id = *udid;
    t.name = *name;
    t.provider_id = "apple";
    t.kind = RunTargetKind::device;
    t.state = online ? RunTargetState::online : RunTargetState::offline;
    t.description = os ? platform + " " + *os : platform;
    t.metadata = {{"udid", *udid}, {"physical", true}, {"platform", platform}};
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tovran::provider::apple::devices
