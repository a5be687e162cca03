#include <uv.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tovran-node/module.hpp"

namespace tovran::node {

// ---------------------------------------------------------------------------------------------
// Errors.

napi_value make_error(napi_env env, int status, const std::string& message) {
  napi_value code = nullptr, text = nullptr, error = nullptr;
  napi_create_string_utf8(env, status_name(status), NAPI_AUTO_LENGTH, &code);
  napi_create_string_utf8(env, message.data(), message.size(), &text);
  napi_create_error(env, code, text, &error);
  return error;
}

void throw_error(napi_env env, int status, const std::string& message) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) {
    // The first error thrown is the one that stays pending.
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    napi_throw(env, exception);
    return;
  }
  if (status == napi_pending_exception) return;
  napi_throw(env, make_error(env, status, message));
}

Failure failure_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return {e.status(), e.what()};
  } catch (const std::exception& e) {
    return {napi_generic_failure, e.what()};
  } catch (...) {
    return {napi_generic_failure, "The operation ended abnormally."};
  }
}

napi_value guard(napi_env env, const std::function<napi_value()>& body) {
  try {
    return body();
  } catch (...) {
    const Failure f = failure_of(std::current_exception());
    throw_error(env, f.status, f.message);
    return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Promises and work items.

napi_value create_promise(napi_env env, napi_deferred* deferred) {
  napi_value promise = nullptr;
  check(napi_create_promise(env, deferred, &promise), "Create promise failed");
  return promise;
}

namespace {

// A result built in JS (a string past the engine's length, a function the module took at load that
// the host had already replaced) can leave the host's exception pending. Node-API then refuses to
// settle, and the exception left behind ends the process as uncaught from the loop's callback:
// the call takes it as its outcome instead.
napi_value taken_exception(napi_env env) {
  bool pending = false;
  napi_value exception = nullptr;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) return nullptr;
  return exception;
}

}  // namespace

// Node-API refuses both only in an environment whose JS no longer runs: nothing could be thrown
// there either.
bool resolve_promise(napi_env env, napi_deferred deferred, napi_value value) {
  if (napi_value exception = taken_exception(env)) return napi_reject_deferred(env, deferred, exception) == napi_ok;
  return napi_resolve_deferred(env, deferred, value) == napi_ok;
}

bool reject_promise(napi_env env, napi_deferred deferred, int status, const std::string& message) {
  napi_value exception = taken_exception(env);
  return napi_reject_deferred(env, deferred, exception ? exception : make_error(env, status, message)) == napi_ok;
}

void reject_abort(napi_env env, napi_deferred deferred) {
  napi_value error = make_error(env, napi_cancelled, "AbortError");
  napi_value name = nullptr;
  napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH, &name);
  napi_set_named_property(env, error, "name", name);
  const napi_status s = napi_reject_deferred(env, deferred, error);
  if (s != napi_ok) throw_error(env, s, "Reject AbortError failed");
}

void queue_work(napi_env env, const char* name, void* data, napi_async_execute_callback execute,
                napi_async_complete_callback complete, napi_async_work* work, bool cancel_at_once) {
  napi_value resource_name = nullptr;
  check(napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resource_name), "Create async work failed");
  check(napi_create_async_work(env, nullptr, resource_name, execute, complete, data, work), "Create async work failed");
  check(napi_queue_async_work(env, *work), "Queue async work failed");
  if (cancel_at_once) napi_cancel_async_work(env, *work);
}

// ---------------------------------------------------------------------------------------------
// Runtime-task settling.

class CallSettler;

// The turn of an environment's loop that settles its finished calls: its check phase, after the
// loop polled for I/O and before its next timers, so a host's loop of calls that finish at once
// still lets timers and I/O run between two of them. While calls wait, an idle handle keeps the
// loop from sleeping in its poll, as an immediate does.
struct SettleTurn {
  uv_check_t check{};
  uv_idle_t idle{};
  napi_env env = nullptr;
  std::shared_ptr<CallSettler> settler;
  napi_async_cleanup_hook_handle hook = nullptr;
  int open_handles = 0;
  bool running = false;
};

class CallSettler {
 public:
  // Node frees the thread-safe function when the environment goes, whoever still holds it: its
  // finaliser clears `alive` under `mutex`, and other threads call it only while holding the
  // mutex and seeing it alive.
  std::mutex mutex;
  bool alive = true;
  napi_threadsafe_function tsfn = nullptr;
  // Finished calls waiting for the JS thread, in the order they finished: one turn settles all
  // that queued before the JS thread got to them.
  std::deque<std::unique_ptr<RuntimeOutcome>> finished;
  Cancel departed;
  std::thread::id js_thread = std::this_thread::get_id();
  std::size_t in_flight = 0;  // JS thread only
  std::vector<std::weak_ptr<PullLine>> pull_lines;  // lines its pulls joined; JS thread only
  SettleTurn* turn = nullptr;  // JS thread only; none once closed, or when none could be made

