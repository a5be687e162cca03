#include "tovran-provider-apple/tools.hpp"

#include "tovran-work/text.hpp"

namespace tovran::provider::apple {
namespace {

using toolchain::Platform;

const char* file_name(Tool tool) {
  switch (tool) {
    case Tool::xcrun: return "xcrun";
    case Tool::xcodebuild: return "xcodebuild";
    case Tool::xcode_select: return "xcode-select";
    case Tool::open: return "open";
  }
  return "";
}

// The stand-in folder on systems without Apple's tools: only an absolute path counts.
std::optional<std::filesystem::path> stand_in_folder(const toolchain::ToolchainContext& context) {
  auto dir = context.env("TOVRAN_APPLE_TOOLS_DIR");
  if (!dir || dir->empty() || dir->front() != '/') return std::nullopt;
  return std::filesystem::path(*dir);
}

}  // namespace

std::optional<std::string> tool_path(Tool tool, const toolchain::ToolchainContext& context) {
  if (context.platform == Platform::macos) return std::string("/usr/bin/") + file_name(tool);
  auto dir = stand_in_folder(context);
  if (!dir) return std::nullopt;
  return (*dir / file_name(tool)).string();
}

std::optional<std::filesystem::path> applications_folder(const toolchain::ToolchainContext& context) {
  if (context.platform == Platform::macos) return std::filesystem::path("/Applications");
  auto dir = stand_in_folder(context);
  if (!dir) return std::nullopt;
  return *dir / "Applications";
}

proc::ExecResult run_tool(Tool tool, const std::vector<std::string>& args, std::chrono::seconds timeout,
                          const toolchain::ToolchainContext& context, const std::optional<std::filesystem::path>& cwd) {
  auto program = tool_path(tool, context);
  if (!program) return {};
  proc::ExecOptions options;
  options.timeout = timeout;
  options.max_output = proc::kOutputCap;
  options.cancel = context.cancel;
  if (cwd) options.cwd = cwd->string();
  return (*context.runner)(*program, args, options);
}

std::optional<std::string> first_line(std::string_view text) {
  for (std::string_view line : text::lines(text)) {
    std::string_view t = text::trim(line);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

}  // namespace tovran::provider::apple
