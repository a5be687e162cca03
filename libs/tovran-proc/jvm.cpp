#include "tovran-proc/jvm.hpp"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <compare>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tovran-proc/exec.hpp"
#include "tovran-work/environment.hpp"
#include "tovran-work/text.hpp"

namespace tovran::proc::jvm {

namespace {

constexpr std::size_t kLogPrefix = 512 * 1024;

// Plain decimal digits with an optional fraction; no signs, exponents or words like "inf".
std::optional<double> parse_decimal(std::string_view s) {
  s = text::trim(s);
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  if (s.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::pair<JvmKind, std::optional<std::string>>> classify(std::string_view command) {
  const auto has = [&](std::string_view marker) { return command.find(marker) != std::string_view::npos; };
  if (has("org.gradle.launcher.daemon.bootstrap.GradleDaemon")) {
    return std::pair{JvmKind::gradle_daemon, between(command, "gradle-daemon-main-", ".jar")};
  }
  if (has("org.jetbrains.kotlin.daemon.KotlinCompileDaemon")) {
    return std::pair{JvmKind::kotlin_daemon, between(command, "kotlin-daemon-embeddable/", "/")};
  }
  if (has("org.gradle.process.internal.worker.GradleWorkerMain")) {
    return std::pair{JvmKind::gradle_worker, std::optional<std::string>()};
  }
  if (has("org.gradle.launcher.GradleMain") || has("org.gradle.wrapper.GradleWrapperMain")) {
    return std::pair{JvmKind::gradle_client, std::optional<std::string>()};
  }
  if (has("kotlinLanguageServer.version=")) {
    return std::pair{JvmKind::language_server, std::optional<std::string>("kotlin-language-server")};
  }
  if (has("org.eclipse.jdt.ls")) return std::pair{JvmKind::language_server, std::optional<std::string>("jdtls")};
  return std::nullopt;
}

bool alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> next_field(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!text::is_white_space(text::next_code_point(text, next))) break;
    pos = next;
  }
  if (pos >= text.size()) return std::nullopt;
  std::size_t end = pos;
  while (end < text.size()) {
    std::size_t next = end;
    if (text::is_white_space(text::next_code_point(text, next))) break;
    end = next;
  }
  return std::pair{text.substr(pos, end - pos), text.substr(end)};
}

std::optional<std::string> between(std::string_view text, std::string_view start, std::string_view end) {
  const std::size_t a = text.find(start);
  if (a == std::string_view::npos) return std::nullopt;
  const std::string_view after = text.substr(a + start.size());
  const std::size_t b = after.find(end);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view inner = text::trim(after.substr(0, b));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

std::optional<double> parse_duration(std::string_view text) {
  double days = 0;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    const auto d = parse_decimal(text.substr(0, dash));
    if (!d) return std::nullopt;
    days = *d * 86400;
    text = text.substr(dash + 1);
  }
  double total = 0;
  while (true) {
    const std::size_t colon = text.find(':');
    const auto part = parse_decimal(text.substr(0, colon));
    if (!part) return std::nullopt;
    total = total * 60 + *part;
    if (colon == std::string_view::npos) break;
    text = text.substr(colon + 1);
  }
  // Enough fields or digits overflow to infinity, which no caller can use as an age or a CPU time.
  const double seconds = days + total;
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

std::optional<std::string> daemon_project(std::uint32_t pid, std::string_view version) {
  namespace fs = std::filesystem;
  fs::path base;
  if (const auto home = env_value("GRADLE_USER_HOME")) {
    base = *home;
  } else if (const auto user_home = env_value("HOME")) {
    base = fs::path(*user_home) / ".gradle";
  } else {
    return std::nullopt;
  }
  const fs::path log = base / "daemon" / std::string(version) / ("daemon-" + std::to_string(pid) + ".out.log");
  std::ifstream in(log, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(kLogPrefix, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return std::nullopt;
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (!text::is_valid_utf8(head)) return std::nullopt;

  const std::string_view marker = "currentDir=";
  const std::size_t at = head.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view value = std::string_view(head).substr(at + marker.size());
  value = value.substr(0, value.find_first_of("\n,}"));
  value = text::trim(value);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<BuildJvm> parse_row(std::string_view row) {
  std::string_view fields[5];
  std::string_view rest = row;
  for (auto& field : fields) {
    auto next = next_field(rest);
    if (!next) return std::nullopt;
    field = next->first;
    rest = next->second;
  }
  const std::string_view command = text::trim(rest);
  if (command.empty()) return std::nullopt;
  auto kind = classify(command);
  if (!kind) return std::nullopt;
  const auto pid = parse_unsigned<std::uint32_t>(fields[0]);
  if (!pid) return std::nullopt;

  BuildJvm jvm;
  jvm.pid = *pid;
  jvm.parent = parse_unsigned<std::uint32_t>(fields[1]).value_or(0);
  jvm.memory_bytes = parse_unsigned<std::uint64_t>(fields[2]).value_or(0) * 1024;
  jvm.age_seconds = parse_duration(fields[3]).value_or(0);
  jvm.cpu_seconds = parse_duration(fields[4]).value_or(0);
  jvm.kind = kind->first;
  jvm.detail = std::move(kind->second);
  if (jvm.kind == JvmKind::gradle_daemon && jvm.detail) jvm.project = daemon_project(jvm.pid, *jvm.detail);
  return jvm;
}

std::vector<BuildJvm> build_jvms() {
  ExecOptions options;
  options.timeout = std::chrono::seconds(10);
  const ExecResult listing =
      execute("/bin/ps", {"-axww", "-o", "pid=,ppid=,rss=,etime=,time=,args="}, options);
  if (listing.code != 0 || listing.killed) return {};

  std::vector<BuildJvm> jvms;
  std::string_view rest = listing.stdout_text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto jvm = parse_row(line)) jvms.push_back(std::move(*jvm));
  }
  std::stable_sort(jvms.begin(), jvms.end(), [](const BuildJvm& a, const BuildJvm& b) {
    return std::strong_order(a.age_seconds, b.age_seconds) < 0;
  });
  return jvms;
}

std::size_t stop_build_jvms(const std::vector<std::uint32_t>& pids, std::chrono::milliseconds grace) {
  const std::vector<BuildJvm> survey = build_jvms();
  std::vector<std::uint32_t> chosen;
  for (const std::uint32_t pid : pids) {
    // Never 0 or a negative pid_t: kill() would take those for process groups.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) continue;
    const bool stoppable = std::any_of(survey.begin(), survey.end(), [&](const BuildJvm& jvm) {
      return jvm.pid == pid && jvm.kind != JvmKind::gradle_worker && jvm.kind != JvmKind::gradle_client;
    });
    if (stoppable) chosen.push_back(pid);
  }
  if (chosen.empty()) return 0;

  for (const std::uint32_t pid : chosen) ::kill(static_cast<pid_t>(pid), SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until && std::any_of(chosen.begin(), chosen.end(), alive)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const std::uint32_t pid : chosen) {
    if (alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  return chosen.size();
}

}  // namespace tovran::proc::jvm
