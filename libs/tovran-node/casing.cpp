#include "tovran-node/casing.hpp"

#include <string>

#include "tovran-node/convert.hpp"
#include "tovran-work/text.hpp"

namespace tovran::node {
namespace {

using Json = nlohmann::json;

std::string camel_key(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  bool upper_next = false;
  std::size_t pos = 0;
  while (pos < key.size()) {
    if (key[pos] == '_') {
      upper_next = true;
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    text::next_code_point(key, pos);
    const std::string_view ch(key.data() + start, pos - start);
    if (upper_next) {
      out += text::to_upper(ch);
      upper_next = false;
    } else {
      out += ch;
    }
  }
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

template <bool Camel>
Json recase(Json value, std::size_t depth) {
  if (!value.is_array() && !value.is_object()) return value;
  if (depth >= kMaxDepth) throw TooDeep();
  if (value.is_array()) {
    for (auto& element : value) element = recase<Camel>(std::move(element), depth + 1);
    return value;
  }
  Json out = Json::object();
  // Members are visited in ascending key order, so a later source key overwrites an earlier one
  // that re-cases to the same name.
  for (auto& [key, member] : value.get_ref<Json::object_t&>()) {
    if (Camel && member.is_null()) continue;
    const bool exempt = key == "metadata";
    out[Camel ? camel_key(key) : snake_key(key)] = exempt ? std::move(member) : recase<Camel>(std::move(member), depth + 1);
  }
  return out;
}

}  // namespace

Json camel(Json value) { return recase<true>(std::move(value), 0); }
Json snake(Json value) { return recase<false>(std::move(value), 0); }

}  // namespace tovran::node
