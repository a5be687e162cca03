#include "tovran-proxy/rule_set.hpp"

#include <limits>

#include <re2/re2.h>

#include "tovran-proxy/ascii.hpp"
#include "tovran-work/text.hpp"

namespace tovran::proxy {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > u64_max - b ? u64_max : a + b; }

// Kilobits per second as bytes per second.
std::uint64_t bytes_per_second(std::uint64_t kbps) { return kbps > u64_max / 125 ? u64_max : kbps * 125; }

void lower_rate(std::optional<std::uint64_t>& rate, std::uint64_t kbps) {
  if (kbps == 0) return;
  const auto r = bytes_per_second(kbps);
  rate = rate ? std::min(*rate, r) : r;
}

bool method_allows(const std::optional<std::string>& filter, std::string_view method) {
  if (!filter) return true;
  const std::string_view wanted = text::trim(*filter);
  return wanted.empty() || wanted == "*" || equals_ignoring_ascii_case(wanted, method);
}

std::string wildcard_expression(std::string_view pattern) {
  std::string joined;
  for (std::size_t start = 0;;) {
    const auto star = pattern.find('*', start);
    joined += RE2::QuoteMeta(pattern.substr(start, star - start));
    if (star == std::string_view::npos) break;
    joined += ".*";
    start = star + 1;
  }
  return "(?i)^" + joined + "$";
}

}  // namespace

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view url, bool regex) {
  const std::string_view trimmed = text::trim(url);
  if (trimmed.empty()) return std::unexpected(std::string("The URL is empty"));
  UrlPattern p;
  RE2::Options options;
  options.set_log_errors(false);
  // A wildcard's "*" crosses any byte, line feeds included; URLs that are not UTF-8 are matched
  // byte by byte, so a rule never silently skips them.
  if (!regex) options.set_dot_nl(true);
  auto matcher = std::make_shared<RE2>(regex ? std::string(trimmed) : wildcard_expression(trimmed), options);
  if (!matcher->ok()) return std::unexpected(matcher->error());
  if (!regex) {
    options.set_encoding(RE2::Options::EncodingLatin1);
    auto bytes = std::make_shared<RE2>(wildcard_expression(trimmed), options);
    if (!bytes->ok()) return std::unexpected(bytes->error());
    p.bytes_matcher_ = std::move(bytes);
  }
  p.matcher_ = std::move(matcher);
  p.strip_scheme_ = !regex && trimmed.find("://") == std::string_view::npos;
  p.keep_query_ = regex || trimmed.find('?') != std::string_view::npos;
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  if (!keep_query_) url = url.substr(0, url.find('?'));
  if (strip_scheme_) {
    if (const auto sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  }
  if (bytes_matcher_ && !text::is_valid_utf8(url)) return RE2::PartialMatch(url, *bytes_matcher_);
  return RE2::PartialMatch(url, *matcher_);
}

std::expected<RuleSet, std::string> RuleSet::compile(const std::vector<Rule>& rules) {
  RuleSet set;
  for (const Rule& rule : rules) {
    if (!rule.enabled) continue;
    auto pattern = UrlPattern::compile(rule.url, rule.regex);
    if (!pattern) return std::unexpected(rule.name + ": " + pattern.error());
    set.rules_.push_back({rule.id, rule.name, rule.method, rule.action, std::move(*pattern)});
  }
  return set;
}

Plan RuleSet::plan(std::string_view method, std::string_view url) const {
  Plan plan;
  for (const Compiled& rule : rules_) {
    if (!method_allows(rule.method, method) || !rule.pattern.matches(url)) continue;
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, Action::Mock> || std::is_same_v<A, Action::Block>) {
            plan.answer = a;
          } else if constexpr (std::is_same_v<A, Action::Delay>) {
            plan.delay_ms = saturating_add(plan.delay_ms, a.ms);
          } else if constexpr (std::is_same_v<A, Action::Headers>) {
            plan.request_edits.insert(plan.request_edits.end(), a.request.begin(), a.request.end());
            plan.response_edits.insert(plan.response_edits.end(), a.response.begin(), a.response.end());
          } else if constexpr (std::is_same_v<A, Action::MapRemote>) {
            if (!plan.remote) plan.remote = remote_url(url, a.url);
          } else if constexpr (std::is_same_v<A, Action::Throttle>) {
            plan.delay_ms = saturating_add(plan.delay_ms, a.latency_ms);
            lower_rate(plan.down_rate, a.down_kbps);
            lower_rate(plan.up_rate, a.up_kbps);
          } else if constexpr (std::is_same_v<A, Action::Breakpoint>) {
            if (a.request && !plan.hold_request) plan.hold_request = rule.id;
            if (a.response && !plan.hold_response) plan.hold_response = rule.id;
          } else {
            static_assert(std::is_same_v<A, Action::Script>);
            if (!plan.hold_request) plan.hold_request = rule.id;
            if (!plan.hold_response) plan.hold_response = rule.id;
          }
        },
        rule.action.kind);
    plan.rules.push_back(rule.name);
    if (plan.answer) break;  // the proxy answers itself: later rules have nothing to act on
  }
  return plan;
}

std::string remote_url(std::string_view url, std::string_view target) {
  const std::string_view trimmed = text::trim(target);
  const std::string base = trimmed.find("://") != std::string_view::npos ? std::string(trimmed)
                                                                           : "https://" + std::string(trimmed);
  const auto sep = base.find("://");
  const std::string_view scheme = std::string_view(base).substr(0, sep);
  const std::string_view rest = std::string_view(base).substr(sep + 3);
  const auto path_start = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view target_path =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);

  std::string_view request_rest = url;
  if (const auto s = url.find("://"); s != std::string_view::npos) request_rest = url.substr(s + 3);
  const auto request_path_start = request_rest.find_first_of("/?");
  const std::string_view request_path =
      request_path_start == std::string_view::npos ? std::string_view("/") : request_rest.substr(request_path_start);
  std::optional<std::string_view> request_query;
  if (const auto q = request_path.find('?'); q != std::string_view::npos) request_query = request_path.substr(q + 1);

  std::string path;
  if (target_path.empty() || target_path == "/") {
    path = request_path;
  } else if (target_path.find('?') != std::string_view::npos || !request_query) {
    path = target_path;
  } else {
    path = std::string(target_path) + "?" + std::string(*request_query);
  }
  return std::string(scheme) + "://" + std::string(authority) + path;
}

}  // namespace tovran::proxy
