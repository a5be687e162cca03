#pragma once

// Conversions between JS values and the plain C++ values that area libraries take and give.

#include <node_api.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovran-work/error.hpp"

namespace tovran::node {

using Json = nlohmann::json;
// Keeps an object's members in the order the host wrote them, for readers whose first error must
// be the first wrong member as the host sees it; `Json` orders them by name.
using OrderedJson = nlohmann::ordered_json;
using TextMap = std::vector<std::pair<std::string, std::string>>;

// How deeply values from JS may nest. Conversion and re-casing recurse, and a value nested tens of
// thousands deep would run the thread out of stack; node's own JSON.stringify gives up too.
inline constexpr std::size_t kMaxDepth = 4096;

// A fault found inside an argument's value, refused with InvalidArg; the frame names the argument
// that held it in place of `subject`.
class ArgumentFault : public Error {
 public:
  ArgumentFault(const std::string& subject, std::string fault)
      : Error(subject + " " + fault, Status::invalid_arg), fault_(std::move(fault)) {}
  ArgumentFault of(const std::string& subject) const { return {subject, fault_}; }

 private:
  std::string fault_;
};

// A value nested deeper than kMaxDepth.
class TooDeep : public ArgumentFault {
 public:
  explicit TooDeep(const std::string& subject = "A value")
      : ArgumentFault(subject, "is nested more than " + std::to_string(kMaxDepth) + " levels deep.") {}
};

// Fails with a Node-API status as the frame's error value.
void check(napi_status status, const char* what);

// The JS type of a value, for messages ("a string", "undefined", ...).
std::string describe(napi_env env, napi_value value);
[[noreturn]] void expected(napi_env env, napi_value value, Status status, const char* kind);

// ---------------------------------------------------------------------------------------------
// JS to C++: `Convert<T>::from_js` throws the status its kind calls for.

template <class T>
struct Convert;

template <>
struct Convert<std::string> {
  static std::string from_js(napi_env env, napi_value value);
};
// A file name or path as JS writes it, read back to the bytes it stands for (tovran-work/names.hpp):
// a text that stands for no bytes is refused with InvalidArg. File contents the module showed in
// that form come back through it too.
struct Name {
  std::string bytes;
};
template <>
struct Convert<Name> {
  static Name from_js(napi_env env, napi_value value);
};
// A program's arguments, each read as a Name is: a program receives the bytes a file's shown name
// stands for, never the name's U+FFFD twin, and a text that stands for no bytes is refused.
struct Arguments : std::vector<std::string> {};
template <>
struct Convert<Arguments> {
  static Arguments from_js(napi_env env, napi_value value);
};
template <>
struct Convert<bool> {
  static bool from_js(napi_env env, napi_value value);
};
template <>
struct Convert<uint32_t> {
  static uint32_t from_js(napi_env env, napi_value value);
};
template <>
struct Convert<int32_t> {
  static int32_t from_js(napi_env env, napi_value value);
};
template <>
struct Convert<double> {
  static double from_js(napi_env env, napi_value value);
};
template <>
struct Convert<Json> {
  static Json from_js(napi_env env, napi_value value, std::size_t depth = 0);
};
// A JSON value whose strings may hold names (a project list): each lone surrogate in them is kept
// as its three bytes (text::surrogates_kept), where other JSON values read U+FFFD, so a name field
// reads back to its bytes with text::name_bytes and a text that stands for no bytes is told apart.
struct NamedJson {
  Json value;
};
template <>
struct Convert<NamedJson> {
  static NamedJson from_js(napi_env env, napi_value value);
};
template <>
struct Convert<OrderedJson> {
  static OrderedJson from_js(napi_env env, napi_value value, std::size_t depth = 0);
};
template <>
struct Convert<TextMap> {
  static TextMap from_js(napi_env env, napi_value value);
};
template <>
struct Convert<napi_value> {
  static napi_value from_js(napi_env, napi_value value) { return value; }
};

bool is_nullish(napi_env env, napi_value value);

template <class T>
struct Convert<std::optional<T>> {
  static std::optional<T> from_js(napi_env env, napi_value value) {
    if (is_nullish(env, value)) return std::nullopt;
    return Convert<T>::from_js(env, value);
  }
};

uint32_t array_length(napi_env env, napi_value value);  // throws ArrayExpected
napi_value array_element(napi_env env, napi_value array, uint32_t index);

template <class T>
struct Convert<std::vector<T>> {
  static std::vector<T> from_js(napi_env env, napi_value value) {
    const uint32_t n = array_length(env, value);
    std::vector<T> out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) out.push_back(Convert<T>::from_js(env, array_element(env, value, i)));
    return out;
  }
};

