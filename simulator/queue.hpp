#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tovran::simulator {

// A serial queue: one worker thread runs its tasks one at a time in the order they were queued,
// so each piece of state that belongs to a queue needs no lock. The program's queues live until
// the process ends (with _exit); a queue that is destroyed stops its worker once the tasks already
// due have run.
class SerialQueue {
 public:
  using Task = std::function<void()>;

  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  void async(Task task);
  // Runs the task once the delay has passed, after the tasks already due.
  void after(std::chrono::nanoseconds delay, Task task);
  // Queues the task and waits until it has run. Calling it from the queue's own thread would wait
  // for ever: that is a bug, and it aborts.
  void sync(Task task);

  bool is_current() const { return std::this_thread::get_id() == worker_id_; }

 private:
  void run();

  std::string label_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Task> ready_;
  std::multimap<std::chrono::steady_clock::time_point, Task> delayed_;
  bool stopping_ = false;
  std::thread worker_;
  std::thread::id worker_id_;
};

}  // namespace tovran::simulator
