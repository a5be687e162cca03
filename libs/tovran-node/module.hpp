#pragma once

// The JS frame: how a JS function converts its arguments, runs in one of the three call styles
// and hands its result or failure back to JS. Binding files only declare a function's name, its
// body and (optionally) how its result becomes a JS value; everything else lives here once.

#include <node_api.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovran-node/convert.hpp"
#include "tovran-node/runtime.hpp"
#include "tovran-work/error.hpp"

namespace tovran::node {

// ---------------------------------------------------------------------------------------------
// Errors thrown into JS.

// Throws `message` with `status` as a JS Error into the environment; an exception already pending
// stays the one that is thrown.
void throw_error(napi_env env, int status, const std::string& message);
napi_value make_error(napi_env env, int status, const std::string& message);

// ---------------------------------------------------------------------------------------------
// Function signatures of captureless lambdas.

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};

template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class F, class Args>
Stored<typename Signature<F>::result> invoke_body(Args&& args) {
  using R = typename Signature<F>::result;
  static_assert(std::is_default_constructible_v<F>, "JS function bodies must be captureless lambdas");
  if constexpr (std::is_void_v<R>) {
    std::apply(F{}, std::forward<Args>(args));
    return std::monostate{};
  } else {
    return std::apply(F{}, std::forward<Args>(args));
  }
}

// Default resolve step: the value through `to_js`.
struct DefaultResolve {
  template <class T>
  napi_value operator()(napi_env env, T&& value) const {
    return to_js(env, value);
  }
};

template <class F>
typename Signature<F>::args read_args(napi_env env, napi_callback_info info) {
  using Args = typename Signature<F>::args;
  constexpr std::size_t n = std::tuple_size_v<Args>;
  napi_value argv[n == 0 ? 1 : n];
  std::size_t argc = n;
  const napi_status status = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (status != napi_ok) throw Error(status, "Failed to initialize napi function call.");
  // Braced initialisation converts left to right, so the first failing argument is the one reported.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return Args{Convert<std::tuple_element_t<I, Args>>::from_js(env, argv[I])...};
  }(std::make_index_sequence<n>{});
}

// Runs `body` and turns any failure into a thrown JS Error; gives nullptr after throwing.
napi_value guard(napi_env env, const std::function<napi_value()>& body);

// ---------------------------------------------------------------------------------------------
// Synchronous style.

template <class F, class Resolve>
napi_value sync_callback(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    auto args = read_args<F>(env, info);
    auto value = invoke_body<F>(std::move(args));
    return Resolve{}(env, std::move(value));
  });
}

// ---------------------------------------------------------------------------------------------
// Background style: compute on the host's worker pool, resolve on the JS thread.

// Settles a promise from the JS thread; reports Node-API failures as the frame's own errors.
void resolve_promise(napi_env env, napi_deferred deferred, napi_value value);
void reject_promise(napi_env env, napi_deferred deferred, int status, const std::string& message);
void reject_abort(napi_env env, napi_deferred deferred);
napi_value create_promise(napi_env env, napi_deferred* deferred);

struct Failure {
  int status;
  std::string message;
};
Failure failure_of(std::exception_ptr error);

template <class F, class Resolve>
struct BackgroundWork {
  typename Signature<F>::args args;
  std::optional<Stored<typename Signature<F>::result>> value;
  std::optional<Failure> failure;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;

  static void execute(napi_env, void* data) {
    auto* self = static_cast<BackgroundWork*>(data);
    try {
      self->value.emplace(invoke_body<F>(std::move(self->args)));
    } catch (...) {
      self->failure = failure_of(std::current_exception());
    }
  }

  static void complete(napi_env env, napi_status status, void* data) {
    std::unique_ptr<BackgroundWork> self(static_cast<BackgroundWork*>(data));
    if (status == napi_cancelled) {
      reject_abort(env, self->deferred);
    } else if (status != napi_ok) {
      reject_promise(env, self->deferred, status, "");
    } else if (self->failure) {
      reject_promise(env, self->deferred, self->failure->status, self->failure->message);
    } else {
      napi_value result = nullptr;
      std::optional<Failure> failed;
      try {
        result = Resolve{}(env, std::move(*self->value));
      } catch (...) {
        failed = failure_of(std::current_exception());
      }
      if (failed) {
        reject_promise(env, self->deferred, failed->status, failed->message);
      } else {
        resolve_promise(env, self->deferred, result);
      }
    }
    const napi_status deleted = napi_delete_async_work(env, self->work);
    if (deleted != napi_ok) throw_error(env, deleted, "Delete async work failed");
  }
};

