#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovran::proc::jvm {

enum class JvmKind : std::uint8_t {
  gradle_daemon = 0,
  kotlin_daemon = 1,
  gradle_worker = 2,
  gradle_client = 3,
  language_server = 4,
};

// One build-tool JVM found in the process list.
struct BuildJvm {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint64_t memory_bytes = 0;
  double cpu_seconds = 0;
  double age_seconds = 0;
  JvmKind kind = JvmKind::gradle_daemon;
  std::optional<std::string> detail;   // daemon version or language server name
  std::optional<std::string> project;  // the folder a Gradle daemon serves
};

// The build-tool JVMs running now, youngest first. Empty when the process list cannot be read.
std::vector<BuildJvm> build_jvms();

// Stops the listed processes that are still running build JVMs of a stoppable kind (not
// workers or clients): SIGTERM, then SIGKILL for those still there after the grace. Gives the
// number of processes signalled.
std::size_t stop_build_jvms(const std::vector<std::uint32_t>& pids, std::chrono::milliseconds grace);

// One row of `ps -o pid=,ppid=,rss=,etime=,time=,args=`; nothing when it is no build JVM.
std::optional<BuildJvm> parse_row(std::string_view row);

// A ps time ([DD-]HH:MM:SS, MM:SS, with fractions of seconds) in seconds.
std::optional<double> parse_duration(std::string_view text);

// The next field separated by Unicode white space, and the rest after it.
std::optional<std::pair<std::string_view, std::string_view>> next_field(std::string_view text);

// The trimmed text between the first `start` and the next `end` after it; nothing when empty.
std::optional<std::string> between(std::string_view text, std::string_view start, std::string_view end);

// The project folder a Gradle daemon of this version and pid serves, from its daemon log.
std::optional<std::string> daemon_project(std::uint32_t pid, std::string_view version);

}  // namespace tovran::proc::jvm
