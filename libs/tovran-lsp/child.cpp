#include "tovran-lsp/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tovran-proc/spawn.hpp"

namespace tovran::lsp {

namespace {

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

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
  auto in = proc::make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = proc::make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = proc::make_pipe();
  if (!err) return std::unexpected(err.error());

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
  posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());

  // The caller's blocked signals and an ignored SIGPIPE (node ignores it) must not leak into
  // the server.
  sigset_t empty, pipe_only;
  sigemptyset(&empty);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &pipe_only);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) {
    if (!has_nul(e)) envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  return Spawned{pid, std::move(in->write), std::move(out->read), std::move(err->read)};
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
