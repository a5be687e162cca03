#pragma once

// The JS frame: how a JS function converts its arguments, runs in one of its call styles
// and hands its result or failure back to JS. Binding files only declare a function's name, its
// body and (optionally) how its result becomes a JS value; everything else lives here once.

#include <node_api.h>

#include <chrono>
#include <concepts>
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
#include "tovran-node/pull.hpp"
#include "tovran-node/runtime.hpp"
#include "tovran-work/cancel.hpp"
#include "tovran-work/environment.hpp"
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

// Values a body takes from the call itself instead of from a JS argument: `Convert<T>::at_call`
// makes them on the JS thread when the call is made, and they take no argument position.
template <class T>
concept FromCall = requires(napi_env env) {
  { Convert<T>::at_call(env) } -> std::same_as<T>;
};

// The JS argument position of parameter I: the parameters before it that are not FromCall.
template <class Args, std::size_t I>
constexpr std::size_t js_position() {
  return []<std::size_t... J>(std::index_sequence<J...>) {
    return (std::size_t{0} + ... + ((J < I && !FromCall<std::tuple_element_t<J, Args>>) ? 1 : 0));
  }(std::make_index_sequence<std::tuple_size_v<Args>>{});
}

template <class T, std::size_t Position>
T argument(napi_env env, napi_value* argv) {
  if constexpr (FromCall<T>) {
    return Convert<T>::at_call(env);
  } else {
    try {
      return Convert<T>::from_js(env, argv[Position]);
    } catch (const ArgumentFault& e) {
      throw e.of("Argument " + std::to_string(Position + 1));
    }
  }
}

template <class F>
typename Signature<F>::args read_args(napi_env env, napi_callback_info info) {
  using Args = typename Signature<F>::args;
  constexpr std::size_t n = js_position<Args, std::tuple_size_v<Args>>();
  napi_value argv[n == 0 ? 1 : n];
  std::size_t argc = n;
  const napi_status status = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (status != napi_ok) throw Error(status, "Failed to initialize napi function call.");
  // Braced initialisation converts left to right, so the first failing argument is the one reported.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return Args{argument<std::tuple_element_t<I, Args>, js_position<Args, I>()>(env, argv)...};
  }(std::make_index_sequence<std::tuple_size_v<Args>>{});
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

