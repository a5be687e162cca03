#include <algorithm>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "tovran-proxy/ascii.hpp"
#include "tovran-proxy/compose.hpp"
#include "tovran-proxy/proxy.hpp"
#include "tovran-proxy/server.hpp"
#include "tovran-work/text.hpp"

namespace tovran::proxy::server {

namespace asio = boost::asio;

namespace {

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_uri_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
         c != '{' && c != '|' && c != '}';
}

// What is wrong with the authority of a "scheme://" URL as a URI, when anything is: brackets that
// do not close or are followed by more than a port, a second colon outside brackets, a port that
// is not a number up to 65535. A URL that reads as a URI but names no usable host is the
// caller's other error.
std::optional<std::string> authority_error(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || url.substr(0, sep).find_first_of("/?#") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  authority = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "invalid authority";
    const std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return std::nullopt;
    if (rest.front() != ':') return "invalid authority";
    port = rest.substr(1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    if (authority.find(':', colon + 1) != std::string_view::npos || authority.find_first_of("[]") != std::string_view::npos) {
      return "invalid authority";
    }
    port = authority.substr(colon + 1);
  } else if (authority.find_first_of("[]") != std::string_view::npos) {
    return "invalid authority";
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!port.empty() && (ec != std::errc() || end != port.data() + port.size() || value > 65535)) return "invalid port";
  return std::nullopt;
}

// Reads a body to its end chunk by chunk, keeping nothing: its Tee records what the store keeps.
asio::awaitable<void> drain_body(body::Body& body) {
  for (;;) {
    auto frame = co_await body.next();
    if (std::holds_alternative<body::End>(frame)) co_return;
  }
}

asio::awaitable<void> run_composed(Request request, Target target, std::uint32_t id, std::shared_ptr<Shared> shared) {
  try {
    Response response = co_await exchange_inner(std::move(request), std::move(target), id, true, shared);
    // A download is never held in memory: the response Tee keeps what the store keeps.
    if (response.body) co_await drain_body(*response.body);
  } catch (...) {
    // The exchange and the Tee have recorded the failure on the flow already.
  }
}

bool runtime_gone(const asio::any_io_executor& executor) {
  if (!executor) return true;
  // The proxy's workers are its runtime's contexts.
  auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  return io.stopped();
}

}  // namespace

std::optional<std::string> parse_method(std::string_view typed) {
  const std::string_view trimmed = text::trim(typed);
  if (trimmed.empty()) return std::nullopt;
  std::string method;
  for (char c : trimmed) {
    if (!is_token_char(c)) return std::nullopt;
    method.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return method;
}

std::expected<Target, std::string> parse_url(std::string_view typed) {
  const std::string_view url = text::trim(typed);
  if (url.empty()) return std::unexpected(std::string("reading the URL: empty string"));
  for (char c : url) {
    if (!is_uri_char(c)) return std::unexpected(std::string("reading the URL: invalid uri character"));
  }
  if (auto error = authority_error(url)) return std::unexpected("reading the URL: " + *error);
  auto target = Target::of_uri(url);
  if (!target) return std::unexpected(std::string("The URL needs http:// or https:// and a host"));
  return std::move(*target);
}

std::expected<std::uint32_t, std::string> send(Proxy& proxy, const ComposedRequest& composed) {
  auto target = parse_url(composed.url);
  if (!target) return std::unexpected(target.error());
  auto method = parse_method(composed.method);
  if (!method) return std::unexpected(std::string("reading the method: invalid HTTP method parsed"));

  HeaderMap headers;
  bool has_host = false;
  for (const auto& [raw_name, raw_value] : composed.headers) {
    if (is_hop_by_hop(raw_name) || equals_ignoring_ascii_case(raw_name, "upgrade") ||
        equals_ignoring_ascii_case(raw_name, "content-length")) {
      continue;
    }
    if (equals_ignoring_ascii_case(raw_name, "host")) has_host = true;
    auto name = HeaderMap::parse_name(text::trim(raw_name));
    if (!name) return std::unexpected(std::string("invalid HTTP header name"));
    const std::string_view value = text::trim(raw_value);
    if (!HeaderMap::valid_value(value)) return std::unexpected(std::string("invalid HTTP header value"));
    headers.append(*name, value);
  }
  if (!has_host) headers.append("host", target->authority());

  const std::shared_ptr<Shared>& shared = proxy.shared();
  auto summary = FlowStore::blank(*method, target->url(), std::string(target->scheme), target->host, target->path,
                                  FlowClient{"Proxy", ClientKind::composer, std::nullopt});
  const std::uint32_t id = shared->store->insert(std::move(summary), "HTTP/1.1", header_list(headers));
  const asio::any_io_executor worker = shared->pick_worker();
  if (runtime_gone(worker)) {
    // Nothing will ever send it, so it must not stay pending.
    shared->store->fail(id, "The proxy has stopped");
    return std::unexpected(std::string("The proxy has stopped"));
  }
  Request request;
  request.method = std::move(*method);
  request.uri = target->url();
  request.version = 11;
  request.headers = std::move(headers);
  request.body = body::full(composed.body);
  // On a strand of its own, as every connection: its parallel groups need one thread at a time.
  asio::co_spawn(strand_beside(worker), run_composed(std::move(request), std::move(*target), id, shared), asio::detached);
  return id;
}

std::expected<std::uint32_t, std::string> replay(Proxy& proxy, std::uint32_t id) {
  auto recorded = proxy.shared()->store->request_of(id);
  if (!recorded) return std::unexpected(std::string("That request is no longer recorded"));
  if (!recorded->complete) {
    return std::unexpected(std::string("The request body was too large to keep, so it cannot be sent again"));
  }
  return send(proxy, ComposedRequest{recorded->method, recorded->url, recorded->headers, recorded->body});
}

}  // namespace tovran::proxy::server
