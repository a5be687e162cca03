#include "tovran-node/convert.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "tovran-work/names.hpp"
#include "tovran-work/text.hpp"

#include "tovran-node/casing.hpp"

namespace tovran::node {

void check(napi_status status, const char* what) {
  if (status != napi_ok) throw Error(status, what);
}

namespace {

napi_valuetype type_of(napi_env env, napi_value value) {
  napi_valuetype t = napi_undefined;
  check(napi_typeof(env, value, &t), "Failed to read a value's type");
  return t;
}

}  // namespace

std::string describe(napi_env env, napi_value value) {
  switch (type_of(env, value)) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "a boolean";
    case napi_number: return "a number";
    case napi_string: return "a string";
    case napi_symbol: return "a symbol";
    case napi_object: {
      bool is_array = false;
      napi_is_array(env, value, &is_array);
      return is_array ? "an array" : "an object";
    }
    case napi_function: return "a function";
    case napi_external: return "an external value";
    case napi_bigint: return "a bigint";
  }
  return "an unknown value";
}

void expected(napi_env env, napi_value value, Status status, const char* kind) {
  throw Error("Expected " + std::string(kind) + ", got " + describe(env, value) + ".", status);
}

bool is_nullish(napi_env env, napi_value value) {
  const napi_valuetype t = type_of(env, value);
  return t == napi_undefined || t == napi_null;
}

std::string Convert<std::string>::from_js(napi_env env, napi_value value) {
  if (type_of(env, value) != napi_string) expected(env, value, Status::string_expected, "a string");
  std::size_t length = 0;
  check(napi_get_value_string_utf8(env, value, nullptr, 0, &length), "Failed to read a string");
  std::string out(length, '\0');
  check(napi_get_value_string_utf8(env, value, out.data(), length + 1, &length), "Failed to read a string");
  out.resize(length);
  return out;
}

namespace {

// V8 writes a lone surrogate as U+FFFD: a UTF-8 copy without one holds every surrogate as it was,
// and only a text holding U+FFFD is read again as UTF-16 to tell the two apart.
std::string surrogates_kept(napi_env env, napi_value value) {
  std::string text = Convert<std::string>::from_js(env, value);
  if (text.find("\xEF\xBF\xBD") == std::string::npos) return text;
  std::size_t length = 0;
  check(napi_get_value_string_utf16(env, value, nullptr, 0, &length), "Failed to read a string");
  std::u16string js(length, u'\0');
  check(napi_get_value_string_utf16(env, value, js.data(), length + 1, &length), "Failed to read a string");
  js.resize(length);
  return text::surrogates_kept(js);
}

}  // namespace

Name Convert<Name>::from_js(napi_env env, napi_value value) {
  std::string kept = surrogates_kept(env, value);
  // Without a byte ED the text holds no surrogate and is the name's bytes as it is: a plain path
  // costs the one copy.
  if (kept.find('\xED') == std::string::npos) return {std::move(kept)};
  auto bytes = text::name_bytes(std::string_view(kept));
  if (!bytes) {
    throw Error("A name or file content holds a lone UTF-16 surrogate that stands for no bytes: only the names and "
                "contents the module shows stand for bytes that are not UTF-8.",
                Status::invalid_arg);
  }
  return {std::move(*bytes)};
}

Arguments Convert<Arguments>::from_js(napi_env env, napi_value value) {
  const uint32_t n = array_length(env, value);
  Arguments out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(Convert<Name>::from_js(env, array_element(env, value, i)).bytes);
  return out;
}

std::vector<std::string> bytes_of(std::vector<Name>&& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back(std::move(n.bytes));
  return out;
}

std::optional<std::string> bytes_of(const std::optional<Name>& name) {
  if (!name) return std::nullopt;
  return name->bytes;
}

bool Convert<bool>::from_js(napi_env env, napi_value value) {
  if (type_of(env, value) != napi_boolean) expected(env, value, Status::boolean_expected, "a boolean");
  bool out = false;
  check(napi_get_value_bool(env, value, &out), "Failed to read a boolean");
  return out;
}

