// Dropping a proxy never waits for its two threads: they end on their own once their last
// connections have. A test program that returns while they are still ending races them: the leak
// check at exit could find the OpenSSL state such a thread was just letting go of and report it as
// lost. So the program waits for them before it returns.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tovran::proxy::test {
namespace {

bool proxy_threads_left() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "proxy") return true;
  }
  return false;
}

class ProxyThreadsEnded : public ::testing::Environment {
 public:
  void TearDown() override {
    // Bounded: a proxy a test left running keeps its threads, and the program still ends.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (proxy_threads_left() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

[[maybe_unused]] ::testing::Environment* const proxy_threads_ended =
    ::testing::AddGlobalTestEnvironment(new ProxyThreadsEnded);

}  // namespace
}  // namespace tovran::proxy::test
