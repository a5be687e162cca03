#include "tovran-node/lsp_loop.hpp"

#include <uv.h>

#include <unordered_map>

#include "tovran-node/module.hpp"

namespace tovran::node {

namespace {

// One environment's poller of one server's output, with the wake-up the reader thread uses to
// hand the reading over (or to say it ended). Lives until both handles are closed.
struct LoopReader {
  uv_poll_t poll{};
  uv_async_t wake{};
  std::shared_ptr<lsp::Reading> reading;
  napi_env env = nullptr;
  napi_async_cleanup_hook_handle hook = nullptr;
  int open_handles = 0;
  bool polling = false;
  bool closing = false;
};

// The pollers of the environment on this thread (node runs one environment per thread), by the
// reading they serve; each keeps its reading alive, so the key is never reused while it is here.
thread_local std::unordered_map<const lsp::Reading*, LoopReader*> loop_readers;

void handle_closed(uv_handle_t* handle) {
  auto* reader = static_cast<LoopReader*>(handle->data);
  if (--reader->open_handles > 0) return;
  reader->reading->let_go();
  if (reader->hook) napi_remove_async_cleanup_hook(reader->hook);
  delete reader;
}

void close_reader(LoopReader* reader) {
  if (reader->closing) return;
  reader->closing = true;
  if (auto it = loop_readers.find(reader->reading.get()); it != loop_readers.end() && it->second == reader) {
    loop_readers.erase(it);
  }
  // No wake-up comes after this, so the handles may close.
  reader->reading->release();
  if (reader->open_handles == 2) uv_close(reinterpret_cast<uv_handle_t*>(&reader->poll), handle_closed);
  uv_close(reinterpret_cast<uv_handle_t*>(&reader->wake), handle_closed);
}

void stop_polling(LoopReader* reader) {
  if (!reader->polling) return;
  uv_poll_stop(&reader->poll);
  reader->polling = false;
}

void on_readable(uv_poll_t* handle, int status, int) {
  auto* reader = static_cast<LoopReader*>(handle->data);
  if (status < 0) {
    // A loop that cannot poll this pipe leaves it to the thread for good, rather than take it
    // back each time the thread is through.
    stop_polling(reader);
    close_reader(reader);
    return;
  }
  // The replies a turn reads settle within it, for calls of this environment.
  bool ran = false;
  bool more = false;
  try {
    settling_here(reader->env, [&] {
      ran = true;
      more = reader->reading->turn();
    });
  } catch (...) {
  }
  if (!ran) more = reader->reading->turn();
  if (!more) stop_polling(reader);
}

void on_wake(uv_async_t* handle) {
  auto* reader = static_cast<LoopReader*>(handle->data);
  if (reader->closing) return;
  reader->reading->awake();
  switch (reader->reading->state()) {
    case lsp::Reading::State::ended: close_reader(reader); return;
    case lsp::Reading::State::thread: return;
    case lsp::Reading::State::loop: break;
  }
  if (reader->polling) return;
  if (uv_poll_start(&reader->poll, UV_READABLE, on_readable) != 0) {
    close_reader(reader);
    return;
  }
  reader->polling = true;
}

void on_environment_end(napi_async_cleanup_hook_handle, void* data) { close_reader(static_cast<LoopReader*>(data)); }

}  // namespace

void read_on_loop(napi_env env, const std::shared_ptr<lsp::Reading>& reading) {
  if (loop_readers.contains(reading.get()) || !reading->free_for_loop()) return;
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) return;
  auto* reader = new LoopReader();
  reader->reading = reading;
  reader->env = env;
  reader->poll.data = reader;
  reader->wake.data = reader;
  if (uv_async_init(loop, &reader->wake, on_wake) != 0) {
    delete reader;
    return;
  }
  reader->open_handles = 1;
  uv_unref(reinterpret_cast<uv_handle_t*>(&reader->wake));
  // Adopted before the descriptor is named to the poller: from here on it stays open for us. A
  // wake-up sent meanwhile runs on this thread only after this call.
  if (!reading->adopt([wake = &reader->wake] { uv_async_send(wake); })) {
    reader->closing = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&reader->wake),
             [](uv_handle_t* handle) { delete static_cast<LoopReader*>(handle->data); });
    return;
  }
  loop_readers.emplace(reading.get(), reader);
  if (uv_poll_init(loop, &reader->poll, reading->fd()) != 0) {
    close_reader(reader);
    return;
  }
  reader->open_handles = 2;
  // Polling alone never keeps the process running; a request in flight does.
  uv_unref(reinterpret_cast<uv_handle_t*>(&reader->poll));
  if (napi_add_async_cleanup_hook(env, on_environment_end, reader, &reader->hook) != napi_ok) {
    reader->hook = nullptr;
    close_reader(reader);
  }
}

}  // namespace tovran::node
