#pragma once

// The module's own async runtime: worker threads that run asynchronous bodies, and an on-demand
// pool of blocking threads that run the jobs those bodies wait for. JS functions that park for up
// to a second run here so they never occupy the host's few worker threads.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovran::node {

using Task = boost::asio::awaitable<void>;

class Runtime;

namespace runtime {
// The running runtime, built when the slot is empty. The process stops if it cannot be built.
std::shared_ptr<Runtime> ensure();
// The runtime in the slot, if any.
std::shared_ptr<Runtime> current();
// Empties the slot and shuts the runtime down in the background without waiting for its tasks.
void shut_down();
// Counts the runtimes built so far in this process; the frame's tests read it.
unsigned generation();
}  // namespace runtime

// Spawns an asynchronous body on the running runtime.
void spawn_on_runtime(std::move_only_function<Task()> body);

// Hands a job to the blocking pool (a new thread when none is idle).
void post_blocking(std::shared_ptr<Runtime> runtime, std::move_only_function<void()> job);
// Runs a completion back on the runtime's workers.
void post_runtime(const std::shared_ptr<Runtime>& runtime, std::move_only_function<void()> job);

namespace blocking {

// Runs `job` on the runtime's blocking pool and awaits its value without holding a runtime
// worker. A job that throws rethrows here.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> blocking(F job) {
  using R = std::invoke_result_t<F>;
  using Box = std::shared_ptr<std::optional<R>>;
  auto rt = runtime::current();
  if (!rt) throw std::runtime_error("The module's runtime is not running.");
  // g++ 12 mishandles temporaries with destructors inside a co_await expression, so the pieces are
  // named locals and the job travels behind a shared pointer.
  auto shared_job = std::make_shared<F>(std::move(job));
  auto initiation = [rt, shared_job](auto handler) {
    post_blocking(rt, [rt, handler = std::move(handler), shared_job]() mutable {
      std::exception_ptr error;
      Box value = std::make_shared<std::optional<R>>();
      try {
        value->emplace((*shared_job)());
      } catch (...) {
        error = std::current_exception();
      }
      post_runtime(rt, [handler = std::move(handler), error, value]() mutable { handler(error, value); });
    });
  };
  auto pending = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, Box)>(
      initiation, boost::asio::use_awaitable);
  Box outcome = co_await std::move(pending);
  co_return std::move(**outcome);
}

}  // namespace blocking
}  // namespace tovran::node
