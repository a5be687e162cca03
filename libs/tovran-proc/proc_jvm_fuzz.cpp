// Rows of the process table (pid, parent, memory, elapsed and CPU time, command line) as the
// build-JVM survey reads them, and the time fields on their own: any row is read or skipped,
// every time read is a finite count of seconds not below zero.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-proc/jvm.hpp"

using namespace tovran::proc::jvm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A Gradle daemon's row names a log file under the Gradle home; keep it where nothing is.
  static const int once = setenv("GRADLE_USER_HOME", "/nonexistent/gradle-home", 1);
  (void)once;
  const std::string_view row(reinterpret_cast<const char*>(data), size);

  if (const auto seconds = parse_duration(row)) {
    if (!std::isfinite(*seconds) || *seconds < 0) std::abort();
  }
  if (const auto jvm = parse_row(row)) {
    if (!std::isfinite(jvm->cpu_seconds) || jvm->cpu_seconds < 0) std::abort();
    if (!std::isfinite(jvm->age_seconds) || jvm->age_seconds < 0) std::abort();
  }
  std::string_view rest = row;
  while (const auto field = next_field(rest)) {
    if (field->first.empty() || field->second.size() >= rest.size()) std::abort();
    rest = field->second;
  }
  if (const auto inner = between(row, "-D", "=")) {
    if (inner->empty()) std::abort();
  }
  return 0;
}