uint32_t Convert<uint32_t>::from_js(napi_env env, napi_value value) {
  if (type_of(env, value) != napi_number) expected(env, value, Status::number_expected, "a number");
  uint32_t out = 0;
  check(napi_get_value_uint32(env, value, &out), "Failed to read a number");
  return out;
}

int32_t Convert<int32_t>::from_js(napi_env env, napi_value value) {
  if (type_of(env, value) != napi_number) expected(env, value, Status::number_expected, "a number");
  int32_t out = 0;
  check(napi_get_value_int32(env, value, &out), "Failed to read a number");
  return out;
}

double Convert<double>::from_js(napi_env env, napi_value value) {
  if (type_of(env, value) != napi_number) expected(env, value, Status::number_expected, "a number");
  double out = 0;
  check(napi_get_value_double(env, value, &out), "Failed to read a number");
  return out;
}

uint32_t array_length(napi_env env, napi_value value) {
  bool is_array = false;
  check(napi_is_array(env, value, &is_array), "Failed to read an array");
  if (!is_array) expected(env, value, Status::array_expected, "an array");
  uint32_t n = 0;
  check(napi_get_array_length(env, value, &n), "Failed to read an array");
  return n;
}

napi_value array_element(napi_env env, napi_value array, uint32_t index) {
  napi_value out = nullptr;
  check(napi_get_element(env, array, index, &out), "Failed to read an array element");
  return out;
}

namespace {

struct Member {
  std::string name;
  napi_value js_name;
  napi_value value;
};

// Own enumerable string keys, in the object's own order.
std::vector<Member> own_members(napi_env env, napi_value object) {
  napi_value keys = nullptr;
  check(napi_get_all_property_names(env, object, napi_key_own_only,
                                    static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                                    napi_key_numbers_to_strings, &keys),
        "Failed to read an object's keys");
  uint32_t n = 0;
  check(napi_get_array_length(env, keys, &n), "Failed to read an object's keys");
  std::vector<Member> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    napi_value key = array_element(env, keys, i);
    napi_value member = nullptr;
    check(napi_get_property(env, object, key, &member), "Failed to read an object's member");
    out.push_back({Convert<std::string>::from_js(env, key), key, member});
  }
  return out;
}

}  // namespace

TextMap Convert<TextMap>::from_js(napi_env env, napi_value value) {
  if (type_of(env, value) != napi_object) expected(env, value, Status::object_expected, "an object");
  TextMap out;
  for (auto& [key, js_key, member] : own_members(env, value)) out.emplace_back(key, Convert<std::string>::from_js(env, member));
  return out;
}

namespace {

// A value that is no object or array, or nothing for one that is.
template <class J>
std::optional<J> json_scalar(napi_env env, napi_value value, bool keep_surrogates) {
  switch (type_of(env, value)) {
    case napi_null: return J(nullptr);
    case napi_boolean: return J(Convert<bool>::from_js(env, value));
    case napi_number: {
      const double d = Convert<double>::from_js(env, value);
      // Whole numbers stay integers, as a JSON reader would give them.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) {
        if (d >= 0) return J(static_cast<uint64_t>(d));
        return J(static_cast<int64_t>(d));
      }
      return J(d);
    }
    case napi_string: return J(keep_surrogates ? surrogates_kept(env, value) : Convert<std::string>::from_js(env, value));
    case napi_bigint: {
      int64_t i = 0;
      bool lossless = false;
      check(napi_get_value_bigint_int64(env, value, &i, &lossless), "Failed to read a bigint");
      if (lossless) return J(i);
      uint64_t u = 0;
      check(napi_get_value_bigint_uint64(env, value, &u, &lossless), "Failed to read a bigint");
      if (lossless) return J(u);
      napi_value text = nullptr;
      check(napi_coerce_to_string(env, value, &text), "Failed to read a bigint");
      return J(Convert<std::string>::from_js(env, text));
    }
    case napi_object: return std::nullopt;
    case napi_undefined:
    case napi_symbol:
    case napi_function:
    case napi_external:
      break;
  }
  throw Error("Expected a JSON value, got " + describe(env, value) + ".", Status::invalid_arg);
}

