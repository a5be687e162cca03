#pragma once

#include <expected>
#include <string>

#include "tovran-toolchain/types.hpp"

namespace tovran::toolchain {

// JSON forms with snake_case member names; absent optional fields are written as null so that
// `camel` can drop them on the way to JS. Paths are written as their names (tovran-work/names.hpp
// `name_text`), so a path that is not UTF-8 reaches JS in the form it is handed back in.
std::expected<Json, std::string> to_json(const Project& v);
std::expected<Json, std::string> to_json(const ProjectMatch& v);
std::expected<Json, std::string> to_json(const BuildVariant& v);
std::expected<Json, std::string> to_json(const Task& v);
std::expected<Json, std::string> to_json(const RunTarget& v);
std::expected<Json, std::string> to_json(const ToolchainInstallation& v);
std::expected<Json, std::string> to_json(const Problem& v);
Json to_json(ToolchainSource v);

// Lists become arrays in list order; one unwritable element fails the whole list.
template <class T>
std::expected<Json, std::string> to_json(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& v : list) {
    auto j = to_json(v);
    if (!j) return std::unexpected(std::move(j.error()));
    out.push_back(std::move(*j));
  }
  return out;
}

// Readers of the forms JS sends back (after `snake`). Members are matched by exact name and
// unknown ones are ignored; a positional array of the members in declaration order is accepted
// too. The error names the missing member or the expected type. A path member is read back to
// its bytes from its name, each lone surrogate kept as its three bytes as the frame reads names;
// one that stands for no bytes is an error.
std::expected<Project, std::string> project_from_json(const Json& j);
std::expected<ProjectMatch, std::string> project_match_from_json(const Json& j);
// A JSON array of matches; the first unreadable one fails the whole list.
std::expected<std::vector<ProjectMatch>, std::string> project_matches_from_json(const Json& j);
std::expected<BuildVariant, std::string> build_variant_from_json(const Json& j);

// A copy made from a stack of its own: a host's metadata may nest thousands of levels, and the
// value model's copy recurses once per level on the caller's thread, which may be a JS thread or
// a pool's worker with a small stack.
Json copied(const Json& value);

}  // namespace tovran::toolchain
