#include "tovran-toolchain/registry.hpp"

namespace tovran::toolchain {

ProviderRegistry::ProviderRegistry(Platform host, Clock clock) : clock_(std::move(clock)), host_(host) {}

std::uint64_t ProviderRegistry::generation_of(const Caches& c, const std::string& id) const {
  auto it = c.generations.find(id);
  return c.epoch + (it == c.generations.end() ? 0 : it->second);
}

void ProviderRegistry::register_toolchain(std::shared_ptr<const ToolchainProvider> provider) {
  std::string id = provider->id();
  {
    std::lock_guard lock(lock_);
    caches_.entries.erase(id);
    ++caches_.generations[id];
  }
  toolchains_.insert_or_assign(std::move(id), std::move(provider));
}

void ProviderRegistry::register_tasks(std::shared_ptr<const TaskProvider> provider) {
  std::string id = provider->id();
  task_providers_.insert_or_assign(std::move(id), std::move(provider));
}

std::shared_ptr<const ToolchainProvider> ProviderRegistry::toolchain_provider(const std::string& id) const {
  auto it = toolchains_.find(id);
  return it == toolchains_.end() ? nullptr : it->second;
}

std::optional<std::optional<ToolchainInstallation>> ProviderRegistry::cached(const std::string& id) const {
  std::lock_guard lock(lock_);
  auto it = caches_.entries.find(id);
  if (it == caches_.entries.end() || clock_() >= it->second.expires_at) return std::nullopt;
  return it->second.result;
}

std::optional<ToolchainInstallation> ProviderRegistry::detect_toolchain(const std::string& id,
                                                                       const ToolchainContext& context) const {
  auto provider = toolchain_provider(id);
  if (!provider || !serves(provider->platforms(), host_)) return std::nullopt;
  if (auto hit = cached(id)) return *hit;

  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lock(lock_);
    auto& slot = caches_.gates[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    gate = slot;
  }
  std::lock_guard held(*gate);
  if (auto hit = cached(id)) return *hit;
  std::uint64_t generation;
  {
    std::lock_guard lock(lock_);
    generation = generation_of(caches_, id);
  }
  auto result = provider->detect(context);
  {
    std::lock_guard lock(lock_);
    const std::uint64_t expires_at = clock_() + TTL_MS;
    if (generation_of(caches_, id) == generation) caches_.entries.insert_or_assign(id, CacheEntry{result, expires_at});
  }
  return result;
}

void ProviderRegistry::invalidate_toolchain(const std::optional<std::string>& id) const {
  std::lock_guard lock(lock_);
  if (id) {
    caches_.entries.erase(*id);
    ++caches_.generations[*id];
  } else {
    caches_.entries.clear();
    ++caches_.epoch;
  }
}

std::vector<Task> ProviderRegistry::tasks(const Project& project, const ToolchainContext& context) const {
  std::vector<Task> out;
  for (const auto& [id, provider] : task_providers_) {
    auto some = provider->tasks(project, context);
    out.insert(out.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  return out;
}

}  // namespace tovran::toolchain
