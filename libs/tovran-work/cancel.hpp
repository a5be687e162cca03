#pragma once

#include <atomic>
#include <memory>

namespace tovran {

// A shared cancellation flag. Copies share one flag; once set it stays set, so a cancelled token
// is replaced by a fresh one for the next operation.
class Cancel {
 public:
  Cancel() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace tovran
