#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tovran-proxy/ascii.hpp"
#include "tovran-proxy/compose.hpp"
#include "tovran-proxy/hold.hpp"
#include "tovran-proxy/websocket.hpp"
#include "tovran-proxy/page.hpp"
#include "tovran-proxy/server.hpp"
#include "tovran-proxy/upstream.hpp"
#include "tovran-work/text.hpp"

namespace tovran::proxy::server {
namespace {

namespace asio = boost::asio;

// Reads a body to its end chunk by chunk, keeping nothing: its Tee records what the store keeps.
asio::awaitable<void> drain(body::Body& body) {
  for (;;) {
    body::Frame frame = co_await body.next();
    if (std::holds_alternative<body::End>(frame)) break;
  }
}

// Every chunk of the held body goes through its Tee before the hold, so the store has it all.
asio::awaitable<std::string> read_held(body::Body& body, FlowStore& store, std::uint32_t id) {
  try {
    co_return co_await read_whole(body);
  } catch (const std::exception& e) {
    store.fail(id, describe(e));
    throw;
  }
}

[[noreturn]] void abort_held(FlowStore& store, std::uint32_t id) {
  store.fail(id, "Aborted at a breakpoint");
  throw ExchangeError("aborted at a breakpoint");
}

asio::awaitable<Response> deliver(Response response, std::shared_ptr<Shared> shared, std::uint32_t id,
                                  std::optional<std::string> holder, std::optional<std::uint64_t> down_rate) {
  FlowStore& store = *shared->store;
  if (holder && id != 0 && holdable(response.headers)) {
    std::string held = co_await read_held(*response.body, store, id);
    response.body = body::full(std::move(held));
    Resume resumed = co_await hold(shared, id, Side::response, std::move(*holder));
    if (std::holds_alternative<Resume::Abort>(resumed.decision)) abort_held(store, id);
    if (auto* edit = std::get_if<Resume::Response>(&resumed.decision)) {
      // A 1xx is only ever an interim answer: it cannot end an exchange.
      if (edit->status < 200 || edit->status > 999) {
        store.fail(id, "The edited status is not a status");
        throw ExchangeError("the edited status was not a status");
      }
      response.status = edit->status;
      response.reason.reset();
      response.headers = header_map(edit->headers);
      response.headers.remove("content-length");
      response.headers.remove("transfer-encoding");
      if (edit->body) {
        response.headers.remove("content-encoding");
        response.body = body::full(std::move(*edit->body));
      }
      std::string bytes = co_await collect(*response.body);
      store.rewrite_response(id, response.status, Message{header_list(response.headers), bytes});
      response.body = body::full(std::move(bytes));
    }
  }
  response.flow = id;
  if (down_rate) {
    response.body = std::make_unique<body::Paced>(std::move(response.body), static_cast<double>(std::max<std::uint64_t>(*down_rate, 1)));
  }
  co_return response;
}

// The request side of a breakpoint: the host may let it go, end it or replace it.
asio::awaitable<void> hold_request(Request& request, body::Boxed& request_body, Target& target, std::uint32_t id,
                                   const std::string& holder, std::shared_ptr<Shared> shared) {
  FlowStore& store = *shared->store;
  std::string held = co_await read_held(*request_body, store, id);
  request_body = body::full(std::move(held));
  Resume resumed = co_await hold(shared, id, Side::request, holder);
  if (std::holds_alternative<Resume::Abort>(resumed.decision)) abort_held(store, id);
  auto* edit = std::get_if<Resume::Request>(&resumed.decision);
  if (!edit) co_return;
  auto method = parse_method(edit->method);
  auto edited_target = parse_url(edit->url);
  if (!method || !edited_target) {
    store.fail(id, "The edited request needs a method and a URL with a scheme and a host");
    throw ExchangeError("the edited request was not a request");
  }
  request.method = std::move(*method);
  request.headers = header_map(edit->headers);
  request.headers.remove("content-length");
  request.headers.remove("transfer-encoding");
  if (const std::string authority = edited_target->authority();
      authority != target.authority() && HeaderMap::valid_value(authority)) {
    request.headers.set("host", authority);
  }
  target = std::move(*edited_target);
  if (edit->body) request_body = body::full(std::move(*edit->body));
  std::string bytes = co_await collect(*request_body);
  store.rewrite_request(id, request.method, target.url(), Message{header_list(request.headers), bytes});
  request_body = body::full(std::move(bytes));
}

}  // namespace

std::uint16_t mock_status(std::uint16_t asked) { return asked >= 200 && asked <= 999 ? asked : 200; }

std::string page_path(std::string_view uri) {
  std::string path(uri);
  if (auto target = Target::of_uri(uri)) path = std::move(target->path);
  return path.substr(0, std::min(path.find('?'), path.size()));
}

asio::awaitable<Response> handle(Request request, const std::shared_ptr<Shared>& shared, const PeerRef& peer,
                                        const OriginRef& origin) {
  std::optional<Target> target;
  if (origin) {
    Target t;
    t.host = origin->host;
    t.port = origin->port;
    t.scheme = "https";
    t.path = request.uri.empty() ? "/" : request.uri;
    if (auto absolute = Target::of_uri(request.uri)) t.path = absolute->path;
    target = std::move(t);
  } else if (request.method == "CONNECT") {
    co_return connect(request, shared, peer);
  } else {
    target = Target::of_uri(request.uri);
  }
  if (!target || target->is_local(shared->port)) co_return local_page(page_path(request.uri), *shared);

  std::uint32_t id = 0;
  if (!peer->unrecorded) {
    auto summary = FlowStore::blank(request.method, target->url(), std::string(target->scheme), target->host,
                                    target->path, peer->client);
    id = shared->store->insert(std::move(summary), version_text(request.version), header_list(request.headers));
  }
  co_return co_await exchange_inner(std::move(request), std::move(*target), id, !peer->unrecorded, shared);
}

namespace {

asio::awaitable<Response> exchange_steps(Request request, Target target, std::uint32_t id, bool apply_rules,
                                         const std::shared_ptr<Shared>& shared) {
  FlowStore& store = *shared->store;
  const bool upgrade = is_upgrade(request.headers);
  const std::string url = target.url();
  const Plan plan = apply_rules ? shared->current_rules()->plan(request.method, url) : Plan{};
  const bool mocked = plan.answer && std::holds_alternative<Action::Mock>(*plan.answer);
  if (!plan.rules.empty()) store.ruled(id, plan.rules, mocked);

  if (plan.delay_ms > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(plan.delay_ms));
    co_await timer.async_wait(asio::use_awaitable);
  }
  apply_edits(request.headers, plan.request_edits);
  if (!plan.request_edits.empty()) store.sent(id, header_list(request.headers));

