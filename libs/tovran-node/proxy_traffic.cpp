// The captured traffic as the host reads and manages it. None of these needs a running proxy:
// they work on the flow store alone.

#include <chrono>
#include <mutex>
#include <utility>

#include "tovran-node/families.hpp"
#include "tovran-node/proxy_state.hpp"
#include "tovran-proxy/base64.hpp"
#include "tovran-proxy/host_json.hpp"

namespace tovran::node {

namespace {

using proxy::FlowStore;

// One batch of list rows. Built straight into JS objects of one shape on the JS thread, with the
// texts that recur across rows (methods, hosts, states, content types, clients) made once: the
// host drains a batch every few milliseconds under load, and member-by-member conversion made that
// its main cost.
struct SummaryRows {
  std::vector<proxy::FlowSummary> rows;
};

}  // namespace

template <>
struct ToJs<SummaryRows> {
  static napi_value convert(napi_env env, const SummaryRows& batch) {
    // The members in the order the rows' JSON form lists them.
    Shape row(env, {"client", "contentType", "durationMs", "edited", "error", "graphql", "host", "id",
                    "messages", "method", "mocked", "path", "paused", "pausedBy", "remote", "requestSize",
                    "responseSize", "rules", "scheme", "started", "state", "status", "ttfbMs", "untrusted", "url"});
    Shape client(env, {"id", "kind", "name"});
    SharedTexts shared(env);
    const napi_value null = js_null(env);
    const auto text = [&](const std::optional<std::string>& t) { return t ? js_string(env, *t) : null; };
    const auto number = [&](const auto& n) { return n ? js_number(env, static_cast<double>(*n)) : null; };
    napi_value array = js_array(env, batch.rows.size());
    for (std::size_t i = 0; i < batch.rows.size(); ++i) {
      const proxy::FlowSummary& f = batch.rows[i];
      napi_value who = null;
      if (f.client) {
        const napi_value members[] = {f.client->id ? shared(*f.client->id) : null, shared(name_of(f.client->kind)),
                                      shared(f.client->name)};
        who = client.make(members);
      }
      const napi_value members[] = {who,
                                    f.content_type ? shared(*f.content_type) : null,
                                    number(f.duration_ms),
                                    js_bool(env, f.edited),
                                    text(f.error),
                                    text(f.graphql),
                                    shared(f.host),
                                    js_number(env, f.id),
                                    js_number(env, f.messages),
                                    shared(f.method),
                                    js_bool(env, f.mocked),
                                    js_string(env, f.path),
                                    f.paused ? shared(name_of(*f.paused)) : null,
                                    text(f.paused_by),
                                    text(f.remote),
                                    js_number(env, f.request_size),
                                    js_number(env, f.response_size),
                                    shared.list(f.rules),
                                    shared(f.scheme),
                                    js_number(env, f.started),
                                    shared(name_of(f.state)),
                                    number(f.status),
                                    number(f.ttfb_ms),
                                    js_bool(env, f.untrusted),
                                    js_string(env, f.url)};
      js_set_element(env, array, static_cast<uint32_t>(i), row.make(members));
    }
    return array;
  }
};

namespace {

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

// The cancellation flag of one `proxySearch`. It is the body's last parameter, converted on the JS
// thread after the query: each new search (an empty one too) stops the one still running, which
// resolves with what it found so far. A host typing a query waits for no search of what it typed
// before.
struct Superseding {
  Cancel cancel;
};

// The `proxyNext` calls, served in the order made; never destroyed, like the store.
const std::shared_ptr<PullLine>& change_pulls() {
  static const auto* const line = new std::shared_ptr<PullLine>(std::make_shared<PullLine>(
      [](std::move_only_function<void()> signal) { proxy_store()->when_changed(std::move(signal)); }));
  return *line;
}

}  // namespace

template <>
struct Convert<Superseding> {
  static Superseding from_js(napi_env, napi_value) {
    static auto& gate = *new std::pair<std::mutex, Cancel>;
    Superseding fresh;
    std::lock_guard lock(gate.first);
    gate.second.cancel();
    gate.second = fresh.cancel;
    return fresh;
  }
};

void register_proxy_traffic(Registry& r) {
  r.pull("proxyNext", [](std::optional<uint32_t> wait) -> Pull<SummaryRows> {
    return {change_pulls(), std::chrono::milliseconds(wait.value_or(1000)), [](bool last) {
              Taken<SummaryRows> taken;
              std::chrono::steady_clock::time_point due;
              if (auto batch = proxy_store()->take_batch(due, last)) {
                taken.value.emplace(SummaryRows{std::move(*batch)});
              } else if (due > std::chrono::steady_clock::now()) {
                taken.again = due;  // changes gather for a moment after a batch
              }
              return taken;
            }, SummaryRows{}};
  });
  r.runtime("proxySearch", [](std::string query, Superseding call) { return proxy_store()->search(query, call.cancel); });
  r.sync("proxyDetail", [](uint32_t id) -> Json {
    auto detail = proxy_store()->detail(id);
    return detail ? detail->serialize() : Json(nullptr);
  });
  r.sync("proxyClear", [] { proxy_store()->clear(); });
  r.sync("proxyRemove", [](std::vector<uint32_t> ids) { proxy_store()->remove(ids); });
  r.sync("proxyImport", [](Json records) { return import(records); });
}

}  // namespace tovran::node