// Reads the named members of an option object into a record.
class Fields {
 public:
  Fields(napi_env env, napi_value object, const char* record);

  template <class T>
  T required(const char* name) const {
    napi_value v = member(name);
    if (is_undefined(v)) throw Error(std::string("Missing field `") + name + "`", Status::invalid_arg);
    return convert<T>(name, v);
  }
  template <class T>
  std::optional<T> optional(const char* name) const {
    napi_value v = member(name);
    if (is_nullish(env_, v)) return std::nullopt;
    return convert<T>(name, v);
  }

 private:
  napi_value member(const char* name) const;
  bool is_undefined(napi_value v) const;
  template <class T>
  T convert(const char* name, napi_value v) const {
    try {
      return Convert<T>::from_js(env_, v);
    } catch (const Error& e) {
      throw Error(e.status(), std::string(e.what()) + " on " + record_ + "." + name);
    }
  }

  napi_env env_;
  napi_value object_;
  std::string record_;
};

// ---------------------------------------------------------------------------------------------
// C++ to JS: `ToJs<T>::convert`, reached through `to_js`.

template <class T, class = void>
struct ToJs;

template <class T>
napi_value to_js(napi_env env, const T& value) {
  return ToJs<std::decay_t<T>>::convert(env, value);
}
napi_value to_js(napi_env env, const char* value);

// A text holding a name's shown bytes (tovran-work/names.hpp) hands them to JS as their surrogates;
// any other invalid UTF-8 becomes U+FFFD.
napi_value js_string(napi_env env, std::string_view text);
// The name or path whose bytes these are, in the form every name takes in JS.
napi_value js_name(napi_env env, std::string_view bytes);
std::vector<std::string> bytes_of(std::vector<Name>&& names);
std::optional<std::string> bytes_of(const std::optional<Name>& name);
// Makes a JS string of a text that may be long without placing it in fresh memory: V8 puts every
// string over 128 KiB into newly mapped pages, whose faults cost far more than the copy. The
// caller's buffer goes back through `give_back` (which may be null) once it is copied.
using GiveBack = void (*)(std::string&&);
napi_value js_owned_text(napi_env env, std::string&& text, GiveBack give_back);

napi_value js_number(napi_env env, double value);
napi_value js_bool(napi_env env, bool value);
napi_value js_null(napi_env env);
napi_value js_undefined(napi_env env);
napi_value js_array(napi_env env, std::size_t length);
// An array of these elements.
napi_value js_array_of(napi_env env, const std::vector<napi_value>& elements);
// Defines one element of an array made by js_array; js_array_of defines many for less.
void js_set_element(napi_env env, napi_value array, uint32_t index, napi_value value);

// Members and elements of results are defined as own data members, as JSON.parse makes them:
// setting them would reach setters and frozen members the host put on the prototypes.
napi_property_descriptor own_member(napi_value name, napi_value value);
void define_members(napi_env env, napi_value object, const std::vector<napi_property_descriptor>& members);
// The names of array indices ("0", "1", ...), each made once for one result.
class IndexNames {
 public:
  explicit IndexNames(napi_env env) : env_(env) {}
  napi_value operator()(uint32_t index);

 private:
  napi_env env_;
  std::vector<napi_value> made_;
};

// Takes the engine's JSON.parse and String.prototype.concat as the module loads into an
// environment, before the host can wrap or replace them; results made with them use these.
void keep_originals(napi_env env);
// For JS the module runs itself, the engine's methods taken at load: `slice(text, from, to)`,
// `indexOf(text, search, from)` and `arrayFrom(arrayLike, map)`, which defines its elements.
napi_value kept_kit(napi_env env);

