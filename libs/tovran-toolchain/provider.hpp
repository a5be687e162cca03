#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tovran-toolchain/context.hpp"
#include "tovran-toolchain/probe.hpp"
#include "tovran-toolchain/types.hpp"

namespace tovran::toolchain {

// What a project provider's `detect` receives for one folder.
struct DetectContext {
  const FileSystemProbe& probe;
  Cancel cancel;
  Platform host;
};

// Providers have no state; they are called from several worker threads at once.
class ProjectProvider {
 public:
  virtual ~ProjectProvider() = default;
  virtual std::string id() const = 0;
  virtual std::string name() const = 0;
  // No list means every host.
  virtual std::optional<std::vector<Platform>> platforms() const { return std::nullopt; }
  virtual std::optional<ProjectMatch> detect(const DetectContext& context) const = 0;
};

class ToolchainProvider {
 public:
  virtual ~ToolchainProvider() = default;
  virtual std::string id() const = 0;
  virtual std::string name() const = 0;
  virtual std::optional<std::vector<Platform>> platforms() const { return std::nullopt; }
  virtual std::optional<ToolchainInstallation> detect(const ToolchainContext& context) const = 0;
  virtual ValidationResult validate(const ToolchainInstallation& installation, const ToolchainContext& context) const = 0;
  virtual std::vector<Capability> capabilities() const = 0;
};

class TaskProvider {
 public:
  virtual ~TaskProvider() = default;
  virtual std::string id() const = 0;
  virtual std::vector<Task> tasks(const Project& project, const ToolchainContext& context) const = 0;
};

// Whether a provider that names the platforms it serves (or none, meaning all) serves `host`.
inline bool serves(const std::optional<std::vector<Platform>>& platforms, Platform host) {
  if (!platforms) return true;
  for (Platform p : *platforms)
    if (p == host) return true;
  return false;
}

}  // namespace tovran::toolchain
