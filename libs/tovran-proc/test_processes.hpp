#pragma once

// What of the processes a test started still runs, read from /proc. The test gives the child a
// mark in its environment, which everything it starts inherits; a process that has ended but is
// not yet reaped (a zombie) does not run.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

namespace tovran::proc::testing {

inline constexpr const char* kMark = "TOVRAN_TEST_MARK";

inline bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold anything; the state follows it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// The running processes whose environment holds the mark.
inline std::vector<pid_t> running_marked(const std::string& mark) {
  const std::string entry = std::string(kMark) + "=" + mark;
  std::vector<pid_t> out;
  for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(dir.path() / "environ", std::ios::binary);
    const std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    bool marked = false;
    while (!marked && at < environ.size()) {
      const std::size_t end = environ.find('\0', at);
      marked = environ.compare(at, end == std::string::npos ? std::string::npos : end - at, entry) == 0;
      at = end == std::string::npos ? environ.size() : end + 1;
    }
    const pid_t pid = std::stoi(name);
    if (marked && running(pid)) out.push_back(pid);
  }
  return out;
}

// The marked processes still running besides `spared`, once those that are ending have had a
// moment to finish (a process lets go of its pipes a moment before it is a zombie).
inline std::vector<pid_t> left_running(const std::string& mark, pid_t spared = 0) {
  std::vector<pid_t> left;
  for (int i = 0; i < 500; ++i) {
    left = running_marked(mark);
    std::erase(left, spared);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return left;
}

}  // namespace tovran::proc::testing
