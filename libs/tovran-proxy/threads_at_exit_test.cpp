// Dropping a proxy never waits for its two threads: they end on their own once their last
// connections have. A test program that returns while they are still ending races them: the leak
// check at exit could find the OpenSSL state such a thread was just letting go of and report it as
// lost. So the program waits for them before it returns.

#include <gtest/gtest.h>

#include <chrono>

#include "tovran-proxy/proxy.hpp"

namespace tovran::proxy::test {
namespace {

class ProxyThreadsEnded : public ::testing::Environment {
 public:
  void TearDown() override {
    // Bounded: a proxy a test left running keeps its threads, and the program still ends.
    server::wait_for_openssl_work(std::chrono::seconds(10), std::chrono::seconds(10));
  }
};

[[maybe_unused]] ::testing::Environment* const proxy_threads_ended =
    ::testing::AddGlobalTestEnvironment(new ProxyThreadsEnded);

}  // namespace
}  // namespace tovran::proxy::test