// Settles a promise from the JS thread; false when it could not (the environment is going: its
// JS no longer runs).
bool resolve_promise(napi_env env, napi_deferred deferred, napi_value value);
bool reject_promise(napi_env env, napi_deferred deferred, int status, const std::string& message);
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
  EnvironmentRef environment;  // taken at the call, on the JS thread
  std::optional<Stored<typename Signature<F>::result>> value;
  std::optional<Failure> failure;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;

  static void execute(napi_env, void* data) {
    auto* self = static_cast<BackgroundWork*>(data);
    Environment::Scope scope(std::move(self->environment));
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
  task->environment = Environment::capture();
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
// Runtime style: the body runs on one of the runtime's blocking pools, and the environment's one shared
// thread-safe function settles the promise on the JS thread.

// A runtime call between its body and its settling. `abandon` runs instead of `settle` when the
// calling environment is gone, and after a `settle` that could not settle (false).
class RuntimeOutcome {
 public:
  virtual ~RuntimeOutcome() = default;
  virtual bool settle(napi_env env) = 0;
  virtual void abandon() = 0;

  napi_deferred deferred = nullptr;
};

// Per environment: holds the promise's place in the event loop while calls are in flight, and
// hands finished calls to the JS thread (from any thread, the JS thread's own calls included),
// which settles them in the order they finished on a later turn of its loop, never inside a
// call. Calls whose environment has gone, or whose settle failed, are abandoned.
class CallSettler;
std::shared_ptr<CallSettler> settler_of(napi_env env);
void begin_runtime_call(napi_env env, CallSettler& settler);
// Undoes `begin_runtime_call` for a call that never got under way.
void end_runtime_call(napi_env env, CallSettler& settler);
void deliver(const std::shared_ptr<CallSettler>& settler, std::unique_ptr<RuntimeOutcome> outcome);
void post_runtime_job(BlockingJob job, Pool pool);
// Whether the environment of `settler` is gone (from any thread).
bool gone(const CallSettler& settler);
// Notes on the JS thread that a pull of this environment joined `line`, so its pulls leave the
// line when the environment goes.
void note_pull_line(CallSettler& settler, const std::shared_ptr<PullLine>& line);
// Runs `turn` on the JS thread of `env` from a callback of its event loop (never from within a
// JS call). Calls of this environment that `turn` completes settle right after it, within the
// same turn of the loop: through the thread-safe function each would cost the loop a wake-up
// and a turn of its own.
void settling_here(napi_env env, const std::function<void()>& turn);

// A resolve step may take back a value that never reached JS: `Resolve::undelivered(value)`.
template <class Resolve, class T>
concept TakesUndelivered = requires(T value) { Resolve::undelivered(std::move(value)); };
// And one that lends parts of the value to JS (buffers it copies from) gets them back once the
// promise has settled: `Resolve::delivered(value)`. Before, a value whose settle then fails
// would go back to its line without them.
template <class Resolve, class T>
concept TakesDelivered = requires(T value) { Resolve::delivered(std::move(value)); };

template <class Value, class Resolve>
class RuntimeCall : public RuntimeOutcome {
 public:
  // The value `make` gives, or its failure.
  template <class Make>
  void run(Make&& make) {
    try {
      value_.emplace(make());
    } catch (...) {
      failure_ = failure_of(std::current_exception());
    }
  }
  void fail(std::exception_ptr error) { failure_ = failure_of(error); }

  // A resolve step leaves the value whole when it fails: the call may be abandoned then.
  bool settle(napi_env env) override {
    if (failure_) return reject_promise(env, deferred, failure_->status, failure_->message);
    napi_value result = nullptr;
    std::optional<Failure> failed;
    try {
      result = Resolve{}(env, std::move(*value_));
    } catch (...) {
      failed = failure_of(std::current_exception());
    }
    if (failed) return reject_promise(env, deferred, failed->status, failed->message);
    if (!resolve_promise(env, deferred, result)) return false;
    if constexpr (TakesDelivered<Resolve, Value>) Resolve::delivered(std::move(*value_));
    return true;
  }

  void abandon() override {
    if constexpr (TakesUndelivered<Resolve, Value>) {
      if (value_) Resolve::undelivered(std::move(*value_));
    }
  }

 protected:
  std::optional<Value> value_;
  std::optional<Failure> failure_;
};

template <class F, class Resolve, Pool pool>
napi_value runtime_callback(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    auto args = read_args<F>(env, info);
    auto settler = settler_of(env);
    auto call = std::make_unique<RuntimeCall<Stored<typename Signature<F>::result>, Resolve>>();
    napi_value promise = create_promise(env, &call->deferred);
    post_runtime_job([settler, call = std::move(call), args = std::move(args),
                      environment = Environment::capture()](std::exception_ptr refused) mutable {
      if (refused) {
        call->fail(refused);
      } else {
        Environment::Scope scope(std::move(environment));
        call->run([&] { return invoke_body<F>(std::move(args)); });
      }
      deliver(settler, std::move(call));
    }, pool);
    begin_runtime_call(env, *settler);
    return promise;
  });
}

// ---------------------------------------------------------------------------------------------
// Pull style: a call that waits for events holds no thread. The body runs on the JS thread at the
// call and only says where and how to wait; the pull then joins its source's line (pull.hpp),
// and settles like a runtime call.

// What a pull body gives: the line of its source, its wait, and how to take from the source (on
// the runtime, when this pull is first in line; `last` at the end of its wait, when a source that
// gathers changes hands over what it has).
template <class T>
struct Pull {
  using value_type = T;
  std::shared_ptr<PullLine> line;  // none: the pull waits out its time alone
  std::chrono::milliseconds wait;
  std::move_only_function<Taken<T>(bool last)> take;
  T nothing;  // the value when the wait ends with nothing taken
};

