#include "tovran-proc/stream.hpp"
#include "tovran-proc/exec.hpp"
#include "tovran-proc/test_processes.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <map>
#include <thread>

namespace tovran::proc::stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = StartOutcome::Kind;


double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Everything one task produced, pulled until its exit arrived.
struct Seen {
  std::vector<Batch> batches;
  std::string out, err;
  std::optional<Exit> exit;
  bool chunk_after_exit = false;
};

Seen drain(Sessions& sessions, const std::string& id, std::chrono::seconds limit = 20s) {
  Seen seen;
  const auto until = Clock::now() + limit;
  while (!seen.exit && Clock::now() < until) {
    auto batch = sessions.next_batch(200ms);
    if (!batch) continue;
    for (const Chunk& c : batch->chunks) {
      if (c.id != id) continue;
      if (seen.exit) seen.chunk_after_exit = true;
      (c.stream == kStdout ? seen.out : seen.err) += c.text;
    }
    for (const Exit& e : batch->exits) {
      if (e.id != id) continue;
      seen.exit = e;
      // The id is given back before the exit is queued, so a pulled exit never finds it taken.
      EXPECT_FALSE(sessions.is_running(id)) << "exit of '" << id << "' pulled while the id is still running";
    }
    seen.batches.push_back(std::move(*batch));
  }
  return seen;
}

StartOutcome sh(Sessions& sessions, const std::string& id, const std::string& script) {
  return sessions.start(id, "sh", {"-c", script}, std::nullopt, {});
}

