#include "tovran-node/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/crypto.h>

#include "tovran-work/cpus.hpp"
#include "tovran-work/error.hpp"

namespace tovran::node {
namespace {

// Frees what OpenSSL keeps for the calling thread. A thread that ends without this frees it from
// its exit hook, and if that runs while the process's exit handlers clean OpenSSL up, both free
// the same memory: the module's threads end their use of it before they leave.
void end_thread_state() { OPENSSL_thread_stop(); }

// Threads that are made when a job finds none idle and leave after a while without work, so a
// burst of parked waits never queues behind another, up to kMostBlockingThreads; jobs beyond them
// wait in line for a thread to come free. A thread that cannot be started never ends the host:
// the queue waits for the threads there are, and with none left its jobs are refused.
class BlockingPool {
 public:
  // `name` names its threads.
  explicit BlockingPool(const char* name) { state_->name = name; }

  void post(BlockingJob job) {
    std::unique_lock lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    state_->queued.store(state_->jobs.size(), std::memory_order_release);
    // With jobs already queued a thread is on its way, and each thread that takes a job wakes the
    // next before it runs its own: a burst of calls costs the JS thread one wake-up, and no job
    // waits behind another that may park. A thread looking for work needs no wake-up.
    if (state_->jobs.size() > 1 || state_->spinning > 0) return;
    wake_one(state_, lock);
  }

