#pragma once

// A command runner for tests: records every run and answers from a script keyed by the command
// line, so each step's exact calls and its reading of each answer can be checked without Apple's
// tools.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovran-toolchain/context.hpp"

namespace tovran::provider::apple::testing {

struct Call {
  std::string program;
  std::vector<std::string> args;
  proc::ExecOptions options;

  // "program arg arg ..." for compact expectations.
  std::string line() const {
    std::string out = program;
    for (const auto& a : args) out += " " + a;
    return out;
  }
};

class Scripted {
 public:
  // Answers for a command line (program and arguments joined by spaces); the rest get `fallback`.
  Scripted& on(const std::string& line, proc::ExecResult answer) {
    answers_[line] = std::move(answer);
    return *this;
  }
  Scripted& otherwise(proc::ExecResult answer) {
    fallback_ = std::move(answer);
    return *this;
  }
  // Runs before answering, for fakes that act like the tool (write a file, set a cancel).
  Scripted& also(std::function<void(const Call&)> effect) {
    effect_ = std::move(effect);
    return *this;
  }

  toolchain::ToolchainContext context(toolchain::Platform platform = toolchain::Platform::macos) {
    toolchain::ToolchainContext c;
    c.platform = platform;
    c.runner = std::make_shared<const toolchain::Runner>(
        [self = state_, this](const std::string& p, const std::vector<std::string>& a, const proc::ExecOptions& o) {
          Call call{p, a, o};
          {
            std::lock_guard lock(self->lock);
            self->calls.push_back(call);
          }
          if (effect_) effect_(call);
          auto it = answers_.find(call.line());
          return it != answers_.end() ? it->second : fallback_;
        });
    return c;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(state_->lock);
    return state_->calls;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.line());
    return out;
  }

 private:
  struct State {
    mutable std::mutex lock;
    std::vector<Call> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::map<std::string, proc::ExecResult> answers_;
  proc::ExecResult fallback_;
  std::function<void(const Call&)> effect_;
};

inline proc::ExecResult exited(int code, std::string out = "", std::string err = "") {
  return {std::move(out), std::move(err), code, false};
}
inline proc::ExecResult killed_run(std::string err = "") { return {"", std::move(err), std::nullopt, true}; }

}  // namespace tovran::provider::apple::testing