void wait_until_gone(Sessions& sessions, const std::string& id) {
  for (int i = 0; i < 1000 && sessions.is_running(id); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(sessions.is_running(id));
}

TEST(TakeText, KeepsOnlyAnIncompleteEndPending) {
  struct Case {
    std::string pending;
    std::string text;
    std::string left;
  };
  const Case cases[] = {
      {"abc", "abc", ""},
      {"a\xE2\x82", "a", "\xE2\x82"},                          // euro sign cut after two bytes
      {"\xF0\x9F\x98", "", "\xF0\x9F\x98"},                     // four-byte character cut
      {"a\xFF" "b", "a\xFF" "b", ""},                          // invalid byte, kept
      {"a\xE2\x82x", "a\xE2\x82x", ""},                         // broken sequence mid-text
      {"\xE0\x80", "\xE0\x80", ""},                              // invalid second byte, not pending
      {"\xED\xA0", "\xED\xA0", ""},                              // surrogate start, not pending
      {"\xC3\xA9", "\xC3\xA9", ""},
  };
  for (const Case& c : cases) {
    std::string pending = c.pending;
    EXPECT_EQ(take_text(pending), c.text) << c.pending;
    EXPECT_EQ(pending, c.left) << c.pending;
  }
  std::string pending = "\xE2\x82";
  EXPECT_EQ(take_text(pending), "");
  pending += "\xAC!";
  EXPECT_EQ(take_text(pending), "\xE2\x82\xAC!");
}

TEST(Push, MergesOnlyIntoTheLastChunkOfTheSameTaskAndStream) {
  Batch b;
  EXPECT_EQ(push(b, Chunk{"a", "x", kStdout}), 1u);
  push(b, Exit{"b", 0, false});
  push(b, Chunk{"a", "yz", kStdout});  // an exit in between does not stop the merge
  push(b, Chunk{"a", "e", kStderr});
  push(b, Chunk{"a", "w", kStdout});  // only the last chunk is considered
  push(b, Chunk{"b", "v", kStdout});
  EXPECT_EQ(push(b, Exit{"a", std::nullopt, true}), 0u);
  ASSERT_EQ(b.chunks.size(), 4u);
  EXPECT_EQ(b.chunks[0].text, "xyz");
  EXPECT_EQ(b.chunks[1].stream, kStderr);
  EXPECT_EQ(b.chunks[2].text, "w");
  EXPECT_EQ(b.chunks[3].id, "b");
  ASSERT_EQ(b.exits.size(), 2u);
  EXPECT_EQ(b.exits[1].id, "a");
  EXPECT_TRUE(b.exits[1].cancelled);

  Batch runs;
  push(runs, Chunk{"a", "old", kStdout, 1});
  push(runs, Chunk{"a", "new", kStdout, 2});  // the same id started again is another run
  ASSERT_EQ(runs.chunks.size(), 2u);
}

// An id started again while its last run's output and exit still wait in the channel: every
// event says which run it belongs to.
TEST(Sessions, EachStartIsARunItsChunksAndExitCarry) {
  Sessions s;
  const StartOutcome first = sh(s, "r", "echo one");
  ASSERT_EQ(first.kind, Kind::started);
  EXPECT_GT(first.run, 0u);
  wait_until_gone(s, "r");
  const StartOutcome second = sh(s, "r", "echo two");
  ASSERT_EQ(second.kind, Kind::started);
  EXPECT_GT(second.run, first.run);

  std::map<std::uint64_t, std::string> out;
  std::vector<std::uint64_t> exits;
  for (auto until = Clock::now() + 20s; exits.size() < 2 && Clock::now() < until;) {
    auto batch = s.next_batch(200ms);
    if (!batch) continue;
    for (const Chunk& c : batch->chunks) out[c.run] += c.text;
    for (const Exit& e : batch->exits) exits.push_back(e.run);
  }
  EXPECT_EQ(out, (std::map<std::uint64_t, std::string>{{first.run, "one\n"}, {second.run, "two\n"}}));
  std::sort(exits.begin(), exits.end());
  EXPECT_EQ(exits, (std::vector<std::uint64_t>{first.run, second.run}));
}

TEST(Sessions, StreamsChunksInOrderAndTheExitLast) {
  Sessions s;
  ASSERT_EQ(sh(s, "t", "printf out; sleep 0.1; printf err >&2; sleep 0.1; printf more; exit 3").kind, Kind::started);
  wait_until_gone(s, "t");
  auto batch = s.next_batch(1s);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->chunks.size(), 3u);
  EXPECT_EQ(batch->chunks[0].text, "out");
  EXPECT_EQ(batch->chunks[0].stream, kStdout);
  EXPECT_EQ(batch->chunks[1].text, "err");
  EXPECT_EQ(batch->chunks[1].stream, kStderr);
  EXPECT_EQ(batch->chunks[2].text, "more");
  ASSERT_EQ(batch->exits.size(), 1u);
  EXPECT_EQ(batch->exits[0].code, 3);
  EXPECT_FALSE(batch->exits[0].cancelled);
}

TEST(Sessions, ConsecutiveOutputOfOneStreamIsOneChunk) {
  Sessions s;
  ASSERT_EQ(sh(s, "t", "printf a; sleep 0.1; printf b").kind, Kind::started);
  wait_until_gone(s, "t");
  auto batch = s.next_batch(1s);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->chunks.size(), 1u);
  EXPECT_EQ(batch->chunks[0].text, "ab");
}

TEST(Sessions, CharacterSplitAcrossReadsArrivesWhole) {
  Sessions s;
  ASSERT_EQ(sh(s, "t", "printf '\\342\\202'; sleep 0.2; printf '\\254 \\377'").kind, Kind::started);
  const Seen seen = drain(s, "t");
  EXPECT_EQ(seen.out, "\xE2\x82\xAC \xFF");
}

TEST(Sessions, IncompleteCharacterAtTheVeryEndArrivesAsItsBytes) {
  Sessions s;
  ASSERT_EQ(sh(s, "t", "printf 'a\\342\\202'").kind, Kind::started);
  EXPECT_EQ(drain(s, "t").out, "a\xE2\x82");
}

