#include "tovran-proxy/rule.hpp"

#include <array>

#include "tovran-proxy/json_reader.hpp"

namespace tovran::proxy {
namespace {

using json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 8> action_types = {"mock",      "block",    "delay",      "headers",
                                                          "mapRemote", "throttle", "breakpoint", "script"};

Header read_header(const json& value) {
  Header h;
  read_fields(value, "struct Header",
              {{"name", true, [&](const json& v) { h.name = read_string(v); }},
               {"value", true, [&](const json& v) { h.value = read_string(v); }}});
  return h;
}

HeaderEdit read_header_edit(const json& value) {
  HeaderEdit e;
  read_fields(value, "struct HeaderEdit",
              {{"name", true, [&](const json& v) { e.name = read_string(v); }},
               {"value", false, [&](const json& v) { e.value = read_nullable(v, read_string<json>); }}});
  return e;
}

Action read_action(const json& value) {
  Action action;
  switch (read_tag(value, "internally tagged enum Action", "type", action_types)) {
    case 0: {
      Action::Mock m;
      read_fields(value, "struct variant Action::Mock",
                  {{"status", true, [&](const json& v) { m.status = read_u16(v); }},
                   {"headers", false, [&](const json& v) { m.headers = read_list(v, read_header); }},
                   {"body", false, [&](const json& v) { m.body = read_string(v); }}});
      action.kind = std::move(m);
      break;
    }
    case 1:
      action.kind = Action::Block{};
      break;
    case 2: {
      Action::Delay d;
      read_fields(value, "struct variant Action::Delay", {{"ms", true, [&](const json& v) { d.ms = read_u64(v); }}});
      action.kind = d;
      break;
    }
    case 3: {
      Action::Headers h;
      read_fields(value, "struct variant Action::Headers",
                  {{"request", false, [&](const json& v) { h.request = read_list(v, read_header_edit); }},
                   {"response", false, [&](const json& v) { h.response = read_list(v, read_header_edit); }}});
      action.kind = std::move(h);
      break;
    }
    case 4: {
      Action::MapRemote r;
      read_fields(value, "struct variant Action::MapRemote",
                  {{"url", true, [&](const json& v) { r.url = read_string(v); }}});
      action.kind = std::move(r);
      break;
    }
    case 5: {
      Action::Throttle t;
      read_fields(value, "struct variant Action::Throttle",
                  {{"latencyMs", false, [&](const json& v) { t.latency_ms = read_u64(v); }},
                   {"downKbps", false, [&](const json& v) { t.down_kbps = read_u64(v); }},
                   {"upKbps", false, [&](const json& v) { t.up_kbps = read_u64(v); }}});
      action.kind = t;
      break;
    }
    case 6: {
      Action::Breakpoint b;
      read_fields(value, "struct variant Action::Breakpoint",
                  {{"request", false, [&](const json& v) { b.request = read_bool(v); }},
                   {"response", false, [&](const json& v) { b.response = read_bool(v); }}});
      action.kind = b;
      break;
    }
    default: {
      Action::Script s;
      read_fields(value, "struct variant Action::Script",
                  {{"code", false, [&](const json& v) { s.code = read_string(v); }}});
      action.kind = std::move(s);
      break;
    }
  }
  return action;
}

Rule read_rule(const json& value) {
  Rule r;
  read_fields(value, "struct Rule",
              {{"id", true, [&](const json& v) { r.id = read_string(v); }},
               {"name", true, [&](const json& v) { r.name = read_string(v); }},
               {"enabled", true, [&](const json& v) { r.enabled = read_bool(v); }},
               {"method", false, [&](const json& v) { r.method = read_nullable(v, read_string<json>); }},
               {"url", true, [&](const json& v) { r.url = read_string(v); }},
               {"regex", false, [&](const json& v) { r.regex = read_bool(v); }},
               {"action", true, [&](const json& v) { r.action = read_action(v); }}});
  return r;
}

}  // namespace

std::expected<std::vector<Rule>, std::string> read_rules(const json& value) {
  return read_record([&] { return read_list(value, read_rule); });
}

}  // namespace tovran::proxy