  // The async context calls settled within a loop's turn run their reactions in; made at the
  // first, kept for the environment's life. JS thread only.
  napi_async_context async_context(napi_env env) {
    if (!context_) {
      napi_value resource = nullptr;
      napi_value name = nullptr;
      if (napi_create_object(env, &resource) == napi_ok &&
          napi_create_string_utf8(env, "tovran", NAPI_AUTO_LENGTH, &name) == napi_ok) {
        (void)napi_async_init(env, resource, name, &context_);
      }
    }
    return context_;
  }

 private:
  napi_async_context context_ = nullptr;
};

void end_runtime_call(napi_env env, CallSettler& settler) {
  // Only calls in flight keep the event loop alive, as pending async work does.
  if (settler.in_flight > 0 && --settler.in_flight == 0) napi_unref_threadsafe_function(env, settler.tsfn);
}

namespace {

using SettlerRef = std::shared_ptr<CallSettler>;

// Settles one call, its promise's reactions run before the next call settles: an environment
// that ends in one of them (a worker's own exit) has the calls after it abandoned, their values
// handed back, rather than settled for reactions that never run. False when it could not settle.
bool settle_one(napi_env env, CallSettler& settler, napi_value resource, RuntimeOutcome& outcome) {
  napi_callback_scope scope = nullptr;
  if (napi_open_callback_scope(env, resource, settler.async_context(env), &scope) != napi_ok) return false;
  const bool settled = outcome.settle(env);
  napi_close_callback_scope(env, scope);
  return settled;
}

// Settles on the JS thread, from its loop, what finished so far, in order; what finishes
// meanwhile waits for the next turn. From the first call that cannot settle on (a terminated
// worker), every call is abandoned: its value goes back to its line rather than into a promise
// nobody sees.
void settle_finished(napi_env env, CallSettler& settler) {
  std::deque<std::unique_ptr<RuntimeOutcome>> batch;
  {
    std::lock_guard lock(settler.mutex);
    batch.swap(settler.finished);
  }
  if (batch.empty()) return;
  // Node carries a scope's resource in its async context; any object serves as the argument.
  napi_handle_scope handles = nullptr;
  napi_value resource = nullptr;
  bool reachable = !settler.departed.is_cancelled() && napi_open_handle_scope(env, &handles) == napi_ok &&
                   napi_get_global(env, &resource) == napi_ok;
  for (auto& outcome : batch) {
    end_runtime_call(env, settler);
    if (reachable) reachable = !settler.departed.is_cancelled() && settle_one(env, settler, resource, *outcome);
    if (!reachable) outcome->abandon();
  }
  if (handles) napi_close_handle_scope(env, handles);
}

void stop_turn(SettleTurn& turn) {
  if (!turn.running) return;
  uv_check_stop(&turn.check);
  uv_idle_stop(&turn.idle);
  turn.running = false;
}

void on_turn(uv_check_t* handle) {
  auto* turn = static_cast<SettleTurn*>(handle->data);
  CallSettler& settler = *turn->settler;
  try {
    settle_finished(turn->env, settler);
  } catch (...) {
  }
  // The settler's turn is gone when the environment's end came within the reactions.
  if (settler.turn != turn) return;
  std::lock_guard lock(settler.mutex);
  if (settler.finished.empty()) stop_turn(*turn);
}

// Has the loop settle on its next turn; the JS thread only. False without a turn to run.
bool start_turn(CallSettler& settler) {
  SettleTurn* turn = settler.turn;
  if (!turn) return false;
  if (turn->running) return true;
  if (uv_check_start(&turn->check, on_turn) != 0) return false;
  uv_idle_start(&turn->idle, [](uv_idle_t*) {});
  turn->running = true;
  return true;
}

void turn_closed(uv_handle_t* handle) {
  auto* turn = static_cast<SettleTurn*>(handle->data);
  if (--turn->open_handles > 0) return;
  if (turn->hook) napi_remove_async_cleanup_hook(turn->hook);
  delete turn;
}

// Before the loop goes: node refuses to end a worker's loop with a handle still open.
void close_turn(napi_async_cleanup_hook_handle, void* data) {
  auto* turn = static_cast<SettleTurn*>(data);
  if (turn->settler->turn == turn) turn->settler->turn = nullptr;
  stop_turn(*turn);
  uv_close(reinterpret_cast<uv_handle_t*>(&turn->check), turn_closed);
  uv_close(reinterpret_cast<uv_handle_t*>(&turn->idle), turn_closed);
}

// Makes the settler's turn; without one (its handles or clean-up refused), its calls settle in
// the callbacks that wake the thread.
void add_turn(napi_env env, const std::shared_ptr<CallSettler>& settler) {
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) return;
  auto* turn = new SettleTurn();
  turn->env = env;
  turn->settler = settler;
  turn->check.data = turn;
  turn->idle.data = turn;
  if (uv_check_init(loop, &turn->check) != 0) {
    delete turn;
    return;
  }
  turn->open_handles = 1;
  if (uv_idle_init(loop, &turn->idle) != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(&turn->check), turn_closed);
    return;
  }
  turn->open_handles = 2;
  // A call in flight keeps the loop alive, through the thread-safe function's reference.
  uv_unref(reinterpret_cast<uv_handle_t*>(&turn->check));
  uv_unref(reinterpret_cast<uv_handle_t*>(&turn->idle));
  if (napi_add_async_cleanup_hook(env, close_turn, turn, &turn->hook) != napi_ok) {
    turn->hook = nullptr;
    close_turn(nullptr, turn);
    return;
  }
  settler->turn = turn;
}

