#include "tovran-toolchain/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <thread>

namespace tovran::toolchain {
namespace {

struct FakeClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(0);
  Clock clock() const {
    auto n = now;
    return [n] { return n->load(); };
  }
};

// Counts its detections; can be told to wait inside `detect` until released.
class FakeToolchain : public ToolchainProvider {
 public:
  FakeToolchain(std::string id, std::optional<std::vector<Platform>> platforms = std::nullopt, bool installed = true)
      : id_(std::move(id)), platforms_(std::move(platforms)), installed_(installed) {}

  std::string id() const override { return id_; }
  std::string name() const override { return id_; }
  std::optional<std::vector<Platform>> platforms() const override { return platforms_; }
  std::optional<ToolchainInstallation> detect(const ToolchainContext&) const override {
    const int n = ++detections;
    {
      std::unique_lock lock(m);
      ++inside;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    }
    if (!installed_) return std::nullopt;
    return ToolchainInstallation{id_, "/opt/" + id_, std::to_string(n), {}, ToolchainSource::path};
  }
  ValidationResult validate(const ToolchainInstallation&, const ToolchainContext&) const override { return {}; }
  std::vector<Capability> capabilities() const override { return {}; }

  void wait_inside(int count) const {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inside >= count; });
  }
  void release() const {
    std::lock_guard lock(m);
    hold = false;
    cv.notify_all();
  }

  mutable std::atomic<int> detections{0};
  mutable bool hold = false;

 private:
  std::string id_;
  std::optional<std::vector<Platform>> platforms_;
  bool installed_;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  mutable int inside = 0;
};

class FakeTasks : public TaskProvider {
 public:
  explicit FakeTasks(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::vector<Task> tasks(const Project&, const ToolchainContext&) const override {
    Task a, b;
    a.id = id_ + ":1";
    b.id = id_ + ":2";
    return {a, b};
  }

 private:
  std::string id_;
};

TEST(ProviderRegistry, UnknownAndForeignProvidersAreNeverDetected) {
  FakeClock clock;
  ProviderRegistry registry(Platform::linux, clock.clock());
  auto mac_only = std::make_shared<FakeToolchain>("apple", std::vector<Platform>{Platform::macos});
  registry.register_toolchain(mac_only);
  ToolchainContext context;
  EXPECT_FALSE(registry.detect_toolchain("nobody", context));
  EXPECT_FALSE(registry.cached("nobody"));
  EXPECT_FALSE(registry.detect_toolchain("apple", context));
  EXPECT_EQ(mac_only->detections, 0);
  EXPECT_FALSE(registry.cached("apple"));
}

TEST(ProviderRegistry, CachesFoundAndNotFoundUntilExactlyTheTtl) {
  FakeClock clock;
  ProviderRegistry registry(Platform::macos, clock.clock());
  auto missing = std::make_shared<FakeToolchain>("android", std::nullopt, false);
  registry.register_toolchain(missing);
  ToolchainContext context;

  clock.now->store(1000);
  EXPECT_FALSE(registry.detect_toolchain("android", context));
  clock.now->store(1000 + ProviderRegistry::TTL_MS - 1);
  EXPECT_FALSE(registry.detect_toolchain("android", context));
  EXPECT_EQ(missing->detections, 1);
  auto hit = registry.cached("android");
  ASSERT_TRUE(hit) << "a fresh entry saying: not installed";
  EXPECT_FALSE(*hit);

  clock.now->store(1000 + ProviderRegistry::TTL_MS);
  EXPECT_FALSE(registry.cached("android")) << "stale at exactly expires_at";
  registry.detect_toolchain("android", context);
  EXPECT_EQ(missing->detections, 2);
}

TEST(ProviderRegistry, InvalidationAndReRegistrationForget) {
  FakeClock clock;
  ProviderRegistry registry(Platform::macos, clock.clock());
  auto node = std::make_shared<FakeToolchain>("node");
  auto android = std::make_shared<FakeToolchain>("android");
  registry.register_toolchain(node);
  registry.register_toolchain(android);
  ToolchainContext context;
  registry.detect_toolchain("node", context);
  registry.detect_toolchain("android", context);

  registry.invalidate_toolchain("node");
  registry.detect_toolchain("node", context);
  registry.detect_toolchain("android", context);
  EXPECT_EQ(node->detections, 2);
  EXPECT_EQ(android->detections, 1);

  registry.invalidate_toolchain(std::nullopt);
  registry.detect_toolchain("node", context);
  registry.detect_toolchain("android", context);
  EXPECT_EQ(node->detections, 3);
  EXPECT_EQ(android->detections, 2);

  auto replacement = std::make_shared<FakeToolchain>("node");
  registry.register_toolchain(replacement);
  EXPECT_FALSE(registry.cached("node"));
  EXPECT_EQ(registry.detect_toolchain("node", context)->version, "1");
  EXPECT_EQ(registry.toolchain_provider("node"), replacement);
}

TEST(ProviderRegistry, ConcurrentCallersShareOneDetection) {
  FakeClock clock;
  ProviderRegistry registry(Platform::macos, clock.clock());
  auto node = std::make_shared<FakeToolchain>("node");
  node->hold = true;
  registry.register_toolchain(node);
  ToolchainContext context;
  std::optional<ToolchainInstallation> a, b;
  std::thread first([&] { a = registry.detect_toolchain("node", context); });
  node->wait_inside(1);
  EXPECT_FALSE(registry.cached("node")) << "cached never waits for a running detection";
  std::thread second([&] { b = registry.detect_toolchain("node", context); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  node->release();
  first.join();
  second.join();
  EXPECT_EQ(node->detections, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(ProviderRegistry, DetectionOverlappingAnInvalidationDoesNotStoreItsStaleResult) {
  FakeClock clock;
  ProviderRegistry registry(Platform::macos, clock.clock());
  auto node = std::make_shared<FakeToolchain>("node");
  node->hold = true;
  registry.register_toolchain(node);
  ToolchainContext context;
  std::optional<ToolchainInstallation> stale;
  std::thread running([&] { stale = registry.detect_toolchain("node", context); });
  node->wait_inside(1);
  registry.invalidate_toolchain("node");
  node->release();
  running.join();
  ASSERT_TRUE(stale) << "the caller still gets what its detection found";
  EXPECT_FALSE(registry.cached("node"));
  EXPECT_EQ(registry.detect_toolchain("node", context)->version, "2");

  // The same holds for an invalidation of every id.
  node->hold = true;
  registry.invalidate_toolchain("node");
  std::thread again([&] { registry.detect_toolchain("node", context); });
  node->wait_inside(3);
  registry.invalidate_toolchain(std::nullopt);
  node->release();
  again.join();
  EXPECT_FALSE(registry.cached("node"));
}

TEST(ProviderRegistry, TasksComeFromEveryProviderInIdOrder) {
  ProviderRegistry registry(Platform::macos);
  ToolchainContext context;
  EXPECT_TRUE(registry.tasks(Project{}, context).empty());
  registry.register_tasks(std::make_shared<FakeTasks>("node"));
  registry.register_tasks(std::make_shared<FakeTasks>("android"));
  std::vector<std::string> ids;
  for (const auto& t : registry.tasks(Project{}, context)) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"android:1", "android:2", "node:1", "node:2"}));
}

}  // namespace
}  // namespace tovran::toolchain