void queue_work(napi_env env, const char* name, void* data, napi_async_execute_callback execute,
                napi_async_complete_callback complete, napi_async_work* work, bool cancel_at_once);

// Queues the work and gives its promise. `cancel_at_once` exists for the frame's own tests.
template <class F, class Resolve>
napi_value start_background(napi_env env, const char* name, typename Signature<F>::args args,
                            bool cancel_at_once = false) {
  auto task = std::make_unique<BackgroundWork<F, Resolve>>();
  task->args = std::move(args);
  napi_value promise = create_promise(env, &task->deferred);
  auto* raw = task.release();
  try {
    queue_work(env, name, raw, &BackgroundWork<F, Resolve>::execute, &BackgroundWork<F, Resolve>::complete,
               &raw->work, cancel_at_once);
  } catch (...) {
    delete raw;
    throw;
  }
  return promise;
}

template <class F, class Resolve>
napi_value background_callback(napi_env env, napi_callback_info info) {
  return guard(env, [&] { return start_background<F, Resolve>(env, "tovran", read_args<F>(env, info)); });
}

// ---------------------------------------------------------------------------------------------
// Runtime style: the body runs on the module's runtime, its blocking job on the blocking pool,
// and a thread-safe function settles the promise on the JS thread.

// Node frees a thread-safe function when its environment goes away, whoever still holds it; its
// finaliser clears `alive` under `mutex`, and other threads touch the function only while holding
// the mutex and seeing it alive.
struct TsfnLife {
  std::mutex mutex;
  bool alive = true;
};

struct RuntimeSettle {
  napi_deferred deferred = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  std::shared_ptr<TsfnLife> life = std::make_shared<TsfnLife>();
  std::function<napi_value(napi_env)> resolve;  // set when the job succeeded
  std::optional<Failure> failure;
};

// Creates the promise and the thread-safe function that will settle it.
napi_value prepare_runtime_call(napi_env env, RuntimeSettle& settle);
// Hands the outcome to the JS thread (from any thread) and releases the thread-safe function.
void finish_runtime_call(std::unique_ptr<RuntimeSettle> settle);

template <class F, class Resolve>
napi_value runtime_callback(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    auto args = read_args<F>(env, info);
    auto settle = std::make_unique<RuntimeSettle>();
    napi_value promise = prepare_runtime_call(env, *settle);
    spawn_on_runtime([settle = std::move(settle), args = std::move(args)]() mutable -> Task {
      try {
        auto job = [args = std::move(args)]() mutable { return invoke_body<F>(std::move(args)); };
        auto pending = blocking::blocking(std::move(job));
        auto value = co_await std::move(pending);
        settle->resolve = [value = std::make_shared<decltype(value)>(std::move(value))](napi_env env) {
          return Resolve{}(env, std::move(*value));
        };
      } catch (...) {
        settle->failure = failure_of(std::current_exception());
      }
      finish_runtime_call(std::move(settle));
    });
    return promise;
  });
}

// ---------------------------------------------------------------------------------------------
// Registration.

// The ordered list of JS functions of one addon.
class Registry {
 public:
  template <class F, class Resolve = DefaultResolve>
  void sync(const char* name, F, Resolve = {}) {
    add(name, &sync_callback<F, Resolve>);
  }
  template <class F, class Resolve = DefaultResolve>
  void background(const char* name, F, Resolve = {}) {
    add(name, &background_callback<F, Resolve>);
  }
  template <class F, class Resolve = DefaultResolve>
  void runtime(const char* name, F, Resolve = {}) {
    add(name, &runtime_callback<F, Resolve>);
  }

  struct Function {
    const char* name;
    napi_callback callback;
  };
  const std::vector<Function>& functions() const { return functions_; }

 private:
  void add(const char* name, napi_callback callback) { functions_.push_back({name, callback}); }
  std::vector<Function> functions_;
};

// The registration entry's work: every function of `registry` on `exports`, the runtime started,
// and the environment clean-up hook added.
napi_value register_module(napi_env env, napi_value exports, const Registry& registry);

}  // namespace tovran::node