void settle_on_js_thread(napi_env env, napi_value, void* context, void*) {
  // Without an environment it is going away, and the settler may be gone with it: what it holds
  // was given up when it departed.
  if (env == nullptr) return;
  auto& settler = *static_cast<CallSettler*>(context);
  // Without a turn of its own (the environment is ending) it settles here, in this callback.
  if (!start_turn(settler)) settle_finished(env, settler);
}

void depart(CallSettler& settler) {
  std::deque<std::unique_ptr<RuntimeOutcome>> left;
  {
    std::lock_guard lock(settler.mutex);
    settler.alive = false;
    settler.departed.cancel();
    left.swap(settler.finished);
  }
  for (auto& outcome : left) outcome->abandon();
}

void settler_finalized(napi_env, void* data, void*) {
  std::unique_ptr<SettlerRef> settler(static_cast<SettlerRef*>(data));
  depart(**settler);
}

void settler_data_finalized(napi_env, void* data, void*) { delete static_cast<SettlerRef*>(data); }

SettlerRef add_settler(napi_env env) {
  auto settler = std::make_shared<CallSettler>();
  napi_value name = nullptr;
  check(napi_create_string_utf8(env, "tovran", NAPI_AUTO_LENGTH, &name), "Create threadsafe function failed");
  auto finalize_data = std::make_unique<SettlerRef>(settler);
  check(napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, finalize_data.get(), &settler_finalized,
                                        settler.get(), &settle_on_js_thread, &settler->tsfn),
        "Create threadsafe function failed");
  finalize_data.release();  // the finaliser owns it now
  check(napi_unref_threadsafe_function(env, settler->tsfn), "Create threadsafe function failed");
  auto data = std::make_unique<SettlerRef>(settler);
  check(napi_set_instance_data(env, data.get(), &settler_data_finalized, nullptr), "Set instance data failed");
  data.release();
  add_turn(env, settler);
  return settler;
}

}  // namespace

std::shared_ptr<CallSettler> settler_of(napi_env env) {
  void* data = nullptr;
  check(napi_get_instance_data(env, &data), "Get instance data failed");
  if (data == nullptr) throw Error("The module is not registered in this environment.");
  return *static_cast<SettlerRef*>(data);
}

void begin_runtime_call(napi_env env, CallSettler& settler) {
  if (settler.in_flight++ == 0) napi_ref_threadsafe_function(env, settler.tsfn);
}

namespace {

// What a turn run by `settling_here` completed for its own environment, to settle at its end.
struct Gathered {
  CallSettler* settler;
  std::vector<std::unique_ptr<RuntimeOutcome>> outcomes;
};
thread_local Gathered* gathered = nullptr;

}  // namespace

void settling_here(napi_env env, const std::function<void()>& turn) {
  const std::shared_ptr<CallSettler> settler = settler_of(env);
  Gathered here{settler.get(), {}};
  Gathered* const outer = std::exchange(gathered, &here);
  try {
    turn();
  } catch (...) {
    gathered = outer;
    for (auto& outcome : here.outcomes) deliver(settler, std::move(outcome));
    throw;
  }
  gathered = outer;
  if (here.outcomes.empty()) return;
  // Outside any JS call: the promises settle in a scope of their own, whose end runs their
  // reactions, as a callback from the loop would.
  napi_handle_scope handles = nullptr;
  napi_value resource = nullptr;
  napi_callback_scope scope = nullptr;
  if (napi_open_handle_scope(env, &handles) != napi_ok || napi_create_object(env, &resource) != napi_ok ||
      napi_open_callback_scope(env, resource, settler->async_context(env), &scope) != napi_ok) {
    for (auto& outcome : here.outcomes) deliver(settler, std::move(outcome));
    if (handles) napi_close_handle_scope(env, handles);
    return;
  }
  bool reachable = true;
  for (auto& outcome : here.outcomes) {
    end_runtime_call(env, *settler);
    if (reachable) reachable = outcome->settle(env);
    if (!reachable) outcome->abandon();
  }
  napi_close_callback_scope(env, scope);
  napi_close_handle_scope(env, handles);
}