template <>
struct ToJs<std::string> {
  static napi_value convert(napi_env env, const std::string& v) { return js_string(env, v); }
};
template <>
struct ToJs<std::string_view> {
  static napi_value convert(napi_env env, std::string_view v) { return js_string(env, v); }
};
template <>
struct ToJs<Name> {
  static napi_value convert(napi_env env, const Name& v) { return js_name(env, v.bytes); }
};
template <>
struct ToJs<bool> {
  static napi_value convert(napi_env env, bool v) { return js_bool(env, v); }
};
template <class T>
struct ToJs<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
  static napi_value convert(napi_env env, T v) { return js_number(env, static_cast<double>(v)); }
};
template <>
struct ToJs<std::monostate> {
  static napi_value convert(napi_env env, std::monostate) { return js_undefined(env); }
};
template <>
struct ToJs<napi_value> {
  static napi_value convert(napi_env, napi_value v) { return v; }
};
template <>
struct ToJs<Json> {
  static napi_value convert(napi_env env, const Json& v);
};
// A value already written as compact JSON text on a worker: the JS thread only parses it, which
// builds large values far faster than setting their members one Node-API call at a time.
struct JsonText {
  std::string text;
};
template <>
struct ToJs<JsonText> {
  static napi_value convert(napi_env env, const JsonText& v);
};
template <class T>
struct ToJs<std::optional<T>> {
  static napi_value convert(napi_env env, const std::optional<T>& v) {
    return v ? to_js(env, *v) : js_null(env);
  }
};
template <class T>
struct ToJs<std::vector<T>> {
  static napi_value convert(napi_env env, const std::vector<T>& v) {
    std::vector<napi_value> elements;
    elements.reserve(v.size());
    for (const auto& element : v) elements.push_back(to_js(env, element));
    return js_array_of(env, elements);
  }
};

// An object of these members and values, in this order, each an own data member. A few members
// with plain names are made by a shape kept for the environment's life, so records of one kind
// that come one at a time (an event, a small JSON object) cost no key strings and take their
// layout at once; others are defined member by member.
napi_value js_object_of(napi_env env, std::span<const std::string_view> names, const napi_value* values);

// Builds the many objects of one record kind that a long result holds, faster than JSON.parse of
// the same text: a small JS function made once per shape returns an object literal of the members,
// in the order of the names. A literal takes its whole layout at once; defining the members through
// Node-API went property by property and cost the host's thread several times as much per object.
// Names are plain member names: letters, digits, "_" and "$", never "__proto__", which a literal
// reads as the prototype.
class Shape {
 public:
  Shape(napi_env env, std::initializer_list<const char*> names);
  // One value for each name.
  napi_value make(const napi_value* values);

 private:
  napi_env env_;
  std::size_t count_;
  napi_value make_;      // the function
  napi_value receiver_;  // undefined
};

// The JS strings of texts that recur across one result (names, hashes, dates), each made once.
// The texts must outlive it.
class SharedTexts {
 public:
  explicit SharedTexts(napi_env env) : env_(env) {}
  napi_value operator()(std::string_view text);
  // A fresh array of such strings.
  napi_value list(const std::vector<std::string>& texts);

 private:
  napi_env env_;
  std::unordered_map<std::string_view, napi_value> made_;
};

// Builds a plain JS object member by member, in the order the record declares them; an absent
// optional member is not defined at all.
class Object {
 public:
  explicit Object(napi_env env);

  template <class T>
  Object& set(const char* name, const T& value) {
    put(name, to_js(env_, value));
    return *this;
  }
  template <class T>
  Object& set(const char* name, const std::optional<T>& value) {
    if (value) put(name, to_js(env_, *value));
    return *this;
  }
  Object& set(const char* name, const char* value) {
    put(name, to_js(env_, value));
    return *this;
  }
  napi_value value() const { return object_; }

 private:
  void put(const char* name, napi_value value);
  napi_env env_;
  napi_value object_;
};

}  // namespace tovran::node