// One conversion for both JSON forms; only how an object keeps its members differs. Objects and
// arrays still being filled wait on a stack of their own, not the thread's: a worker may run
// with a small stack, and the depth bound alone does not keep a deep value inside it.
template <class J>
J json_from_js(napi_env env, napi_value value, std::size_t depth, bool keep_surrogates = false) {
  struct Open {
    J* target;
    napi_value array;  // for an array; an object's members are read at once
    uint32_t length;
    uint32_t next;
    std::vector<Member> members;
  };
  std::vector<Open> open;
  // V8 writes a lone surrogate as U+FFFD, so keys differing only there would merge into one
  // member, or, in an ordered object, stand twice under one name.
  const auto key_of = [&](std::string&& key, napi_value js_key) {
    if (key.find("\xEF\xBF\xBD") == std::string::npos) return std::move(key);
    std::string kept = surrogates_kept(env, js_key);
    if (keep_surrogates || kept.find('\xED') == std::string::npos) return kept;
    throw ArgumentFault("A value", "holds a member name with a lone UTF-16 surrogate, which no UTF-8 text can hold.");
  };
  // Gives `slot` the value; an object or array is left empty and opened for its members.
  const auto fill = [&](J& slot, napi_value v) {
    if (auto scalar = json_scalar<J>(env, v, keep_surrogates)) {
      slot = std::move(*scalar);
      return;
    }
    if (depth + open.size() >= kMaxDepth) throw TooDeep();
    bool is_array = false;
    check(napi_is_array(env, v, &is_array), "Failed to read an array");
    if (is_array) {
      slot = J::array();
      open.push_back({&slot, v, array_length(env, v), 0, {}});
    } else {
      slot = J::object();
      auto members = own_members(env, v);
      for (auto& member : members) member.name = key_of(std::move(member.name), member.js_name);
      if constexpr (std::is_same_v<J, OrderedJson>) {
        // Its members are appended one by one; the list must never grow by copying those already
        // filled (its pairs with a const key are not moved), which would recurse through them.
        static_cast<std::vector<typename J::object_t::value_type>&>(slot.template get_ref<typename J::object_t&>())
            .reserve(members.size());
      }
      open.push_back({&slot, nullptr, 0, 0, std::move(members)});
    }
  };
  J out;
  fill(out, value);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.array != nullptr) {
      if (top.next == top.length) {
        open.pop_back();
        continue;
      }
      napi_value element = array_element(env, top.array, top.next++);
      auto& elements = top.target->template get_ref<typename J::array_t&>();
      elements.emplace_back();
      fill(elements.back(), element);  // filled before the next element moves it
      continue;
    }
    if (top.next == top.members.size()) {
      open.pop_back();
      continue;
    }
    auto& [key, js_key, member_value] = top.members[top.next++];
    napi_value member = member_value;
    auto& members = top.target->template get_ref<typename J::object_t&>();
    if constexpr (std::is_same_v<J, OrderedJson>) {
      // Own keys are unique: appended without the ordered map's linear search for each.
      auto& list = static_cast<std::vector<typename J::object_t::value_type>&>(members);
      list.emplace_back(std::move(key), nullptr);
      fill(list.back().second, member);
    } else {
      fill(members[std::move(key)], member);
    }
  }
  return out;
}

}  // namespace

Json Convert<Json>::from_js(napi_env env, napi_value value, std::size_t depth) {
  return json_from_js<Json>(env, value, depth);
}

NamedJson Convert<NamedJson>::from_js(napi_env env, napi_value value) { return {json_from_js<Json>(env, value, 0, true)}; }

OrderedJson Convert<OrderedJson>::from_js(napi_env env, napi_value value, std::size_t depth) {
  return json_from_js<OrderedJson>(env, value, depth);
}

// ---------------------------------------------------------------------------------------------

Fields::Fields(napi_env env, napi_value object, const char* record) : env_(env), object_(object), record_(record) {
  if (type_of(env, object) != napi_object) expected(env, object, Status::object_expected, "an object");
}

napi_value Fields::member(const char* name) const {
  napi_value v = nullptr;
  check(napi_get_named_property(env_, object_, name, &v), "Failed to read an object's member");
  return v;
}

