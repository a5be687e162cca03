#pragma once

#include <mutex>
#include <new>
#include <utility>

namespace tovran::search {

// A value with a mutex beside it.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

// Process-wide state that is built before any code runs and never destroyed: the holder's build
// and re-listing threads are never joined and may still use it while the process exits.
template <class T>
class Forever {
 public:
  constexpr Forever() : value_() {}
  ~Forever() {}
  Forever(const Forever&) = delete;
  Forever& operator=(const Forever&) = delete;

  T& operator*() { return value_; }
  T* operator->() { return &value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace tovran::search