TEST(Sessions, LargeOutputArrivesCompleteBeforeTheExit) {
  Sessions s;
  ASSERT_EQ(sh(s, "t", "head -c 5000000 /dev/zero | tr '\\0' x; echo done >&2").kind, Kind::started);
  const Seen seen = drain(s, "t", 60s);
  ASSERT_TRUE(seen.exit);
  EXPECT_EQ(seen.out.size(), 5000000u);
  EXPECT_EQ(seen.out.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(seen.err, "done\n");
  EXPECT_FALSE(seen.chunk_after_exit);
  for (const Batch& b : seen.batches) {
    std::size_t bytes = 0;
    for (const Chunk& c : b.chunks) bytes += c.text.size();
    EXPECT_LT(bytes, 1024u * 1024 + 65536);
  }
}

TEST(Sessions, RunsInTheFolderWithTheEnvironmentPairs) {
  Sessions s;
  const std::string dir = std::filesystem::temp_directory_path().string();
  ASSERT_EQ(s.start("t", "sh", {"-c", "printf \"%s %s\" \"$(pwd -P)\" \"$TOVRAN_X\""}, dir,
                    {{"TOVRAN_X", "1"}, {"TOVRAN_X", "2"}})
                .kind,
            Kind::started);
  EXPECT_EQ(drain(s, "t").out, std::filesystem::canonical(dir).string() + " 2");
}

TEST(Sessions, BusyWhileRunningAndFreeAgainAfterTheExit) {
  Sessions s;
  ASSERT_EQ(s.start("t", "sleep", {"30"}, std::nullopt, {}).kind, Kind::started);
  EXPECT_EQ(s.start("t", "sh", {"-c", "echo second"}, std::nullopt, {}).kind, Kind::busy);
  EXPECT_TRUE(s.is_running("t"));
  EXPECT_TRUE(s.cancel("t"));
  const Seen first = drain(s, "t");
  ASSERT_TRUE(first.exit);
  EXPECT_EQ(first.out, "");  // the refused start ran nothing
  EXPECT_EQ(sh(s, "t", "echo again").kind, Kind::started);
  EXPECT_EQ(drain(s, "t").out, "again\n");
}

TEST(Sessions, ConcurrentStartsOfOneIdStartOnce) {
  Sessions s;
  std::atomic<int> started = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (s.start("t", "sleep", {"30"}, std::nullopt, {}).kind == Kind::started) ++started;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started, 1);
  s.cancel("t");
  EXPECT_TRUE(drain(s, "t").exit);
}

TEST(Sessions, AStartUnderWayHoldsBackNoOtherCall) {
  // The table lock was held across the spawn and the start of the run's threads: every other
  // thread's task call waited for it.
  std::mutex mutex;
  std::condition_variable changed;
  bool spawning = false;
  bool go_on = false;
  bool went_on_by_itself = false;  // only when the calls below waited for the start
  Sessions s([&](const SpawnRequest& request) {
    if (request.args.back() == "slow") {
      std::unique_lock lock(mutex);
      spawning = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go_on; });
    }
    return spawn(request);
  });
  std::thread slow([&] { EXPECT_EQ(s.start("slow", "sh", {"-c", "exit 0", "slow"}, std::nullopt, {}).kind, Kind::started); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return spawning; });
  }
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, 20s, [&] { return go_on; })) return;
    went_on_by_itself = go_on = true;
    changed.notify_all();
  });

  // Busy, not yet running; other ids start and pull as usual; a cancel reaches the start.
  EXPECT_FALSE(s.is_running("slow"));
  EXPECT_TRUE(s.running_ids().empty());
  EXPECT_EQ(s.start("slow", "true", {}, std::nullopt, {}).kind, Kind::busy);
  EXPECT_EQ(sh(s, "quick", "echo hi").kind, Kind::started);
  EXPECT_EQ(drain(s, "quick").out, "hi\n");
  EXPECT_TRUE(s.cancel("slow"));
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(went_on_by_itself);
    go_on = true;
    changed.notify_all();
  }
  guard.join();
  slow.join();
  const Seen seen = drain(s, "slow");
  ASSERT_TRUE(seen.exit);
  EXPECT_TRUE(seen.exit->cancelled);
}