bool Fields::is_undefined(napi_value v) const { return type_of(env_, v) == napi_undefined; }

// ---------------------------------------------------------------------------------------------

napi_value js_string(napi_env env, std::string_view text) {
  napi_value out = nullptr;
  if (text::find_shown_byte(text) == std::string_view::npos) {
    check(napi_create_string_utf8(env, text.data(), text.size(), &out), "Failed to create a string");
  } else {
    const std::u16string wide = text::text_utf16(text);
    check(napi_create_string_utf16(env, wide.data(), wide.size(), &out), "Failed to create a string");
  }
  return out;
}

napi_value js_name(napi_env env, std::string_view bytes) {
  napi_value out = nullptr;
  if (text::is_valid_utf8(bytes)) {
    check(napi_create_string_utf8(env, bytes.data(), bytes.size(), &out), "Failed to create a string");
  } else {
    const std::u16string shown = text::shown_name(bytes);
    check(napi_create_string_utf16(env, shown.data(), shown.size(), &out), "Failed to create a string");
  }
  return out;
}

napi_value to_js(napi_env env, const char* value) { return js_string(env, value); }

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The engine's functions that results are made with, for each environment on this thread, taken
// when the module loaded there: a host that wraps or replaces them later never sees the module's
// texts nor changes its results. An environment lives on one thread, so the table needs no lock.
struct Originals {
  napi_ref json = nullptr;
  napi_ref parse = nullptr;   // JSON.parse
  napi_ref concat = nullptr;  // String.prototype.concat
  napi_ref kit = nullptr;     // see kKit
  // Shape makers by their member names, each followed by a comma.
  std::unordered_map<std::string, napi_ref, TextHash, std::equal_to<>> shapes;
};

// What the module's own JS is given in place of the engine's methods it would look up at each
// call, where a host may have replaced them or put setters: each method taken off its prototype
// (called with the receiver first) and applied by the Reflect.apply of the load, in an object
// with no prototype that only the module holds.
constexpr std::string_view kKit = R"((function () {
  const apply = Reflect.apply;
  const slice = String.prototype.slice;
  const indexOf = String.prototype.indexOf;
  const from = Array.from;
  const array = Array;
  return { __proto__: null,
    slice: (text, start, end) => apply(slice, text, [start, end]),
    indexOf: (text, search, start) => apply(indexOf, text, [search, start]),
    arrayFrom: (arrayLike, map) => apply(from, array, [arrayLike, map]) };
})())";
std::unordered_map<napi_env, Originals>& kept_originals() {
  thread_local std::unordered_map<napi_env, Originals> kept;
  return kept;
}

void forget_originals(void* env) { kept_originals().erase(static_cast<napi_env>(env)); }

napi_value original(napi_env env, napi_ref Originals::*which) {
  auto kept = kept_originals().find(env);
  if (kept == kept_originals().end()) throw Error("The module did not load in this environment.");
  napi_value out = nullptr;
  check(napi_get_reference_value(env, kept->second.*which, &out), "Failed to read a function of the engine");
  return out;
}


}  // namespace

napi_value kept_kit(napi_env env) { return original(env, &Originals::kit); }

napi_property_descriptor own_member(napi_value name, napi_value value) {
  return {nullptr, name, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
}

void define_members(napi_env env, napi_value object, const std::vector<napi_property_descriptor>& members) {
  if (members.empty()) return;
  check(napi_define_properties(env, object, members.size(), members.data()), "Failed to set a property");
}

namespace {

napi_value index_name(napi_env env, uint32_t index) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
  napi_value name = nullptr;
  check(napi_create_string_latin1(env, digits, end - digits, &name), "Failed to create a string");
  return name;
}

}  // namespace

napi_value IndexNames::operator()(uint32_t index) {
  while (made_.size() <= index) made_.push_back(index_name(env_, static_cast<uint32_t>(made_.size())));
  return made_[index];
}