  if (!request.body) request.body = body::full("");
  const auto expected = request.body->size_hint().exact();
  body::Boxed request_body =
      std::make_unique<body::Tee>(std::move(request.body), shared->store, id, Side::request, expected);
  if (plan.hold_request && id != 0 && !upgrade && holdable(request.headers)) {
    co_await hold_request(request, request_body, target, id, *plan.hold_request, shared);
  }

  if (plan.answer) {
    co_await drain(*request_body);
    if (std::holds_alternative<Action::Block>(*plan.answer)) {
      store.fail(id, "Blocked by a rule");
      throw ExchangeError("blocked by a rule");
    }
    const auto& mock = std::get<Action::Mock>(*plan.answer);
    Response response;
    response.status = mock_status(mock.status);
    for (const Header& h : mock.headers) {
      if (is_hop_by_hop(h.name) || equals_ignoring_ascii_case(h.name, "content-length")) continue;
      auto name = HeaderMap::parse_name(text::trim(h.name));
      if (name && HeaderMap::valid_value(h.value)) response.headers.append(*name, h.value);
    }
    apply_edits(response.headers, plan.response_edits);
    store.respond(id, response.status, header_list(response.headers));
    response.body = std::make_unique<body::Tee>(body::full(mock.body), shared->store, id, Side::response,
                                                mock.body.size());
    co_return co_await deliver(std::move(response), shared, id, plan.hold_response, plan.down_rate);
  }