// A pull's call settles like a runtime call. A value it took stays held on its line until it
// reaches JS; one that never does goes back to its line, for the next pull to take before
// anything newer.
template <class T, class Resolve>
class PullOutcome final : public RuntimeCall<T, Resolve> {
 public:
  PullOutcome(std::shared_ptr<PullLine> line, const void* owner) : line_(std::move(line)), owner_(owner) {}
  // An outcome dropped unsettled (its environment went without handing it over) gives its value
  // back all the same: the line must not wait for it.
  ~PullOutcome() override {
    try {
      abandon();
    } catch (...) {
      if (order_) line_->reached(owner_);
    }
  }

  // It took its value from the line (given back or from the source) as number `order`.
  void took(std::uint64_t order) { order_ = order; }

  bool settle(napi_env env) override {
    const bool reached = RuntimeCall<T, Resolve>::settle(env);
    if (reached && order_) {
      order_.reset();
      line_->reached(owner_);
    }
    return reached;
  }
  void abandon() override {
    if (!order_) return;
    const std::uint64_t order = *order_;
    if (!this->value_) {
      order_.reset();
      line_->reached(owner_);
      return;
    }
    auto value = std::make_shared<T>(std::move(*this->value_));
    this->value_.reset();
    order_.reset();
    line_->give_back(owner_, order, std::move(value));
  }

 private:
  std::shared_ptr<PullLine> line_;
  const void* owner_;  // the environment, as the line knows it
  std::optional<std::uint64_t> order_;  // while it holds a value
};

template <class T, class Resolve>
class PullCall final : public Waiting {
 public:
  PullCall(Pull<T>&& pull, std::shared_ptr<PullLine> line, std::unique_ptr<PullOutcome<T, Resolve>> call,
           std::shared_ptr<CallSettler> settler)
      : Waiting(settler.get()),
        take_(std::move(pull.take)),
        nothing_(std::move(pull.nothing)),
        line_(std::move(line)),
        call_(std::move(call)),
        settler_(std::move(settler)) {}

  bool look(std::optional<PullClock::time_point>& again) override {
    // A pull of a gone environment takes nothing: nobody would receive it.
    if (gone(*settler_)) {
      end(false);
      return true;
    }
    try {
      Taken<T> taken = take(false);
      again = taken.again;
      if (!taken.value) return false;
      call_->run([&] { return std::move(*taken.value); });
    } catch (...) {
      call_->fail(std::current_exception());
    }
    finish();
    return true;
  }

  void end(bool first) override {
    if (first && !gone(*settler_)) {
      std::optional<T> value;
      try {
        value = take(true).value;
      } catch (...) {
        call_->fail(std::current_exception());
        finish();
        return;
      }
      if (value) {
        call_->run([&] { return std::move(*value); });
        finish();
        return;
      }
    }
    call_->run([&]() -> T { return std::move(nothing_); });
    finish();
  }

  // It did not settle at its call: from now on it is one of the line's.
  void joined() { joined_ = true; }

 private:
  // What was given back to the line comes before anything newer from the source. A value taken
  // is held from here on.
  Taken<T> take(bool last) {
    if (auto back = line_->take_given_back()) {
      call_->took(line_->hold(owner, back->order));
      return {std::move(*std::static_pointer_cast<T>(back->value)), std::nullopt};
    }
    Taken<T> taken = take_(last);
    if (taken.value) call_->took(line_->hold(owner));
    return taken;
  }

  void finish() {
    take_ = nullptr;  // lets go of the source
    deliver(settler_, std::move(call_));
    // Queued behind its environment's earlier calls now: a later pull may take at its call.
    if (joined_) line_->settled(owner);
  }

  std::move_only_function<Taken<T>(bool)> take_;
  T nothing_;
  std::shared_ptr<PullLine> line_;
  std::unique_ptr<PullOutcome<T, Resolve>> call_;
  std::shared_ptr<CallSettler> settler_;
  bool joined_ = false;  // set on the JS thread before it joins, read where it settles
};