  void stop() {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
  }
  // Waits until every thread has left; a job that never returns keeps this waiting.
  void wait_ended() {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [&] { return state_->threads == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<BlockingJob> jobs;
    std::atomic<std::size_t> queued{0};  // jobs.size(), readable without the lock
    std::size_t idle = 0;
    std::size_t spinning = 0;
    std::size_t threads = 0;
    std::condition_variable ended;  // `threads` reached 0 while stopping
    bool stopping = false;
    const char* name = "";
  };

  // How long one thread keeps looking for the next job before it sleeps: a steady stream of calls
  // then finds a thread awake instead of paying for a wake-up on the JS thread each time.
  static constexpr auto kSpin = std::chrono::microseconds(50);
  static constexpr std::size_t kMostSpinning = 2;

  // Wakes an idle thread for the queue, or starts one when none is idle and the pool has room;
  // may unlock.
  static void wake_one(const std::shared_ptr<State>& state, std::unique_lock<std::mutex>& lock) {
    if (state->idle > 0) {
      state->wake.notify_one();
      return;
    }
    if (state->threads >= kMostBlockingThreads) return;
    ++state->threads;
    lock.unlock();
    std::string failure;
    try {
      std::thread([state] { run(state); }).detach();
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    lock.lock();
    if (--state->threads > 0) return;  // the threads there are take the queue in turn
    if (state->stopping) state->ended.notify_all();
    std::deque<BlockingJob> refused = std::exchange(state->jobs, {});
    state->queued.store(0, std::memory_order_release);
    lock.unlock();
    const auto error = std::make_exception_ptr(Error("The module could not start a thread for this call: " + failure));
    for (auto& job : refused) job(error);
  }

  static void run(std::shared_ptr<State> state) {
    pthread_setname_np(pthread_self(), state->name);
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (state->jobs.empty() && !state->stopping && state->spinning < kMostSpinning) {
        ++state->spinning;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (state->queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        lock.lock();
        --state->spinning;
      }
      if (state->jobs.empty()) {
        ++state->idle;
        const bool woke = state->wake.wait_for(lock, std::chrono::seconds(10),
                                               [&] { return !state->jobs.empty() || state->stopping; });
        --state->idle;
        if (!woke || state->jobs.empty()) break;
      }
      auto job = std::move(state->jobs.front());
      state->jobs.pop_front();
      state->queued.store(state->jobs.size(), std::memory_order_release);
      if (!state->jobs.empty() && state->spinning == 0) wake_one(state, lock);
      if (lock.owns_lock()) lock.unlock();
      // A job settles its own call; whatever still escapes it must not end the host.
      try {
        job(nullptr);
      } catch (...) {
      }
      job = nullptr;  // release what the job holds before sleeping
      lock.lock();
    }
    lock.unlock();
    end_thread_state();
    lock.lock();
    if (--state->threads == 0) state->ended.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// At least two, so one long call never holds every other call back.
unsigned worker_count() { return std::max(usable_cpus(), 2u); }

}  // namespace

class Runtime {
 public:
  // Runs on as many workers as could be started; throws when not even one could.
  Runtime() : guard_(io_.get_executor()) {
    std::string failure;
    for (unsigned i = 0; i < worker_count(); ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::exception& e) {
        failure = e.what();
        break;
      }
    }
    if (workers_.empty()) throw Error("The module could not start its runtime: " + failure);
  }

  ~Runtime() {
    if (!workers_.empty()) stop_and_join();
  }

  void stop_and_join() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
    workers_.clear();
    blocking_.stop();
    tools_.stop();
  }

  boost::asio::io_context& io() { return io_; }
  BlockingPool& blocking(Pool pool) { return pool == Pool::tools ? tools_ : blocking_; }

 private:
  void work() {
    pthread_setname_np(pthread_self(), "tovran-runtime");
    // A completion that throws ends only itself: the worker goes on with the next one.
    for (;;) {
      try {
        io_.run();
        break;
      } catch (...) {
      }
    }
    end_thread_state();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  BlockingPool blocking_{"tovran-blocking"};
  BlockingPool tools_{"tovran-tools"};
};

namespace runtime {
namespace {
// Never destroyed. The process's exit handlers run while other threads (a stopping proxy's, whose
// failing flows wake the pulls) may still reach for the runtime: a slot torn down under them let
// such a thread take a reference to a runtime already being released, drop it again and join the
// same workers a second time, which threw from the exit or waited on them for good.
std::mutex& slot_mutex = *new std::mutex;
std::shared_ptr<Runtime>& slot = *new std::shared_ptr<Runtime>;
std::atomic<unsigned> built{0};
}  // namespace

std::shared_ptr<Runtime> ensure() {
  std::lock_guard lock(slot_mutex);
  if (!slot) {
    slot = std::make_shared<Runtime>();
    built.fetch_add(1);
  }
  return slot;
}

std::shared_ptr<Runtime> current() {
  std::lock_guard lock(slot_mutex);
  return slot;
}

void shut_down() {
  std::shared_ptr<Runtime> taken;
  {
    std::lock_guard lock(slot_mutex);
    taken = std::move(slot);
  }
  if (!taken) return;
  std::promise<void> finished;
  std::future<void> ended = finished.get_future();
  auto finish = [](std::shared_ptr<Runtime> rt, std::promise<void> finished) {
    try {
      rt->stop_and_join();
      rt->blocking(Pool::blocking).wait_ended();
      rt->blocking(Pool::tools).wait_ended();
    } catch (...) {
      // Shutting down goes no further than it got; the host goes on.
    }
    rt.reset();
    finished.set_value();
  };
  try {
    std::thread(finish, taken, std::move(finished)).detach();
  } catch (const std::exception&) {
    // No thread to wait in: the workers stop here, and blocking threads leave on their own.
    taken->stop_and_join();
    return;
  }
  // The main thread's environment goes last at the process's end, and the exit handlers that
  // follow clean up OpenSSL: the runtime's threads finish with it first. A job that never returns
  // only delays the exit by this much. A worker's leaves a process that goes on: it waits for
  // nothing, as a job in flight may wait on a tool for minutes.
  if (::gettid() == ::getpid()) ended.wait_for(std::chrono::seconds(2));
}

unsigned generation() { return built.load(); }
}  // namespace runtime

void post_blocking(const std::shared_ptr<Runtime>& rt, BlockingJob job, Pool pool) {
  rt->blocking(pool).post(std::move(job));
}

void post_runtime(const std::shared_ptr<Runtime>& rt, std::move_only_function<void()> job) {
  boost::asio::post(rt->io(), [job = std::move(job)]() mutable { job(); });
}

std::move_only_function<void()> run_at(const std::shared_ptr<Runtime>& rt, std::chrono::steady_clock::time_point when,
                                       std::move_only_function<void()> job) {
  // The waiting handler owns the timer, so a runtime that shuts down first frees it with its
  // context; the stop holds the runtime while it reaches the timer.
  auto timer = std::make_shared<boost::asio::steady_timer>(rt->io(), when);
  timer->async_wait([timer, job = std::move(job)](const boost::system::error_code& error) mutable {
    if (!error) job();
  });
  return [held = std::weak_ptr<Runtime>(rt), weak = std::weak_ptr<boost::asio::steady_timer>(timer)] {
    auto rt = held.lock();
    if (!rt) return;
    if (auto timer = weak.lock()) boost::asio::post(rt->io(), [timer] { timer->cancel(); });
  };
}

}  // namespace tovran::node
