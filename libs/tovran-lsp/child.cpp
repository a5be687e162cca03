#include "tovran-lsp/child.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "tovran-proc/spawn.hpp"

namespace tovran::lsp {

namespace {

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

std::expected<Spawned, int> spawn_server(const std::string& path, const std::string& program_name,
                                         const std::vector<std::string>& args, const std::string& cwd,
                                         const std::vector<std::string>& environment) {
  if (path.empty()) return std::unexpected(ENOENT);
  if (has_nul(path) || has_nul(program_name) || has_nul(cwd)) return std::unexpected(EINVAL);
  for (const auto& a : args) {
    if (has_nul(a)) return std::unexpected(EINVAL);
  }
  std::vector<std::string> entries;
  for (const auto& e : environment) {
    if (!has_nul(e)) entries.push_back(e);
  }
  auto child = proc::start_resolved(path, program_name, args, cwd, entries, true);
  if (!child) return std::unexpected(child.error());
  return Spawned{child->pid, std::move(child->stdin_pipe), std::move(child->stdout_pipe), std::move(child->stderr_pipe)};
}

ChildProcess::State ChildProcess::peek() {
  if (reaped_) return State::exited;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return State::unknown;
  return info.si_pid == 0 ? State::running : State::exited;
}

void ChildProcess::kill_and_reap() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  reap();
}

void ChildProcess::reap() {
  if (reaped_) return;
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace tovran::lsp
