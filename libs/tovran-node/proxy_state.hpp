#pragma once

// What the proxy's binding files share: the process-wide flow store every proxy writes into, and
// the running proxy.

#include <functional>
#include <memory>

#include "tovran-proxy/flow_store.hpp"
#include "tovran-proxy/proxy.hpp"

namespace tovran::node {

const std::shared_ptr<proxy::FlowStore>& proxy_store();

// Runs `f` with the running proxy while its lock is held; throws "Proxy is not running" without one.
void with_running_proxy(const std::function<void(proxy::server::Proxy&)>& f);

}  // namespace tovran::node
