#include "tovran-proc/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace tovran::proc {

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool wait_ready(int fd, short events, int stop_fd) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

std::string os_error_text(int error) {
  // strerror may share one buffer between threads; the reentrant form keeps starts on
  // different threads from garbling each other's text.
  char buffer[256];
  const char* description = ::strerror_r(error, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error) + ")";
}

namespace {

// The base environment less the unset names, with the pairs set over it in order.
std::vector<std::string> child_environment(const Environment& base,
                                           const std::vector<std::pair<std::string, std::string>>& pairs,
                                           const std::vector<std::string>& unset) {
  std::vector<std::string> entries;
  for (const std::string& entry : base.entries()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (std::find(unset.begin(), unset.end(), name) == unset.end()) entries.push_back(entry);
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitized test builds run inside a node with the sanitizer runtime preloaded; the programs
  // started from here are not instrumented, and some (ps) hang under it.
  std::erase_if(entries, [](const std::string& entry) { return entry.starts_with("LD_PRELOAD="); });
#endif
  for (const auto& [name, value] : pairs) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}

std::string_view path_of(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
  }
  return "/bin:/usr/bin";
}

// Finds the program the way exec would, so a missing or unusable program is a start failure
// rather than a child that exits with 127.
std::expected<std::string, int> resolve(const std::string& program, std::string_view search_path) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  int error = ENOENT;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string dir(search_path.substr(start, end - start));
    start = end + 1;
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
    error = EACCES;
  }
  return std::unexpected(error);
}

// posix_spawn's own attribute and action objects, destroyed on every path.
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

bool has_nul(std::string_view value) { return value.find('\0') != std::string_view::npos; }

// What of the request holds a NUL character, if anything.
std::optional<std::string> nul_in(const SpawnRequest& request) {
  if (has_nul(request.program)) return "the program";
  for (const auto& a : request.args)
    if (has_nul(a)) return "an argument";
  if (request.cwd && has_nul(*request.cwd)) return "the working folder";
  for (const auto& [name, value] : request.env) {
    if (has_nul(name)) return "an environment variable name";
    if (has_nul(value)) return "the value of environment variable " + name;
  }
  return std::nullopt;
}

constexpr const char* kProgramFailed = "The program could not be started";

// The start failed with one errno whether the folder or the program was at fault: the folder is,
// when it cannot be entered now.
std::string failed_part(const std::optional<std::string>& cwd) {
  struct stat st {};
  const bool enterable = !cwd || (::stat(cwd->c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                                  ::faccessat(AT_FDCWD, cwd->c_str(), X_OK, AT_EACCESS) == 0);
  return enterable ? kProgramFailed : "The working folder could not be entered";
}

}  // namespace

std::string SpawnError::text() const {
  if (!refusal.empty()) return refusal;
  return (failed.empty() ? "" : failed + ": ") + os_error_text(code);
}

std::expected<Spawned, int> start_resolved(const std::string& path, const std::string& name,
                                           const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                                           const std::vector<std::string>& environment, bool piped_stdin,
                                           bool own_group) {
  Fd null_input;
  std::optional<Pipe> input;
  if (piped_stdin) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    input = std::move(*p);
  } else {
    null_input = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) return std::unexpected(errno);
  }
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, input ? input->read.get() : null_input.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, cwd->c_str());

  // The caller may run on a thread with signals blocked, and hosts commonly ignore SIGPIPE;
  // neither should leak into the child.
  sigset_t empty, pipe_only;
  sigemptyset(&empty);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &pipe_only);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // glibc starts the child with a vfork-style clone, so a failing chdir or exec comes back as
  // this return value instead of as a child that exits with 127.
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);

  Spawned child;
  child.pid = pid;
  if (input) child.stdin_pipe = std::move(input->write);
  child.stdout_pipe = std::move(out->read);
  child.stderr_pipe = std::move(err->read);
  return child;
}

std::expected<Spawned, SpawnError> spawn(const SpawnRequest& request) {
  if (auto where = nul_in(request))
    return std::unexpected(SpawnError{EINVAL, "Nothing was started: " + *where + " contains a NUL character.", {}});
  const EnvironmentRef base = request.environment ? request.environment : Environment::current();
  const std::vector<std::string> environment = child_environment(*base, request.env, request.unset);
  auto path = resolve(request.program, path_of(environment));
  if (!path) return std::unexpected(SpawnError{path.error(), {}, kProgramFailed});
  auto child = start_resolved(*path, request.program, request.args, request.cwd, environment, request.piped_stdin, true);
  if (!child) return std::unexpected(SpawnError{child.error(), {}, failed_part(request.cwd)});
  return std::move(*child);
}

}  // namespace tovran::proc
