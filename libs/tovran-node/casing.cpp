#include "tovran-node/casing.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "tovran-node/convert.hpp"
#include "tovran-work/names.hpp"
#include "tovran-work/text.hpp"

namespace tovran::node {
namespace {

using Json = nlohmann::json;

void append_camel_key(std::string& out, std::string_view key) {
  bool upper_next = false;
  std::size_t pos = 0;
  while (pos < key.size()) {
    const char c = key[pos];
    if (c == '_') {
      upper_next = true;
      ++pos;
      continue;
    }
    // Keys are nearly always ASCII: only a non-ASCII character after "_" needs full case mapping.
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(upper_next && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      upper_next = false;
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    text::next_code_point(key, pos);
    const std::string_view ch(key.data() + start, pos - start);
    out += upper_next ? std::string_view(text::to_upper(ch)) : ch;
    upper_next = false;
  }
}

std::string camel_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  append_camel_key(out, key);
  return out;
}

std::string snake_key(const std::string& key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Re-cases in place, level by level from a stack of its own: a worker may run with a small
// stack, and the depth bound alone does not keep a deep value inside it.
template <bool Camel>
Json recase(Json value) {
  std::vector<std::pair<Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_array() && !node->is_object()) continue;
    if (depth >= kMaxDepth) throw TooDeep();
    if (node->is_array()) {
      for (auto& element : *node) pending.emplace_back(&element, depth + 1);
      continue;
    }
    Json out = Json::object();
    // Members are visited in ascending key order, so a later source key overwrites an earlier one
    // that re-cases to the same name.
    for (auto& [key, member] : node->get_ref<Json::object_t&>()) {
      if (Camel && member.is_null()) continue;
      out[Camel ? camel_key(key) : snake_key(key)] = std::move(member);
    }
    *node = std::move(out);
    // A member named "metadata" keeps its own keys as they are.
    for (auto& [key, member] : node->get_ref<Json::object_t&>()) {
      if (key != "metadata") pending.emplace_back(&member, depth + 1);
    }
  }
  return value;
}

// --- compact text, written straight from the value with the final keys

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(s.substr(run));
}

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  append_escaped(out, s);
  out.push_back('"');
}

void append_text(std::string& out, const std::string& s) {
  if (text::is_valid_utf8(s)) {
    append_string(out, s);
    return;
  }
  // A name's shown bytes become the surrogates js_string would make of them; other broken
  // sequences become U+FFFD as they would on any other path.
  out.push_back('"');
  text::split_shown(
      s, [&](std::string_view piece) { append_escaped(out, text::lossy_utf8(piece)); },
      [&](unsigned char b) { text::append_json_shown_byte(out, b); });
  out.push_back('"');
}

template <class T>
void append_integer(std::string& out, T value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void append_plain(std::string& out, const Json& value);

struct Member {
  std::string name;
  const Json* value;
  bool exempt;  // the source key was "metadata": the value crosses as it is
};

void append_camel(std::string& out, const Json& value) {
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      append_camel(out, element);
    }
    out.push_back(']');
    return;
  }
  if (!value.is_object()) {
    append_plain(out, value);
    return;
  }
  // Re-casing can reorder keys ("a_a" sorts after "aB", "aA" before it) and merge them; the
  // members are sorted by final key, the later source key winning, as `camel` keeps them.
  std::vector<Member> members;
  members.reserve(value.size());
  bool sorted = true;
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (member.is_null()) continue;
    std::string name = camel_key(key);
    if (!members.empty() && !(members.back().name < name)) sorted = false;
    members.push_back({std::move(name), &member, key == "metadata"});
  }
  if (!sorted) {
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
    // Of equal names the last in source order stands.
    std::vector<Member> unique;
    for (auto& m : members) {
      if (!unique.empty() && unique.back().name == m.name) {
        unique.back() = std::move(m);
      } else {
        unique.push_back(std::move(m));
      }
    }
    members = std::move(unique);
  }
  out.push_back('{');
  bool first = true;
  for (const auto& member : members) {
    if (!first) out.push_back(',');
    first = false;
    append_text(out, member.name);
    out.push_back(':');
    if (member.exempt) {
      append_plain(out, *member.value);
    } else {
      append_camel(out, *member.value);
    }
  }
  out.push_back('}');
}

void append_plain(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: append_integer(out, value.get<int64_t>()); return;
    case Json::value_t::number_unsigned: append_integer(out, value.get<uint64_t>()); return;
    case Json::value_t::number_float: out += value.dump(); return;
    case Json::value_t::string: append_text(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_plain(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_text(out, key);
        out.push_back(':');
        append_plain(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Json camel(Json value) { return recase<true>(std::move(value)); }
Json snake(Json value) { return recase<false>(std::move(value)); }

std::string camel_text(const Json& value) {
  std::string out;
  append_camel(out, value);
  return out;
}

std::string json_text(const Json& value) {
  std::string out;
  append_plain(out, value);
  return out;
}

}  // namespace tovran::node