napi_value js_owned_text(napi_env env, std::string&& text, GiveBack give_back) {
  // Strings up to 64 KiB live in V8's young generation, whose pages stay mapped; a longer text is
  // joined from such pieces, which `concat` links without copying. An ASCII piece goes over as
  // Latin-1, which V8 copies without decoding: one accented name in a long outcome no longer has
  // every piece decoded.
  constexpr std::size_t kPieceBytes = 65536;
  const std::string_view all = text;
  const auto piece = [&](std::string_view part) {
    napi_value out = nullptr;
    const napi_status status = text::is_ascii(part) ? napi_create_string_latin1(env, part.data(), part.size(), &out)
                                                    : napi_create_string_utf8(env, part.data(), part.size(), &out);
    check(status, "Failed to create a string");
    return out;
  };
  std::vector<napi_value> pieces;
  for (std::size_t at = 0; at < all.size() || pieces.empty();) {
    std::size_t end = std::min(all.size(), at + kPieceBytes);
    while (end < all.size() && end > at + 1 && (static_cast<unsigned char>(all[end]) & 0xC0) == 0x80) --end;
    pieces.push_back(piece(all.substr(at, end - at)));
    at = end;
  }
  napi_value out = pieces[0];
  if (pieces.size() > 1) {
    check(napi_call_function(env, pieces[0], original(env, &Originals::concat), pieces.size() - 1, pieces.data() + 1, &out),
          "Failed to create a string");
  }
  if (give_back) give_back(std::move(text));
  return out;
}

napi_value js_number(napi_env env, double value) {
  napi_value out = nullptr;
  check(napi_create_double(env, value, &out), "Failed to create a number");
  return out;
}

napi_value js_bool(napi_env env, bool value) {
  napi_value out = nullptr;
  check(napi_get_boolean(env, value, &out), "Failed to create a boolean");
  return out;
}

napi_value js_null(napi_env env) {
  napi_value out = nullptr;
  check(napi_get_null(env, &out), "Failed to create null");
  return out;
}

napi_value js_undefined(napi_env env) {
  napi_value out = nullptr;
  check(napi_get_undefined(env, &out), "Failed to create undefined");
  return out;
}

napi_value js_array(napi_env env, std::size_t length) {
  napi_value out = nullptr;
  check(napi_create_array_with_length(env, length, &out), "Failed to create an array");
  return out;
}

napi_value js_array_of(napi_env env, const std::vector<napi_value>& elements) {
  napi_value array = js_array(env, elements.size());
  IndexNames indices(env);
  std::vector<napi_property_descriptor> members;
  members.reserve(elements.size());
  for (uint32_t i = 0; i < elements.size(); ++i) members.push_back(own_member(indices(i), elements[i]));
  define_members(env, array, members);
  return array;
}

void js_set_element(napi_env env, napi_value array, uint32_t index, napi_value value) {
  const napi_property_descriptor own = own_member(index_name(env, index), value);
  check(napi_define_properties(env, array, 1, &own), "Failed to set an array element");
}

namespace {




// From this many elements or members on, a value crosses as one JSON text: V8's parser builds it
// far faster than one Node-API call per member.
constexpr std::size_t kParsedFrom = 32;
// The JSON text writer recurses for each level, so deeper values cross member by member.
constexpr std::size_t kTextDepth = 64;

// Whether the value can cross as JSON text: JSON text has no NaN or infinity, and the writer
// recurses.
bool text_can_carry(const Json& value) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) return false;
    if (!v->is_array() && !v->is_object()) continue;
    if (depth >= kTextDepth) return false;
    for (const auto& e : *v) pending.emplace_back(&e, depth + 1);
  }
  return true;
}

}  // namespace

