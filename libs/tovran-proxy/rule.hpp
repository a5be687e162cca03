#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovran::proxy {

// One header of a mock answer.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// One edit of a header list; without a value the header is removed.
struct HeaderEdit {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const HeaderEdit&) const = default;
};

// The variants of `Action`, at namespace scope so their defaults are usable inside the variant.
namespace actions {

struct Mock {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  std::string body;
  bool operator==(const Mock&) const = default;
};
struct Block {
  bool operator==(const Block&) const = default;
};
struct Delay {
  std::uint64_t ms = 0;
  bool operator==(const Delay&) const = default;
};
struct Headers {
  std::vector<HeaderEdit> request;
  std::vector<HeaderEdit> response;
  bool operator==(const Headers&) const = default;
};
struct MapRemote {
  std::string url;
  bool operator==(const MapRemote&) const = default;
};
struct Throttle {
  std::uint64_t latency_ms = 0;
  std::uint64_t down_kbps = 0;  // 0: no limit
  std::uint64_t up_kbps = 0;
  bool operator==(const Throttle&) const = default;
};
struct Breakpoint {
  bool request = true;
  bool response = false;
  bool operator==(const Breakpoint&) const = default;
};
// Holds the flow on both sides; the code belongs to the host and is never run here.
struct Script {
  std::string code;
  bool operator==(const Script&) const = default;
};

}  // namespace actions

// What a matching rule does.
struct Action {
  using Mock = actions::Mock;
  using Block = actions::Block;
  using Delay = actions::Delay;
  using Headers = actions::Headers;
  using MapRemote = actions::MapRemote;
  using Throttle = actions::Throttle;
  using Breakpoint = actions::Breakpoint;
  using Script = actions::Script;

  std::variant<Mock, Block, Delay, Headers, MapRemote, Throttle, Breakpoint, Script> kind;
  bool operator==(const Action&) const = default;
};

struct Rule {
  std::string id;
  std::string name;
  bool enabled = false;
  std::optional<std::string> method;  // absent, empty or "*": any method
  std::string url;
  bool regex = false;
  Action action;
  bool operator==(const Rule&) const = default;
};

// The host's rule list: a JSON array of rule objects, read in the order the host wrote their
// members. The first error rejects the whole list.
std::expected<std::vector<Rule>, std::string> read_rules(const nlohmann::ordered_json& value);

}  // namespace tovran::proxy
