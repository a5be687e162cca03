// The host's own traffic through the running proxy: composed requests, replays, and the decision
// for a flow held at a breakpoint. Every check that can fail runs before the proxy is touched, so
// a refused call records and releases nothing.

#include "tovran-node/families.hpp"
#include "tovran-node/proxy_state.hpp"
#include "tovran-proxy/base64.hpp"
#include "tovran-proxy/compose.hpp"
#include "tovran-proxy/hold.hpp"
#include "tovran-proxy/host_json.hpp"

namespace tovran::node {

namespace {

using proxy::server::Resume;

template <class T>
T or_throw(std::expected<T, std::string> value) {
  if (!value) throw Error(value.error());
  return std::move(*value);
}

std::optional<std::string> body_or_throw(const std::optional<std::string>& text, const std::optional<std::string>& base64) {
  return or_throw(proxy::body_of(text, base64));
}

uint32_t send(const Json& value) {
  auto composed = or_throw(proxy::read_composed(value));
  std::string body = body_or_throw(composed.body, composed.body_base64).value_or("");
  proxy::server::ComposedRequest request{std::move(composed.method), std::move(composed.url),
                                         std::move(composed.headers), std::move(body)};
  uint32_t id = 0;
  with_running_proxy([&](proxy::server::Proxy& p) { id = or_throw(proxy::server::send(p, request)); });
  return id;
}

Resume resume_of(const Json& value) {
  auto read = or_throw(proxy::read_resume(value));
  using Type = proxy::ResumeJson::Type;
  switch (read.type) {
    case Type::continue_:
      return {Resume::Continue{}};
    case Type::abort:
      return {Resume::Abort{}};
    case Type::request:
      return {Resume::Request{std::move(read.method), std::move(read.url), std::move(read.headers),
                              body_or_throw(read.body, read.body_base64)}};
    case Type::response:
      break;
  }
  return {Resume::Response{read.status, std::move(read.headers), body_or_throw(read.body, read.body_base64)}};
}

}  // namespace

void register_proxy_send(Registry& r) {
  r.sync("proxySend", [](Json request) { return send(request); });
  r.sync("proxyReplay", [](uint32_t id) {
    uint32_t replayed = 0;
    with_running_proxy([&](proxy::server::Proxy& p) { replayed = or_throw(proxy::server::replay(p, id)); });
    return replayed;
  });
  r.sync("proxyResume", [](uint32_t id, Json decision) {
    Resume resume = resume_of(decision);
    with_running_proxy([&](proxy::server::Proxy& p) {
      if (auto done = proxy::server::resume(*p.shared(), id, std::move(resume)); !done) throw Error(done.error());
    });
  });
}

}  // namespace tovran::node