TEST(Sessions, AFailedStartGivesItsIdBack) {
  Sessions s;
  EXPECT_EQ(s.start("t", "/nonexistent/program", {}, std::nullopt, {}).kind, Kind::failed);
  EXPECT_FALSE(s.is_running("t"));
  EXPECT_EQ(sh(s, "t", "exit 3").kind, Kind::started);
  EXPECT_EQ(drain(s, "t").exit->code, 3);
}

TEST(Sessions, AStartThatFailsSaysWhetherTheFolderOrTheProgramWasAtFault) {
  const std::string file = std::filesystem::temp_directory_path() / ("tovran-not-a-folder-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::string program;
    std::optional<std::string> cwd;
    const char* error;
  } cases[] = {
      {"a program not on PATH", "tovran-no-such-program", std::nullopt,
       "The program could not be started: No such file or directory (os error 2)"},
      {"a program path that names nothing", "/nonexistent/program", "/",
       "The program could not be started: No such file or directory (os error 2)"},
      {"a missing folder", "sh", "/nonexistent/folder",
       "The working folder could not be entered: No such file or directory (os error 2)"},
      {"a program relative to a missing folder", "./gradlew", "/nonexistent/folder",
       "The working folder could not be entered: No such file or directory (os error 2)"},
      {"a file as the folder", "sh", file, "The working folder could not be entered: Not a directory (os error 20)"},
      // A path is not looked up, so only exec itself can notice that it is no program.
      {"a folder as the program", std::filesystem::temp_directory_path().string(), std::nullopt,
       "The program could not be started: Permission denied (os error 13)"},
  };
  Sessions s;
  for (const Case& c : cases) {
    const StartOutcome outcome = s.start("t", c.program, {}, c.cwd, {});
    EXPECT_EQ(outcome.kind, Kind::failed) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_FALSE(s.is_running("t")) << c.name;
  }
  EXPECT_FALSE(s.next_batch(100ms));
  std::filesystem::remove(file);
}

TEST(Sessions, NothingQueuedGivesNothingAfterTheWait) {
  Sessions s;
  const auto start = Clock::now();
  EXPECT_FALSE(s.next_batch(150ms));
  EXPECT_GE(Clock::now() - start, 150ms);
}

TEST(Sessions, SignalFromElsewhereGivesNoCodeAndIsNotCancelled) {
  Sessions s;
  ASSERT_EQ(sh(s, "t", "kill -KILL $$").kind, Kind::started);
  const Seen seen = drain(s, "t");
  ASSERT_TRUE(seen.exit);
  EXPECT_EQ(seen.exit->code, std::nullopt);
  EXPECT_FALSE(seen.exit->cancelled);
}

