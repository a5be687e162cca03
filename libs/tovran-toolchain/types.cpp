#include "tovran-toolchain/types.hpp"

#include <algorithm>

namespace tovran::toolchain {

const char* word(Severity v) {
  switch (v) {
    case Severity::error: return "error";
    case Severity::warning: return "warning";
    case Severity::info: return "info";
  }
  return "error";
}

const char* word(TaskGroup v) {
  switch (v) {
    case TaskGroup::build: return "build";
    case TaskGroup::test: return "test";
    case TaskGroup::clean: return "clean";
    case TaskGroup::run: return "run";
    case TaskGroup::other: return "other";
  }
  return "other";
}

const char* word(RunTargetKind v) {
  switch (v) {
    case RunTargetKind::device: return "device";
    case RunTargetKind::emulator: return "emulator";
    case RunTargetKind::simulator: return "simulator";
    case RunTargetKind::server: return "server";
    case RunTargetKind::process: return "process";
    case RunTargetKind::browser: return "browser";
  }
  return "device";
}

const char* word(RunTargetState v) {
  switch (v) {
    case RunTargetState::online: return "online";
    case RunTargetState::offline: return "offline";
    case RunTargetState::booting: return "booting";
    case RunTargetState::unknown: return "unknown";
  }
  return "unknown";
}

const char* word(ToolchainSource v) {
  switch (v) {
    case ToolchainSource::environment: return "environment";
    case ToolchainSource::path: return "path";
    case ToolchainSource::well_known: return "well-known";
    case ToolchainSource::user_configured: return "user-configured";
  }
  return "path";
}

ProjectMatch ProjectMatch::make(std::string provider_id, float confidence) {
  ProjectMatch m;
  m.provider_id = std::move(provider_id);
  m.confidence = confidence;
  return m;
}

ProjectMatch ProjectMatch::with_meta(const std::string& key, Json value) && {
  metadata.insert_or_assign(key, std::move(value));
  return std::move(*this);
}

ProjectMatch& ProjectMatch::with_meta(const std::string& key, Json value) & {
  metadata.insert_or_assign(key, std::move(value));
  return *this;
}

ValidationResult ValidationResult::of(std::vector<Problem> problems) {
  ValidationResult r;
  r.valid = std::none_of(problems.begin(), problems.end(), [](const Problem& p) { return p.severity == Severity::error; });
  r.problems = std::move(problems);
  return r;
}

}  // namespace tovran::toolchain
