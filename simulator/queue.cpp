#include "queue.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "caught.hpp"

namespace tovran::simulator {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  worker_ = std::thread([this, &started] {
    // Linux keeps 15 bytes of a thread name: the label's prefix.
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    started.set_value(std::this_thread::get_id());
    run();
  });
  worker_id_ = id.get();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard guard(lock_);
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::after(std::chrono::nanoseconds delay, Task task) {
  {
    std::lock_guard guard(lock_);
    delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::sync(Task task) {
  if (is_current()) {
    std::fprintf(stderr, "sync onto its own queue %s\n", label_.c_str());
    std::abort();
  }
  std::promise<void> done;
  auto finished = done.get_future();
  async([&] {
    caught(task);
    done.set_value();
  });
  finished.wait();
}

void SerialQueue::run() {
  std::unique_lock guard(lock_);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      ready_.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
    if (ready_.empty()) {
      if (stopping_) return;
      if (delayed_.empty()) wake_.wait(guard);
      else wake_.wait_until(guard, delayed_.begin()->first);
      continue;
    }
    Task task = std::move(ready_.front());
    ready_.pop_front();
    guard.unlock();
    caught(task);
    guard.lock();
  }
}

}  // namespace tovran::simulator
