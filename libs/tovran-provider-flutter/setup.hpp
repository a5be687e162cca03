#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovran-proc/exec.hpp"
#include "tovran-toolchain/context.hpp"

// Whether the machine can build a Flutter app: finds `flutter`, runs its doctor over the project
// and keeps the findings that matter here as issues with stable codes.
namespace tovran::provider::flutter::setup {

using toolchain::ToolchainContext;

struct SetupIssue {
  std::string code;  // "no_flutter", "doctor", "flutter", "network" or "cocoapods"
  std::string message;

  bool operator==(const SetupIssue&) const = default;
};

struct SetupReport {
  bool flutter_app = false;
  std::optional<std::filesystem::path> flutter;
  std::optional<std::string> version;
  std::vector<SetupIssue> issues;
};

enum class MessageKind { error, warning, info };

struct DoctorSection {
  std::string title;
  std::optional<std::string> detail;
  std::vector<std::pair<MessageKind, std::string>> messages;
};

SetupReport check_machine(const std::filesystem::path& root, const ToolchainContext& context);

std::vector<std::filesystem::path> flutter_candidates(const ToolchainContext& context);
std::optional<std::filesystem::path> find_flutter(const ToolchainContext& context);

// `doctor` is present exactly when `flutter` is.
SetupReport report_from(const std::optional<std::filesystem::path>& flutter, const std::optional<proc::ExecResult>& doctor,
                        bool has_ios);

std::vector<DoctorSection> parse_doctor(std::string_view text);
std::optional<std::string> flutter_version(const std::vector<DoctorSection>& sections);
std::vector<SetupIssue> doctor_issues(const std::vector<DoctorSection>& sections, bool has_ios);

// At most 400 characters; a longer text is cut, its trailing blanks removed and "..." added.
std::string shortened(std::string_view text);

}  // namespace tovran::provider::flutter::setup
