#pragma once

#include <node_api.h>

#include <memory>

#include "tovran-lsp/rpc.hpp"

namespace tovran::node {

// Has the event loop of `env` read the server output of `reading` from now on, unless another
// loop does already; the reading's own thread reads meanwhile, whenever the loop leaves output
// unread (its JS thread is busy), and again once `env` goes. On the JS thread of `env`; it never
// fails a call: a loop that cannot poll leaves the reading to the thread.
void read_on_loop(napi_env env, const std::shared_ptr<lsp::Reading>& reading);

}  // namespace tovran::node