void deliver(const std::shared_ptr<CallSettler>& settler, std::unique_ptr<RuntimeOutcome> outcome) {
  if (gathered && gathered->settler == settler.get()) {
    gathered->outcomes.push_back(std::move(outcome));
    return;
  }
  // On its own JS thread (a pull that took its value at its call), the loop's turn is started
  // directly, without the thread-safe function's wake-up.
  const bool here = std::this_thread::get_id() == settler->js_thread;
  std::deque<std::unique_ptr<RuntimeOutcome>> refused;
  {
    std::lock_guard lock(settler->mutex);
    if (settler->alive) {
      // A wake-up is on its way already when others wait before it.
      const bool wake = settler->finished.empty();
      settler->finished.push_back(std::move(outcome));
      if ((here && start_turn(*settler)) || !wake ||
          napi_call_threadsafe_function(settler->tsfn, nullptr, napi_tsfn_nonblocking) == napi_ok)
        return;
      refused.swap(settler->finished);
    }
  }
  if (outcome) outcome->abandon();
  for (auto& left : refused) left->abandon();
}

bool gone(const CallSettler& settler) { return settler.departed.is_cancelled(); }

void note_pull_line(CallSettler& settler, const std::shared_ptr<PullLine>& line) {
  auto& lines = settler.pull_lines;
  for (const auto& known : lines) {
    if (!known.owner_before(line) && !line.owner_before(known)) return;
  }
  // Lines of stopped watches go away; the list keeps only the living ones.
  std::erase_if(lines, [](const auto& known) { return known.expired(); });
  lines.push_back(line);
}

void post_runtime_job(BlockingJob job, Pool pool) {
  auto rt = runtime::current();
  if (!rt) throw std::runtime_error("The module's runtime is not running.");
  post_blocking(rt, std::move(job), pool);
}


// ---------------------------------------------------------------------------------------------
// Registration.

namespace {

std::mutex registration_mutex;
std::condition_variable registration_done;
unsigned environments = 0;
bool first_finished = false;

std::string snake_name(const char* js_name) {
  std::string out;
  for (const char* p = js_name; *p; ++p) {
    if (*p >= 'A' && *p <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(*p - 'A' + 'a'));
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

// What an environment's clean-up needs; its address is unique to the environment.
struct Departing {
  SettlerRef settler;  // none when the module could not make one
};

void cleanup_hook(void* arg) {
  std::unique_ptr<Departing> departing(static_cast<Departing*>(arg));
  if (const SettlerRef& settler = departing->settler) {
    // Before anything else of the environment goes: its pulls must not take what the
    // environments that stay are waiting for.
    depart(*settler);
    for (const auto& weak : settler->pull_lines) {
      if (auto line = weak.lock()) line->leave(settler.get());
    }
  }
  bool last = false;
  {
    std::lock_guard lock(registration_mutex);
    last = environments == 1;
    if (environments > 0) --environments;
  }
  if (last) runtime::shut_down();
}

}  // namespace

napi_value register_module(napi_env env, napi_value exports, const Registry& registry) {
  {
    std::unique_lock lock(registration_mutex);
    const bool first = environments++ == 0 && !first_finished;
    if (!first) registration_done.wait(lock, [] { return first_finished; });
  }
  for (const auto& f : registry.functions()) {
    napi_value fn = nullptr;
    napi_status s = napi_create_function(env, f.name, std::char_traits<char>::length(f.name), f.callback, nullptr, &fn);
    if (s != napi_ok) {
      throw_error(env, s, "Failed to register function `" + snake_name(f.name) + "`");
      continue;
    }
    s = napi_set_named_property(env, exports, f.name, fn);
    if (s != napi_ok) throw_error(env, s, std::string("Failed to register export `") + f.name + "`");
  }
  keep_originals(env);
  try {
    runtime::ensure();
  } catch (const std::exception& e) {
    // The module loads without a runtime: its runtime-style calls then fail with this error.
    throw_error(env, napi_generic_failure, e.what());
  }
  Environment::mark_hosted();
  auto departing = std::make_unique<Departing>();
  try {
    departing->settler = add_settler(env);
  } catch (const Error& e) {
    throw_error(env, e.status(), e.what());
  }
  const napi_status s = napi_add_env_cleanup_hook(env, cleanup_hook, departing.get());
  if (s == napi_ok) {
    departing.release();
  } else {
    throw_error(env, s, "Failed to add env cleanup hook");
  }
  {
    std::lock_guard lock(registration_mutex);
    first_finished = true;
  }
  registration_done.notify_all();
  return exports;
}

}  // namespace tovran::node
