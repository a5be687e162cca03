#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovran-toolchain/context.hpp"
#include "tovran-toolchain/provider.hpp"

namespace tovran::toolchain {

// Toolchain and task providers by id, with a per-toolchain cache of detection results (found or
// not) so that a toolchain's tools are asked at most once per `ttl` and never twice at once.
class ProviderRegistry {
 public:
  static constexpr std::uint64_t TTL_MS = 300000;

  explicit ProviderRegistry(Platform host, Clock clock = system_clock());

  // Set-up only: the registry is not shared yet.
  void register_toolchain(std::shared_ptr<const ToolchainProvider> provider);
  void register_tasks(std::shared_ptr<const TaskProvider> provider);

  std::shared_ptr<const ToolchainProvider> toolchain_provider(const std::string& id) const;
  std::optional<ToolchainInstallation> detect_toolchain(const std::string& id, const ToolchainContext& context) const;
  // Outer: whether a fresh entry exists; inner: the stored result (absent = not installed).
  std::optional<std::optional<ToolchainInstallation>> cached(const std::string& id) const;
  void invalidate_toolchain(const std::optional<std::string>& id) const;
  std::vector<Task> tasks(const Project& project, const ToolchainContext& context) const;

  Platform host() const { return host_; }

 private:
  struct CacheEntry {
    std::optional<ToolchainInstallation> result;
    std::uint64_t expires_at = 0;
  };
  struct Caches {
    std::map<std::string, CacheEntry> entries;
    std::map<std::string, std::shared_ptr<std::mutex>> gates;
    // Bumped by every invalidation, so a detection that was already running when its entry was
    // forgotten does not store its result over the invalidation.
    std::map<std::string, std::uint64_t> generations;
    std::uint64_t epoch = 0;
  };

  std::uint64_t generation_of(const Caches& c, const std::string& id) const;

  Clock clock_;
  Platform host_;
  std::map<std::string, std::shared_ptr<const ToolchainProvider>> toolchains_;
  std::map<std::string, std::shared_ptr<const TaskProvider>> task_providers_;
  mutable std::mutex lock_;  // "registry"
  mutable Caches caches_;
};

}  // namespace tovran::toolchain
