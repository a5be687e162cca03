#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-lsp/environment.hpp"

namespace tovran::lsp {

// One known language server.
struct ServerDefinition {
  std::vector<std::string_view> languages;  // LSP language ids, matched exactly
  std::string_view name;                    // key of overrides, running servers and statuses
  std::string_view program;                 // found with `locate`
  std::vector<std::string_view> args;
  std::string_view install;                 // how the user installs it
  std::chrono::milliseconds startup;        // limit for the answer to "initialize"
};

// The user's replacement of how one server is started: the program is used as given.
struct Program {
  std::string program;
  std::vector<std::string> args;
};

std::span<const ServerDefinition> server_table();
const ServerDefinition* definition_for(std::string_view language);
const ServerDefinition* definition_named(std::string_view name);

// Where the program lies: a text with "/" is checked as given; a bare name is searched in the
// absolute PATH entries, then HOME's tool folders, then the usual prefixes.
std::optional<std::string> locate(const std::string& program, const Environment& environment);

// Extra variables for a server's child (only the Kotlin server gets any).
Pairs environment_for(const ServerDefinition& definition, const Environment& environment);

std::optional<std::string> android_sdk(const Environment& environment);

// The per-workspace storage folder of the Kotlin server, created on the way.
std::optional<std::string> storage_for(const ServerDefinition& definition, const std::string& root,
                                       const Environment& environment);

// 64-bit FNV-1a.
uint64_t fnv1a(std::string_view bytes);

}  // namespace tovran::lsp