  if (plan.remote) {
    if (auto remote = Target::of_uri(*plan.remote)) {
      const std::string authority = remote->authority();
      if (HeaderMap::valid_value(authority)) request.headers.set("host", authority);
      store.remote(id, remote->url());
      target = std::move(*remote);
    }
  }
  strip_hop_by_hop(request.headers, upgrade);
  if (upgrade) {
    // No extension is negotiated, so frames stay readable.
    request.headers.remove("sec-websocket-extensions");
    co_return co_await websocket(std::move(request), std::move(target), std::move(request_body), shared, id);
  }
  if (plan.up_rate) {
    request_body = std::make_unique<body::Paced>(std::move(request_body),
                                                 static_cast<double>(std::max<std::uint64_t>(*plan.up_rate, 1)));
  }
  if (auto host = request.headers.first("host"); host && equals_ignoring_ascii_case(*host, target.authority())) {
    request.headers.remove("host");
  }

  UpstreamResponse answer;
  std::optional<std::string> unreached;
  std::optional<std::string> unreadable;  // the app's own body failed
  bool left = false;
  try {
    answer = co_await shared->upstream->send(target, request.method, std::move(request.headers), std::move(request_body));
  } catch (const body::ClientGone&) {
    left = true;
  } catch (const body::AppBodyError& e) {
    unreadable = e.what();
  } catch (const std::exception& e) {
    unreached = describe(e);
  }
  // Whatever the wait for the server or the read of the upload ended with once the client had
  // gone (a cancelled connect or read, a time-out racing it), the flow says the one thing that
  // happened, and nothing is answered to nobody.
  if (!left && (unreached || unreadable)) {
    left = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  }
  if (left) {
    store.fail(id, std::string(client_left));
    throw ExchangeError(std::string(client_left));
  }
  if (unreadable) {
    store.fail(id, *unreadable);
    co_return status(400, *unreadable);
  }
  if (unreached) {
    store.fail(id, *unreached);
    co_return status(502, "Proxy could not reach " + target.authority() + ": " + *unreached);
  }
  strip_hop_by_hop(answer.headers, false);
  apply_edits(answer.headers, plan.response_edits);
  store.respond(id, answer.status, header_list(answer.headers));
  Response response;
  response.status = answer.status;
  response.reason = std::move(answer.reason);
  response.headers = std::move(answer.headers);
  const auto length = answer.body->size_hint().exact();
  response.body = std::make_unique<body::Tee>(std::move(answer.body), shared->store, id, Side::response, length);
  co_return co_await deliver(std::move(response), shared, id, plan.hold_response, plan.down_rate);
}

}  // namespace

asio::awaitable<Response> exchange_inner(Request request, Target target, std::uint32_t id, bool apply_rules,
                                         const std::shared_ptr<Shared>& shared) {
  // Whatever an exchange throws fails its own flow and nothing else. The failures it expects are
  // recorded where they happen (`ExchangeError`); a cancelled wait (the client left) leaves the
  // flow as it was; anything else is recorded here, so no flow stays pending for ever.
  std::optional<std::string> failure;
  try {
    co_return co_await exchange_steps(std::move(request), std::move(target), id, apply_rules, shared);
  } catch (const ExchangeError&) {
    throw;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    failure = describe(e);
  } catch (...) {
    failure = describe_current();
  }
  shared->store->fail(id, *failure);
  throw ExchangeError(*failure);
}

}  // namespace tovran::proxy::server
