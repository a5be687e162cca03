#include "tovran-provider-flutter/setup.hpp"

#include <sys/stat.h>

#include "tovran-provider-flutter/flutter.hpp"
#include "tovran-toolchain/probe.hpp"
#include "tovran-work/text.hpp"

namespace tovran::provider::flutter::setup {
namespace {

constexpr std::string_view INSTALL_GUIDE = "https://docs.flutter.dev/get-started/install";
constexpr std::string_view HEADING_MARKS[] = {"✓", "√", "!", "X", "✗", "☠"};

bool regular_file_at(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <class F>
void each_line(std::string_view text_, F&& f) {
  while (!text_.empty()) {
    auto cut = text_.find('\n');
    std::string_view line = text_.substr(0, cut);
    if (cut != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (cut == std::string_view::npos) break;
    text_.remove_prefix(cut + 1);
  }
}

std::optional<std::string_view> heading_text(std::string_view line) {
  if (!line.starts_with('[')) return std::nullopt;
  std::string_view rest = line.substr(1);
  for (std::string_view mark : HEADING_MARKS)
    if (rest.starts_with(mark) && rest.substr(mark.size()).starts_with("] ")) return rest.substr(mark.size() + 2);
  return std::nullopt;
}

DoctorSection section_of(std::string_view heading) {
  DoctorSection s;
  std::string_view title_part = heading;
  if (!heading.empty() && heading.back() == ')') {
    if (auto open = heading.find(" ("); open != std::string_view::npos) {
      s.detail = std::string(heading.substr(open + 2, heading.size() - 1 - (open + 2)));
      title_part = heading.substr(0, open);
    }
  }
  s.title = std::string(text::trim(title_part.substr(0, title_part.find(" - "))));
  return s;
}

}  // namespace

std::string shortened(std::string_view text_) {
  std::size_t pos = 0, count = 0;
  while (pos < text_.size() && count < 400) {
    text::next_code_point(text_, pos);
    ++count;
  }
  if (pos >= text_.size()) return std::string(text_);
  return std::string(text::trim_end(text_.substr(0, pos))) + "...";
}

std::vector<DoctorSection> parse_doctor(std::string_view text_) {
  std::vector<DoctorSection> sections;
  each_line(text_, [&](std::string_view line) {
    if (auto heading = heading_text(line)) {
      sections.push_back(section_of(*heading));
      return;
    }
    if (sections.empty() || !line.starts_with(' ')) return;
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return;
    const std::size_t indent = line.size() - text::trim_start(line).size();
    std::optional<MessageKind> kind;
    std::size_t mark_length = 0;
    auto marked = [&](std::string_view mark, MessageKind k) {
      if (!kind && trimmed.starts_with(mark)) kind = k, mark_length = mark.size();
    };
    marked("!", MessageKind::warning);
    marked("X", MessageKind::error);
    marked("✗", MessageKind::error);
    marked("•", MessageKind::info);
    auto& messages = sections.back().messages;
    if (!kind || indent > 4) {
      if (!messages.empty()) messages.back().second += " " + std::string(trimmed);
      return;
    }
    messages.emplace_back(*kind, std::string(text::trim(trimmed.substr(mark_length))));
  });
  return sections;
}

std::optional<std::string> flutter_version(const std::vector<DoctorSection>& sections) {
  for (const auto& s : sections) {
    if (s.title != "Flutter") continue;
    if (!s.detail) return std::nullopt;
    std::string_view rest = *s.detail;
    while (true) {
      auto cut = rest.find(", ");
      std::string_view piece = text::trim(rest.substr(0, cut));
      if (!piece.empty() && piece.front() >= '0' && piece.front() <= '9' && piece.find('.') != std::string_view::npos) {
        std::size_t end = 0;
        while (end < piece.size()) {
          std::size_t next = end;
          if (text::is_white_space(text::next_code_point(piece, next))) break;
          end = next;
        }
        return std::string(piece.substr(0, end));
      }
      if (cut == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(cut + 2);
    }
  }
  return std::nullopt;
}

std::vector<SetupIssue> doctor_issues(const std::vector<DoctorSection>& sections, bool has_ios) {
  std::vector<SetupIssue> issues;
  for (const auto& s : sections) {
    const char* code = nullptr;
    bool cocoapods_only = false;
    if (s.title == "Flutter") code = "flutter";
    else if (s.title == "Network resources") code = "network";
    else if (s.title.starts_with("Xcode") && has_ios) code = "cocoapods", cocoapods_only = true;
    if (!code) continue;
    for (const auto& [kind, message] : s.messages) {
      if (kind == MessageKind::info) continue;
      if (cocoapods_only && message.find("CocoaPods") == std::string::npos) continue;
      issues.push_back({code, shortened(message)});
    }
  }
  return issues;
}

SetupReport report_from(const std::optional<std::filesystem::path>& flutter, const std::optional<proc::ExecResult>& doctor,
                        bool has_ios) {
  SetupReport report;
  report.flutter_app = true;
  report.flutter = flutter;
  if (!flutter || !doctor) {
    report.issues.push_back({"no_flutter", "Flutter is not installed, or is not on PATH. The install guide is at " +
                                               std::string(INSTALL_GUIDE) + "."});
    return report;
  }
  auto sections = parse_doctor(doctor->stdout_text);
  if (!sections.empty()) {
    report.version = flutter_version(sections);
    report.issues = doctor_issues(sections, has_ios);
    return report;
  }
  if (doctor->killed) {
    report.issues.push_back({"doctor", "flutter doctor did not finish in time."});
    return report;
  }
  std::optional<std::string> first;
  each_line(doctor->stderr_text, [&](std::string_view line) {
    if (!first && !text::trim(line).empty()) first = std::string(text::trim(line));
  });
  if (first) report.issues.push_back({"doctor", "flutter doctor failed: " + shortened(*first)});
  else report.issues.push_back({"doctor", "flutter doctor printed nothing Tovran could read."});
  return report;
}

std::vector<std::filesystem::path> flutter_candidates(const ToolchainContext& context) {
  std::vector<std::filesystem::path> out;
  // Only absolute folders count, as for PATH: an empty or relative FLUTTER_ROOT or HOME names a
  // folder below the working folder, and the doctor runs in the project, so a "bin/flutter"
  // shipped with the project would run merely because the project was opened.
  if (auto root = context.env("FLUTTER_ROOT"); root && std::filesystem::path(*root).is_absolute())
    out.push_back(std::filesystem::path(*root) / "bin/flutter");
  for (const auto& folder : context.search_path()) out.push_back(folder / "flutter");
  if (context.home.is_absolute()) {
    for (const char* rel : {"development/flutter/bin/flutter", "flutter/bin/flutter", "fvm/default/bin/flutter"})
      out.push_back(context.home / rel);
  }
  out.emplace_back("/opt/homebrew/bin/flutter");
  out.emplace_back("/usr/local/bin/flutter");
  return out;
}

std::optional<std::filesystem::path> find_flutter(const ToolchainContext& context) {
  for (auto& candidate : flutter_candidates(context))
    if (regular_file_at(candidate)) return candidate;
  return std::nullopt;
}

SetupReport check_machine(const std::filesystem::path& root, const ToolchainContext& context) {
  // The kernel reads a path up to its first NUL: "/x/app\0/elsewhere" would check /x/app.
  if (root.native().find('\0') != std::string::npos) return {};
  // A committed file: read it like every other manifest, bounded and only when it is a regular file.
  auto pubspec = DiskProbe(root, DiskProbe::DETECTION_MAX_FILE_BYTES).read_file("pubspec.yaml");
  if (!pubspec || !is_flutter_pubspec(*pubspec)) return {};
  auto flutter = find_flutter(context);
  std::optional<proc::ExecResult> doctor;
  if (flutter) {
    proc::ExecOptions options;
    // The folder itself, bytes and all: only the program's path goes over as text.
    options.cwd = root.native();
    options.timeout = std::chrono::seconds(180);
    options.max_output = proc::kOutputCap;
    options.cancel = context.cancel;
    doctor = (*context.runner)(flutter->native(),
                               {"--no-version-check", "--suppress-analytics", "--no-wrap", "doctor"}, options);
  }
  return report_from(flutter, doctor, is_folder(root / "ios"));
}

}  // namespace tovran::provider::flutter::setup
