// The captured traffic as the host reads and manages it. None of these needs a running proxy:
// they work on the flow store alone.

#include <chrono>

#include "tovran-node/families.hpp"
#include "tovran-node/proxy_state.hpp"
#include "tovran-proxy/base64.hpp"
#include "tovran-proxy/host_json.hpp"

namespace tovran::node {

namespace {

using proxy::FlowStore;

Json summaries(const std::vector<proxy::FlowSummary>& flows) {
  Json out = Json::array();
  for (const auto& f : flows) out.push_back(f.serialize());
  return out;
}

std::optional<std::string> body_or_throw(const std::optional<std::string>& text, const std::optional<std::string>& base64) {
  auto body = proxy::body_of(text, base64);
  if (!body) throw Error(body.error());
  return std::move(*body);
}

// Every record is read and every body decoded before the first import, so a bad record leaves
// the store as it was and a retry imports nothing twice.
std::vector<uint32_t> import(const Json& value) {
  auto records = proxy::read_imported(value);
  if (!records) throw Error(records.error());
  std::vector<proxy::ImportedFlow> flows;
  flows.reserve(records->size());
  for (auto& r : *records) {
    proxy::ImportedFlow f;
    f.duration_ms = r.duration_ms;
    f.ttfb_ms = r.ttfb_ms;
    f.method = std::move(r.method);
    f.url = std::move(r.url);
    f.version = r.version.empty() ? "HTTP/1.1" : std::move(r.version);
    f.request = {std::move(r.request_headers), body_or_throw(r.request_body, r.request_base64).value_or("")};
    if (r.response_headers) {
      f.response = proxy::Message{std::move(*r.response_headers),
                                  body_or_throw(r.response_body, r.response_base64).value_or("")};
    }
    f.started = r.started;
    f.status = r.status;
    flows.push_back(std::move(f));
  }
  std::vector<uint32_t> ids;
  for (const auto& f : flows) {
    if (const uint32_t id = proxy_store()->import(f)) ids.push_back(id);
  }
  return ids;
}

// The `proxyNext` calls, served in the order made; never destroyed, like the store.
const std::shared_ptr<PullLine>& change_pulls() {
  static const auto* const line = new std::shared_ptr<PullLine>(std::make_shared<PullLine>(
      [](std::move_only_function<void()> signal) { proxy_store()->when_changed(std::move(signal)); }));
  return *line;
}

}  // namespace

void register_proxy_traffic(Registry& r) {
  r.pull("proxyNext", [](std::optional<uint32_t> wait) -> Pull<Json> {
    return {change_pulls(), std::chrono::milliseconds(wait.value_or(1000)), [](bool last) {
              Taken<Json> taken;
              std::chrono::steady_clock::time_point due;
              if (auto batch = proxy_store()->take_batch(due, last)) {
                taken.value.emplace(summaries(*batch));
              } else if (due > std::chrono::steady_clock::now()) {
                taken.again = due;  // changes gather for a moment after a batch
              }
              return taken;
            }, Json::array()};
  });
  r.runtime("proxySearch", [](std::string query) { return proxy_store()->search(query); });
  r.sync("proxyDetail", [](uint32_t id) -> Json {
    auto detail = proxy_store()->detail(id);
    return detail ? detail->serialize() : Json(nullptr);
  });
  r.sync("proxyClear", [] { proxy_store()->clear(); });
  r.sync("proxyRemove", [](std::vector<uint32_t> ids) { proxy_store()->remove(ids); });
  r.sync("proxyImport", [](Json records) { return import(records); });
}

}  // namespace tovran::node