napi_value ToJs<Json>::convert(napi_env env, const Json& root) {
  // Objects and arrays wait for their members on a stack of their own, as on the way in, and are
  // made once all their members are: a shape takes them at once.
  struct Open {
    const Json* json;
    Json::const_iterator next;
    std::size_t base;  // where its members' values start in `values`
  };
  std::vector<Open> open;
  std::vector<napi_value> values;
  std::vector<std::string_view> names;
  std::vector<napi_property_descriptor> elements;
  // Room for a notification's usual params at once, not grown an element at a time.
  open.reserve(8);
  values.reserve(32);
  names.reserve(16);
  IndexNames indices(env);
  // Gives the value of `v` to `values`, or opens it for its members.
  const auto begin = [&](const Json& v) {
    if ((v.is_array() || v.is_object()) && v.size() >= kParsedFrom && text_can_carry(v)) {
      values.push_back(ToJs<JsonText>::convert(env, JsonText{json_text(v)}));
      return;
    }
    switch (v.type()) {
      case Json::value_t::boolean: values.push_back(js_bool(env, v.get<bool>())); return;
      case Json::value_t::number_integer: values.push_back(js_number(env, static_cast<double>(v.get<int64_t>()))); return;
      case Json::value_t::number_unsigned: values.push_back(js_number(env, static_cast<double>(v.get<uint64_t>()))); return;
      case Json::value_t::number_float: values.push_back(js_number(env, v.get<double>())); return;
      case Json::value_t::string: values.push_back(js_string(env, v.get_ref<const std::string&>())); return;
      case Json::value_t::array:
      case Json::value_t::object: open.push_back({&v, v.cbegin(), values.size()}); return;
      case Json::value_t::null:
      case Json::value_t::discarded:
      case Json::value_t::binary: break;
    }
    values.push_back(js_null(env));
  };
  // Makes the object or array whose members' values stand from `base` on, in their place.
  const auto close = [&](const Json& v, std::size_t base) {
    const napi_value* made = values.data() + base;
    napi_value out = nullptr;
    if (v.is_array()) {
      out = js_array(env, v.size());
      elements.clear();
      for (uint32_t i = 0; i < v.size(); ++i) elements.push_back(own_member(indices(i), made[i]));
      define_members(env, out, elements);
    } else {
      names.clear();
      for (const auto& member : v.get_ref<const Json::object_t&>()) names.push_back(member.first);
      out = js_object_of(env, names, made);
    }
    values.resize(base);
    values.push_back(out);
  };
  begin(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.json->cend()) {
      const Open done = top;
      open.pop_back();
      close(*done.json, done.base);
      continue;
    }
    const Json& member = *top.next;
    ++top.next;
    begin(member);  // may open it, past `top`
  }
  return values.back();
}

napi_value ToJs<JsonText>::convert(napi_env env, const JsonText& v) {
  napi_value text = js_string(env, v.text);
  napi_value out = nullptr;
  check(napi_call_function(env, original(env, &Originals::json), original(env, &Originals::parse), 1, &text, &out),
        "Failed to parse a result");
  return out;
}

namespace {

// Only names a literal holds as they are, and few enough for one literal to be worth its making.
bool plain_member_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && name != "__proto__" &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
         });
}

// The maker of objects with these members, as a JS function taking one value for each name.
napi_value shape_maker(napi_env env, std::span<const std::string_view> names) {
  // "(function (a0, a1) { return {"x": a0, "y": a1}; })": the engine compiles a text it has seen
  // before from its cache, so a shape made for every result costs a look-up, not a compilation.
  std::string params;
  std::string members;
  std::size_t i = 0;
  for (std::string_view name : names) {
    if (!plain_member_name(name)) throw Error("A shape member name must be plain");
    const std::string param = "a" + std::to_string(i++);
    if (!params.empty()) {
      params += ",";
      members += ",";
    }
    params += param;
    members += "\"";
    members += name;
    members += "\":";
    members += param;
  }
  napi_value source = js_string(env, "(function(" + params + "){return {" + members + "};})");
  napi_value maker = nullptr;
  check(napi_run_script(env, source, &maker), "Failed to make a shape");
  return maker;
}

// Shapes kept for one environment, and members in one: enough for the records of a protocol, while
// a peer sending ever new member names makes no more than this many functions.
constexpr std::size_t kKeptShapes = 256;
constexpr std::size_t kShapedUpTo = 16;