template <class F, class Resolve>
napi_value pull_callback(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    using T = typename Signature<F>::result::value_type;
    auto pull = std::apply(F{}, read_args<F>(env, info));
    auto settler = settler_of(env);
    auto line = pull.line ? pull.line : std::make_shared<PullLine>();
    auto call = std::make_unique<PullOutcome<T, Resolve>>(line, settler.get());
    napi_value promise = create_promise(env, &call->deferred);
    const auto deadline = pull_deadline(pull.wait);
    auto waiting = std::make_shared<PullCall<T, Resolve>>(std::move(pull), line, std::move(call), settler);
    begin_runtime_call(env, *settler);
    // A value already there (or a wait already over) is taken now, without a turn through the
    // runtime; the promise settles on the loop's next turn all the same, so a host's loop of
    // pulls lets its timers and I/O run.
    if (line->look_at_call(*waiting, deadline <= PullClock::now())) return promise;
    waiting->joined();
    try {
      line->join(waiting, deadline);
    } catch (...) {
      end_runtime_call(env, *settler);
      throw;
    }
    note_pull_line(*settler, line);
    return promise;
  });
}

// ---------------------------------------------------------------------------------------------
// Completion style: a call whose outcome another thread produces holds no thread while it waits.
// The body runs on the JS thread at the call and gives what starts the work; that start gets the
// call's completion, and whichever thread has the outcome completes it once. The call then
// settles like a runtime call.

template <class T>
class Completion {
 public:
  virtual ~Completion() = default;
  // The first of these settles the call and later ones are ignored; any thread may call them.
  virtual void succeed(T value) = 0;
  virtual void fail(std::exception_ptr error) = 0;
};

// What a completion body gives: run on the JS thread right after the body. What it throws fails
// the call, as does a completion let go without an outcome.
template <class T>
struct Completing {
  using value_type = T;
  std::move_only_function<void(std::shared_ptr<Completion<T>>)> start;
};

template <class T, class Resolve>
class CompletionCall final : public Completion<T> {
 public:
  CompletionCall(std::unique_ptr<RuntimeCall<T, Resolve>> call, std::shared_ptr<CallSettler> settler)
      : call_(std::move(call)), settler_(std::move(settler)) {}
  ~CompletionCall() override {
    finish([](RuntimeCall<T, Resolve>& call) {
      call.fail(std::make_exception_ptr(Error("The call ended without an outcome.")));
    });
  }

  void succeed(T value) override {
    finish([&](RuntimeCall<T, Resolve>& call) { call.run([&] { return std::move(value); }); });
  }
  void fail(std::exception_ptr error) override {
    finish([&](RuntimeCall<T, Resolve>& call) { call.fail(error); });
  }

 private:
  template <class Fill>
  void finish(Fill&& fill) noexcept {
    std::unique_ptr<RuntimeCall<T, Resolve>> call;
    {
      std::lock_guard lock(mutex_);
      call = std::move(call_);
    }
    if (!call) return;
    fill(*call);
    deliver(settler_, std::move(call));
  }

  std::mutex mutex_;
  std::unique_ptr<RuntimeCall<T, Resolve>> call_;  // none once completed
  std::shared_ptr<CallSettler> settler_;
};

template <class F, class Resolve>
napi_value completion_callback(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    using T = typename Signature<F>::result::value_type;
    auto completing = std::apply(F{}, read_args<F>(env, info));
    auto settler = settler_of(env);
    auto call = std::make_unique<RuntimeCall<T, Resolve>>();
    napi_value promise = create_promise(env, &call->deferred);
    auto completion = std::make_shared<CompletionCall<T, Resolve>>(std::move(call), settler);
    begin_runtime_call(env, *settler);
    try {
      completing.start(completion);
    } catch (...) {
      completion->fail(std::current_exception());
    }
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
    add(name, &runtime_callback<F, Resolve, Pool::blocking>);
  }
  // A runtime call that waits on a developer tool or a device, on the tools' pool.
  template <class F, class Resolve = DefaultResolve>
  void tool(const char* name, F, Resolve = {}) {
    add(name, &runtime_callback<F, Resolve, Pool::tools>);
  }
  template <class F, class Resolve = DefaultResolve>
  void pull(const char* name, F, Resolve = {}) {
    add(name, &pull_callback<F, Resolve>);
  }
  template <class F, class Resolve = DefaultResolve>
  void completion(const char* name, F, Resolve = {}) {
    add(name, &completion_callback<F, Resolve>);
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
