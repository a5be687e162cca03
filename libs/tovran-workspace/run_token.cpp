#include "tovran-workspace/run_token.hpp"

#include <mutex>

namespace tovran::workspace::run_token {
namespace {

struct Held {
  std::mutex lock;
  Cancel token;
};

Held& held() {
  static Held* h = new Held;
  return *h;
}

}  // namespace

void begin() {
  Cancel fresh;
  std::lock_guard guard(held().lock);
  held().token = fresh;
}

void cancel() {
  std::lock_guard guard(held().lock);
  held().token.cancel();
}

toolchain::ToolchainContext context(toolchain::ToolchainContext base) {
  std::lock_guard guard(held().lock);
  base.cancel = held().token;
  return base;
}

}  // namespace tovran::workspace::run_token
