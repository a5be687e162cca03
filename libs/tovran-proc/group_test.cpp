#include "tovran-proc/group.hpp"
#include "tovran-proc/spawn.hpp"
#include "tovran-proc/test_processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

namespace tovran::proc {
namespace {

using namespace std::chrono_literals;

// What the exit stops is kept by the process that first started a stoppable run: the exit runs in
// a fresh copy of this program, a child of this one.
std::string exit_mark(pid_t test) { return "exit-" + std::to_string(test); }

// The host may exit while a blocking thread is still starting a tool: the exit waits for that
// start and stops its child with the rest, and a start after the exit began is refused.
TEST(InFlight, TheExitWaitsForAStartUnderWayAndStopsItsChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path started = std::filesystem::temp_directory_path() / exit_mark(::getpid());
  std::filesystem::remove(started);
  EXPECT_EXIT(
      {
        const std::string mark = exit_mark(::getppid());
        std::latch under_way(1);
        std::thread([&] {
          group::InFlight start(true);
          under_way.count_down();
          while (group::InFlight(true).open()) std::this_thread::sleep_for(1ms);
          auto child = spawn({"sleep", {"30"}, std::nullopt, {{testing::kMark, mark}}});
          if (child) std::ofstream(std::filesystem::temp_directory_path() / mark) << child->pid;
          start.admit(child ? child->pid : -1);
          std::this_thread::sleep_for(1h);
        }).detach();
        under_way.wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  pid_t child = 0;
  std::ifstream(started) >> child;
  EXPECT_GT(child, 0) << "the exit did not wait for the start";
  EXPECT_EQ(testing::left_running(exit_mark(::getpid())), std::vector<pid_t>{});
  std::filesystem::remove(started);
}

}  // namespace
}  // namespace tovran::proc
