#include "tovran-proc/exit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tovran::proc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

pid_t start_sleep(const char* seconds) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>(seconds), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, nullptr), 0);
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(ExitWatch, ParkingLeavesTheExitStatusForTheOwner) {
  const pid_t pid = start_sleep("0.1");
  EXPECT_TRUE(exit::park_until_gone(pid));
  const int status = reap(pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ExitWatch, ParkingOnAProcessThatIsNotOurChildFails) {
  EXPECT_FALSE(exit::park_until_gone(1));
}

TEST(ExitWatch, NotifyRunsTheActionOnceTheChildIsGone) {
  const pid_t pid = start_sleep("30");
  std::atomic<bool> ran = false;
  ASSERT_TRUE(exit::notify(pid, [&] { ran = true; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ran);
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 100 && !ran; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(WIFSIGNALED(reap(pid)));
}

TEST(ExitWatch, ParkReturnsWhenTheChildExitsAndAtOnceAfterwards) {
  const pid_t pid = start_sleep("0.2");
  ExitWatch watch = ExitWatch::start(pid);
  auto start = Clock::now();
  watch.park(30s);
  EXPECT_LT(Clock::now() - start, 10s);
  start = Clock::now();
  watch.park(30s);
  EXPECT_LT(Clock::now() - start, 1s);
  reap(pid);
}

TEST(ExitWatch, ParkTimesOutWhileTheChildRuns) {
  const pid_t pid = start_sleep("30");
  ExitWatch watch = ExitWatch::start(pid);
  const auto start = Clock::now();
  watch.park(100ms);
  EXPECT_GE(Clock::now() - start, 100ms);
  ::kill(pid, SIGKILL);
  reap(pid);
}

TEST(ExitWatch, WatchThreadIsNamedForTheChild) {
  // Long pids do not fit in a thread name; the name keeps its prefix.
  EXPECT_EQ(exit::thread_name(42), "tovran-exit-42");
  EXPECT_EQ(exit::thread_name(4194303), "tovran-exit-419");

  const pid_t pid = start_sleep("30");
  ExitWatch watch = ExitWatch::start(pid);
  const std::string full = "tovran-exit-" + std::to_string(pid);
  bool found = false;
  for (int i = 0; i < 50 && !found; ++i) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (name.starts_with("tovran-exit-") && full.starts_with(name)) found = true;
    }
    if (!found) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(found);
  ::kill(pid, SIGKILL);
  reap(pid);
}

}  // namespace
}  // namespace tovran::proc