TEST(Sessions, CancelEndsATaskAndMarksItsExit) {
  Sessions s;
  EXPECT_FALSE(s.cancel("unknown"));
  ASSERT_EQ(s.start("t", "sleep", {"30"}, std::nullopt, {}).kind, Kind::started);
  const auto start = Clock::now();
  EXPECT_TRUE(s.cancel("t"));
  const Seen seen = drain(s, "t");
  ASSERT_TRUE(seen.exit);
  EXPECT_TRUE(seen.exit->cancelled);
  EXPECT_EQ(seen.exit->code, std::nullopt);
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST(Sessions, CancelOfATaskThatIgnoresTerminationKillsItThreeSecondsAfterTheLatestCancel) {
  struct Case {
    std::string id;
    std::vector<std::chrono::milliseconds> cancels;  // since the first cancel
    double earliest, latest;                         // seconds from the first cancel to the exit
  };
  const Case cases[] = {
      {"once", {0ms}, 2.5, 8.0},
      {"again", {0ms, 2000ms}, 4.5, 10.0},  // the second cancel starts the three seconds anew
  };
  Sessions s;
  for (const Case& c : cases) ASSERT_EQ(sh(s, c.id, "trap '' TERM; exec sleep 30").kind, Kind::started);
  std::this_thread::sleep_for(100ms);  // let the shells set their traps
  const auto start = Clock::now();
  std::thread canceller([&] {
    for (auto at : {0ms, 2000ms}) {
      std::this_thread::sleep_until(start + at);
      for (const Case& c : cases) {
        if (std::find(c.cancels.begin(), c.cancels.end(), at) != c.cancels.end()) {
          EXPECT_TRUE(s.cancel(c.id));
        }
      }
    }
  });
  std::map<std::string, std::pair<Exit, double>> exits;
  while (exits.size() < std::size(cases) && seconds_since(start) < 20) {
    auto batch = s.next_batch(200ms);
    if (!batch) continue;
    for (const Exit& e : batch->exits) exits.emplace(e.id, std::pair{e, seconds_since(start)});
  }
  canceller.join();
  for (const Case& c : cases) {
    ASSERT_TRUE(exits.contains(c.id)) << c.id;
    const auto& [exit, took] = exits.at(c.id);
    EXPECT_TRUE(exit.cancelled) << c.id;
    EXPECT_EQ(exit.code, std::nullopt) << c.id;
    EXPECT_GE(took, c.earliest) << c.id;
    EXPECT_LT(took, c.latest) << c.id;
  }
}

// A cancel reaches what the task started (`sh -c` wrappers, as package scripts run), whether the
// shell waits for it, left it behind in the background, or it ignores SIGTERM (holding the output
// or not); a daemon in a session of its own is left alone.
TEST(Sessions, ACancelEndsWhatTheTaskStartedAndLeavesADaemonAlone) {
  using testing::running;
  const std::string daemon_file =
      std::filesystem::temp_directory_path() / ("tovran-daemon-" + std::to_string(::getpid()));
  std::filesystem::remove(daemon_file);
  struct Case {
    const char* name;
    std::string script;
    bool leader_exits_first = false;  // the shell is gone before the cancel; its child still writes
  } cases[] = {
      {"a child in the foreground", "echo $$; sleep 30; echo after"},
      {"a child in the background that the shell waits for", "sleep 30 & echo $$; wait; echo after"},
      {"a child the shell left running", "(sleep 30; echo after) & echo $$", true},
      {"a child that ignores SIGTERM and holds the output", "(trap '' TERM; echo $$; sleep 30; echo after) & wait"},
      {"a child that ignores SIGTERM and let go of the output",
       "(trap '' TERM; echo $$; exec sleep 30 </dev/null >/dev/null 2>&1) & wait; echo after"},
      {"a daemon in its own session",
       "setsid sh -c 'echo $$ > " + daemon_file + ".new; mv " + daemon_file + ".new " + daemon_file +
           "; exec sleep 30' </dev/null >/dev/null 2>&1 & echo $$; sleep 30; echo after"},
  };
  for (const Case& c : cases) {
    Sessions s;
    const std::string mark = std::to_string(::getpid()) + "-" + c.name;
    ASSERT_EQ(s.start("t", "sh", {"-c", c.script}, std::nullopt, {{testing::kMark, mark}}).kind, Kind::started) << c.name;
    // The first line is the shell's pid.
    std::string out;
    for (const auto until = Clock::now() + 20s; out.find('\n') == std::string::npos && Clock::now() < until;) {
      auto batch = s.next_batch(200ms);
      if (!batch) continue;
      for (const Chunk& chunk : batch->chunks) out += chunk.text;
      ASSERT_TRUE(batch->exits.empty()) << c.name << ": ended before it was cancelled";
    }
    const pid_t shell = std::atoi(out.c_str());
    ASSERT_GT(shell, 0) << c.name;
    if (c.leader_exits_first) {
      for (const auto until = Clock::now() + 20s; running(shell) && Clock::now() < until;) std::this_thread::sleep_for(10ms);
      ASSERT_FALSE(running(shell)) << c.name;
      EXPECT_TRUE(s.is_running("t")) << c.name << ": its child still holds the output";
    }
    pid_t daemon = 0;
    if (c.script.starts_with("setsid")) {
      for (const auto until = Clock::now() + 20s; !std::filesystem::exists(daemon_file) && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
      std::ifstream(daemon_file) >> daemon;
      ASSERT_GT(daemon, 0) << c.name;
    }
    EXPECT_TRUE(s.cancel("t")) << c.name;
    const Seen seen = drain(s, "t");
    ASSERT_TRUE(seen.exit) << c.name << ": the task never ended";
    EXPECT_TRUE(seen.exit->cancelled) << c.name;
    EXPECT_EQ(out + seen.out, std::to_string(shell) + "\n") << c.name;
    EXPECT_EQ(testing::left_running(mark, daemon), std::vector<pid_t>{}) << c.name;
    if (daemon > 0) {
      EXPECT_TRUE(running(daemon)) << c.name << ": the daemon was ended";
      ::kill(daemon, SIGKILL);
      std::filesystem::remove(daemon_file);
    }
  }
}

TEST(Sessions, RunningIdsAreInByteOrder) {
  Sessions s;
  for (const char* id : {"b", "a", "c", "B"}) {
    ASSERT_EQ(s.start(id, "sleep", {"30"}, std::nullopt, {}).kind, Kind::started);
  }
  EXPECT_EQ(s.running_ids(), (std::vector<std::string>{"B", "a", "b", "c"}));
  s.cancel_all();
  for (const char* id : {"b", "a", "c", "B"}) wait_until_gone(s, id);
  EXPECT_TRUE(s.running_ids().empty());
}

TEST(Sessions, BatchHoldsAtMost4096EntriesAndTheNextPullGoesOn) {
  Sessions s;
  for (int i = 0; i < 3000; ++i) {
    s.log("a", std::to_string(i));
    s.log("b", std::to_string(i));
  }
  auto first = s.next_batch(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->chunks.size(), 4096u);
  EXPECT_EQ(first->chunks.back().text, "2047");
  auto second = s.next_batch(1s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->chunks.size(), 1904u);
  EXPECT_EQ(second->chunks.front().text, "2048");
  EXPECT_EQ(second->chunks.front().stream, kSystem);
  EXPECT_FALSE(s.next_batch(50ms));
}

TEST(Sessions, BatchStopsOnceItsTextReachesOneMebibyte) {
  // The text total is tested after each push, so the chunk that crosses the limit stays in.
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> logs;  // task id, text bytes
    std::vector<std::vector<std::size_t>> batches;          // chunk sizes of each pull
  };
  const Case cases[] = {
      {"third chunk waits", {{"a", 600 << 10}, {"b", 600 << 10}, {"c", 600 << 10}}, {{600 << 10, 600 << 10}, {600 << 10}}},
      {"exactly the limit", {{"a", MiB}, {"b", 1}}, {{MiB}, {1}}},
      {"one byte short", {{"a", MiB - 1}, {"b", 1}, {"c", 1}}, {{MiB - 1, 1}, {1}}},
      {"merged text counts", {{"a", 600 << 10}, {"a", 600 << 10}, {"b", 1}}, {{1200 << 10}, {1}}},
      {"small pieces", {{"a", 1}, {"b", 1}, {"c", 1}}, {{1, 1, 1}}},
  };
  for (const Case& c : cases) {
    Sessions s;
    for (const auto& [id, bytes] : c.logs) s.log(id, std::string(bytes, 'x'));
    for (const auto& expected : c.batches) {
      auto batch = s.next_batch(1s);
      ASSERT_TRUE(batch) << c.name;
      std::vector<std::size_t> sizes;
      for (const Chunk& chunk : batch->chunks) sizes.push_back(chunk.text.size());
      EXPECT_EQ(sizes, expected) << c.name;
    }
    EXPECT_FALSE(s.next_batch(10ms)) << c.name;
  }
}

TEST(Sessions, LoggingNeverBlocksAndKeepsItsPlaceBehindBlockedOutput) {
  Sessions s;
  // Fill the channel past its bound with nobody pulling: further logging must still return.
  const auto start = Clock::now();
  for (int i = 0; i < 1100; ++i) s.log("t", "line " + std::to_string(i) + "\n");
  EXPECT_LT(seconds_since(start), 2.0);

  // The task's reader now waits for room, so the task stays in the table after its child ended.
  ASSERT_EQ(sh(s, "t", "echo from-task").kind, Kind::started);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(s.is_running("t"));
  s.log("t", "after\n");

  std::string system, out;
  std::optional<Exit> exit;
  while (auto batch = s.next_batch(2s)) {
    for (const Chunk& c : batch->chunks) (c.stream == kSystem ? system : out) += c.text;
    for (const Exit& e : batch->exits) exit = e;
    if (exit) break;
  }
  std::string expected;
  for (int i = 0; i < 1100; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(system, expected + "after\n");
  EXPECT_EQ(out, "from-task\n");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

TEST(Sessions, ShutdownCancelsAndDropsWhatIsQueuedButLaterExitsArrive) {
  Sessions s;
  ASSERT_EQ(s.start("t", "sleep", {"30"}, std::nullopt, {}).kind, Kind::started);
  s.log("t", "queued before shutdown");
  s.shutdown();
  const Seen seen = drain(s, "t");
  ASSERT_TRUE(seen.exit);
  EXPECT_TRUE(seen.exit->cancelled);
  for (const Batch& b : seen.batches) {
    for (const Chunk& c : b.chunks) EXPECT_NE(c.text, "queued before shutdown");
  }
}

TEST(Sessions, ShutdownNeverWaitsForAPullAndEndsIt) {
  Sessions s;
  ASSERT_EQ(s.start("t", "sleep", {"30"}, std::nullopt, {}).kind, Kind::started);
  std::optional<Batch> pulled{Batch{}};
  // The pull's place in line is taken before the shutdown, however late its thread gets to run.
  auto ticket = s.take_ticket();
  std::thread puller([&] {
    auto turn = s.wait_turn(std::move(ticket));
    pulled = s.next_batch(std::chrono::nanoseconds::max(), turn);
  });
  std::this_thread::sleep_for(100ms);
  s.shutdown();    // used to wait for the pull's lock, that is for ever
  puller.join();   // and the pull, taken before the shutdown, ends at once
  EXPECT_FALSE(pulled);
  EXPECT_TRUE(drain(s, "t").exit) << "a pull after the shutdown waits as usual";
}

TEST(Sessions, PullsAreServedInTicketOrder) {
  Sessions s;
  auto first = s.take_ticket();
  auto second = s.take_ticket();
  std::optional<Batch> got_second;
  std::thread later([&] {
    const auto turn = s.wait_turn(std::move(second));
    got_second = s.next_batch(5s, turn);
  });
  std::this_thread::sleep_for(100ms);  // the second pull is waiting before the first starts
  s.log("x", "one");
  std::optional<Batch> got_first;
  {
    const auto turn = s.wait_turn(std::move(first));
    got_first = s.next_batch(5s, turn);
  }
  s.log("x", "two");
  later.join();
  ASSERT_TRUE(got_first && got_second);
  EXPECT_EQ(got_first->chunks.at(0).text, "one");
  EXPECT_EQ(got_second->chunks.at(0).text, "two");
  // A ticket dropped unused gives its place up.
  { auto unused = s.take_ticket(); }
  s.log("x", "three");
  EXPECT_EQ(s.next_batch(1s)->chunks.at(0).text, "three");
}

TEST(Sessions, APullWhoseCallerIsGoneLeavesTheEventsForTheNextPull) {
  Sessions s;
  for (const bool event_at_once : {false, true}) {
    const Cancel gone;
    std::optional<Batch> pulled{Batch{}};
    std::thread puller([&] {
      const auto turn = s.wait_turn(s.take_ticket());
      pulled = s.next_batch(10s, turn, &gone);
    });
    std::this_thread::sleep_for(50ms);
    gone.cancel();
    // At once: the pull may wake for the event before it sees that its caller is gone.
    if (event_at_once) s.log("x", "kept");
    puller.join();
    EXPECT_FALSE(pulled);
    if (!event_at_once) s.log("x", "kept");
    auto next = s.next_batch(1s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->chunks.at(0).text, "kept");
  }
}

TEST(Sessions, DroppingSessionsDoesNotHangOnAFullChannel) {
  auto s = std::make_unique<Sessions>();
  for (int i = 0; i < 1100; ++i) s->log("x", "line");
  ASSERT_EQ(sh(*s, "t", "head -c 1000000 /dev/zero").kind, Kind::started);
  std::this_thread::sleep_for(100ms);
  s.reset();  // the blocked reader and the waiter must let go on their own
  SUCCEED();
}

// Threads of this process, as /proc/self/status gives them.
long own_threads() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long threads = -1;
  while (status >> key) {
    if (key == "Threads:") status >> threads;
  }
  return threads;
}

// Runs `body` as a user of its own, allowed one process more than it has: a child can be
// started, but while it lives no thread beside it. The kernel counts every thread of a user
// against the limit, and copies of this test run at once (two jobs on one machine, the plain and
// sanitized suites side by side): so the user is made from this process's id, which no other
// process alive holds, and is an account nobody has, so that this process's own threads are all
// of that user's. Ends the process with what the body returned: it runs inside a death test of
// the "threadsafe" style, whose child is this program started afresh, so no thread of an earlier
// test can hold the allocator's lock across the fork.
[[noreturn]] void as_one_process_left(const std::function<int()>& body) {
  constexpr uid_t kLoners = 0x70000000;  // far above any account; with any process id added, below 2^31
  const uid_t loner = kLoners + static_cast<uid_t>(::getpid());
  if (::setgid(loner) != 0 || ::setuid(loner) != 0) ::_exit(90);
  const auto most = static_cast<rlim_t>(own_threads() + 1);
  const rlimit limit{most, most};
  if (most < 2 || ::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(91);
  ::_exit(body());
}

// A thread the system will not give fails the one start or run that needed it: the child it
// started is gone, and the process goes on.
TEST(Threads, AThreadTheSystemWillNotGiveFailsThatCallAlone) {
  if (::getuid() != 0) GTEST_SKIP() << "needs to become another user to have a process limit of its own";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not start threads in a child forked from threads";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string refused = "A thread could not be started: Resource temporarily unavailable (os error 11)";
  EXPECT_EXIT(as_one_process_left([&] {
              Sessions s;
              const StartOutcome started = s.start("t", "sleep", {"30"}, std::nullopt, {});
              if (started.kind != Kind::failed) return 1;
              if (started.error != refused) return 2;
              if (s.is_running("t")) return 3;
              if (::waitpid(-1, nullptr, WNOHANG) != -1) return 4;  // the child was reaped
              return 0;
            }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(as_one_process_left([&] {
              try {
                execute("sleep", {"30"}, {});
              } catch (const std::runtime_error& e) {
                if (e.what() != refused) return 2;
                return ::waitpid(-1, nullptr, WNOHANG) == -1 ? 0 : 4;
              }
              return 1;
            }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovran::proc::stream
