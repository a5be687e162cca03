#pragma once

// What the proxy's binding files share: the process-wide flow store every proxy writes into.

#include <memory>

#include "tovran-proxy/flow_store.hpp"

namespace tovran::node {

const std::shared_ptr<proxy::FlowStore>& proxy_store();

}  // namespace tovran::node
