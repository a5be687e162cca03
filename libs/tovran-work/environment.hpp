#pragma once

// The environment a child process starts with. Node sets variables on its JS thread with
// setenv, which may move `environ` while another thread walks it; so the process environment is
// read only on the thread that calls into the module, and every child gets a snapshot taken
// there, the way node's own child_process builds a child's environment from `process.env`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovran {

class Environment;
using EnvironmentRef = std::shared_ptr<const Environment>;

class Environment {
 public:
  explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}

  // A snapshot of the process environment. Only for the JS thread of a call (or a program with
  // no JS host): repeated captures share one snapshot while `environ` is unchanged.
  static EnvironmentRef capture();

  // The environment children of this thread start with: the scope's snapshot; without one, in a
  // JS host the latest snapshot taken at a call, and only in a program with no host the process
  // environment itself.
  static EnvironmentRef current();

  // Marks the process as a JS host: from then on no thread without a scope reads `environ`.
  static void mark_hosted();

  // Makes `snapshot` the environment of this thread's children while the scope lives.
  class Scope {
   public:
    explicit Scope(EnvironmentRef snapshot);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    EnvironmentRef previous_;
  };

  // "NAME=value" entries in the order of the source.
  const std::vector<std::string>& entries() const { return entries_; }
  std::optional<std::string> get(std::string_view name) const;

 private:
  std::vector<std::string> entries_;
};

// A variable of the current environment (see `Environment::current`), for values that decide
// what a child gets.
std::optional<std::string> env_value(std::string_view name);

}  // namespace tovran
