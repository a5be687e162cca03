#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovran-proxy/rule.hpp"

namespace re2 {
class RE2;
}

namespace tovran::proxy {

// A compiled URL matcher. Every pattern runs on RE2, in linear time, because the URLs come from
// apps under development.
class UrlPattern {
 public:
  // A wildcard pattern ("*" for any run of characters, anchored, any letter case) or, with
  // `regex`, a regular expression found anywhere in the URL. The error is the text to show.
  static std::expected<UrlPattern, std::string> compile(std::string_view url, bool regex);

  bool matches(std::string_view url) const;

 private:
  std::shared_ptr<const re2::RE2> matcher_;
  std::shared_ptr<const re2::RE2> bytes_matcher_;  // wildcards, for URLs that are not UTF-8
  bool strip_scheme_ = false;  // match against what follows "://"
  bool keep_query_ = false;    // otherwise the URL is cut at its first "?"
};

// A reply the proxy gives itself.
using Answer = std::variant<Action::Mock, Action::Block>;

// What the rules decided for one request.
struct Plan {
  std::vector<std::string> rules;  // names of the matched rules, in rule order
  std::optional<Answer> answer;
  std::uint64_t delay_ms = 0;
  std::vector<HeaderEdit> request_edits;
  std::vector<HeaderEdit> response_edits;
  std::optional<std::string> remote;
  std::optional<std::uint64_t> down_rate;  // bytes per second
  std::optional<std::uint64_t> up_rate;
  std::optional<std::string> hold_request;   // id of the holding rule
  std::optional<std::string> hold_response;
  bool operator==(const Plan&) const = default;
};

// The enabled rules of one list, compiled; immutable, so requests plan against it concurrently.
class RuleSet {
 public:
  RuleSet() = default;  // no rules: every plan keeps its starting values

  // Fails with "{name}: {reason}" for the first enabled rule whose pattern is refused.
  static std::expected<RuleSet, std::string> compile(const std::vector<Rule>& rules);

  Plan plan(std::string_view method, std::string_view url) const;

 private:
  struct Compiled {
    std::string id;
    std::string name;
    std::optional<std::string> method;
    Action action;
    UrlPattern pattern;
  };
  std::vector<Compiled> rules_;
};

// Where a map-remote rule with `target` sends a request for `url`.
std::string remote_url(std::string_view url, std::string_view target);

}  // namespace tovran::proxy
