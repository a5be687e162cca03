#pragma once

#include <optional>
#include <string>
#include <string_view>

// Line readers for the few manifest facts providers need ("Cargo.toml", "pyproject.toml",
// "go.mod", "pubspec.yaml"). They are not TOML or YAML parsers; they accept exactly the simple
// shapes those files take near their top.
namespace tovran::toolchain::manifest {

// A value with any "#" comment cut and one pair of matching quotes removed; nothing when empty.
std::optional<std::string> unquote(std::string_view value);

// The first `key = value` (or `key: value`) line inside `[table]`.
std::optional<std::string> toml_string(std::string_view text, std::string_view table, std::string_view key);
bool toml_has_table(std::string_view text, std::string_view table);

// The first word after `prefix` on a line that starts with `prefix` and a blank ("module x").
std::optional<std::string> leading_word(std::string_view text, std::string_view prefix);

// The value of an unindented `key: value` line.
std::optional<std::string> yaml_top_level(std::string_view text, std::string_view key);
bool yaml_has_top_level_key(std::string_view text, std::string_view key);

}  // namespace tovran::toolchain::manifest