// Null when no kept shape serves these names.
napi_value kept_shape(napi_env env, std::span<const std::string_view> names, const napi_value* values) {
  if (names.empty() || names.size() > kShapedUpTo) return nullptr;
  thread_local std::string key;  // one buffer, not an allocation for each object
  key.clear();
  for (std::string_view name : names) {
    if (!plain_member_name(name)) return nullptr;
    key += name;
    key += ',';
  }
  auto kept = kept_originals().find(env);
  if (kept == kept_originals().end()) return nullptr;
  auto& shapes = kept->second.shapes;
  napi_value maker = nullptr;
  if (auto at = shapes.find(std::string_view(key)); at != shapes.end()) {
    check(napi_get_reference_value(env, at->second, &maker), "Failed to read a shape");
  } else {
    if (shapes.size() >= kKeptShapes) return nullptr;
    maker = shape_maker(env, names);
    napi_ref ref = nullptr;
    check(napi_create_reference(env, maker, 1, &ref), "Failed to keep a shape");
    shapes.emplace(key, ref);
  }
  napi_value receiver = nullptr;
  check(napi_get_undefined(env, &receiver), "Failed to get undefined");
  napi_value out = nullptr;
  check(napi_call_function(env, receiver, maker, names.size(), values, &out), "Failed to create an object");
  return out;
}

}  // namespace

napi_value js_object_of(napi_env env, std::span<const std::string_view> names, const napi_value* values) {
  if (napi_value shaped = kept_shape(env, names, values)) return shaped;
  napi_value object = nullptr;
  check(napi_create_object(env, &object), "Failed to create an object");
  std::vector<napi_property_descriptor> members;
  members.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) members.push_back(own_member(js_string(env, names[i]), values[i]));
  define_members(env, object, members);
  return object;
}

Shape::Shape(napi_env env, std::initializer_list<const char*> names) : env_(env), count_(names.size()) {
  const std::vector<std::string_view> plain(names.begin(), names.end());
  make_ = shape_maker(env, plain);
  check(napi_get_undefined(env, &receiver_), "Failed to get undefined");
}

napi_value Shape::make(const napi_value* values) {
  napi_value object = nullptr;
  check(napi_call_function(env_, receiver_, make_, count_, values, &object), "Failed to create an object");
  return object;
}

napi_value SharedTexts::operator()(std::string_view text) {
  auto [at, fresh] = made_.try_emplace(text);
  if (fresh) at->second = js_string(env_, text);
  return at->second;
}

napi_value SharedTexts::list(const std::vector<std::string>& texts) {
  std::vector<napi_value> elements;
  elements.reserve(texts.size());
  for (const auto& text : texts) elements.push_back((*this)(text));
  return js_array_of(env_, elements);
}

Object::Object(napi_env env) : env_(env) { check(napi_create_object(env, &object_), "Failed to create an object"); }

void Object::put(const char* name, napi_value value) {
  const napi_property_descriptor own{name, nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
  check(napi_define_properties(env_, object_, 1, &own), "Failed to set a property");
}

void keep_originals(napi_env env) {
  // Loaded again into the same environment: the first load's are the originals, and its clean-up
  // hook is the one (node refuses the same hook twice).
  if (kept_originals().contains(env)) return;
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value parse = nullptr;
  napi_value text = nullptr;
  napi_value concat = nullptr;
  napi_value kit = nullptr;
  Originals kept;
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "JSON", &json) != napi_ok ||
      napi_get_named_property(env, json, "parse", &parse) != napi_ok ||
      napi_create_string_latin1(env, "", 0, &text) != napi_ok ||
      napi_get_named_property(env, text, "concat", &concat) != napi_ok ||
      napi_create_string_utf8(env, kKit.data(), kKit.size(), &text) != napi_ok || napi_run_script(env, text, &kit) != napi_ok ||
      napi_create_reference(env, json, 1, &kept.json) != napi_ok ||
      napi_create_reference(env, parse, 1, &kept.parse) != napi_ok ||
      napi_create_reference(env, concat, 1, &kept.concat) != napi_ok ||
      napi_create_reference(env, kit, 1, &kept.kit) != napi_ok ||
      napi_add_env_cleanup_hook(env, forget_originals, env) != napi_ok) {
    return;  // results that need them fail instead
  }
  kept_originals()[env] = kept;
}

}  // namespace tovran::node
