#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovran-fs/noise.hpp"
#include "tovran-fs/service.hpp"
#include "tovran-fs/test_tree.hpp"

namespace tovran::fs::service {
namespace {

using testing::slurp;
using testing::TempTree;
namespace stdfs = std::filesystem;

class Saving : public ::testing::Test {
 protected:
  Saving() {
    t.dir("app");
    s.set_roots({t / "app"});
  }
  std::size_t entries_in_app() const {
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(t / "app"), stdfs::directory_iterator()));
  }
  TempTree t;
  FileService s;
};

TEST_F(Saving, OnlyTheLastAskedSaveWritesWhateverOrderWorkersRunIn) {
  const auto path = t / "app/doc.txt";
  const auto a = s.begin_write(path);
  const auto b = s.begin_write((t / "app/./sub/../doc.txt"));  // same slot, written differently
  const auto c = s.begin_write(path);
  ASSERT_LT(a, b);
  ASSERT_LT(b, c);
  EXPECT_TRUE(s.save_queued(path, "C", c));
  EXPECT_EQ(slurp(path), "C");
  EXPECT_TRUE(s.save_queued(path, "A", a));
  EXPECT_TRUE(s.save_queued(t / "app/./sub/../doc.txt", "B", b));
  EXPECT_EQ(slurp(path), "C");
  // The slot went with the last save, so a fresh save writes again.
  const auto d = s.begin_write(path);
  EXPECT_TRUE(s.save_queued(path, "D", d));
  EXPECT_EQ(slurp(path), "D");
}

TEST_F(Saving, ConcurrentWorkersLeaveTheLastAskedText) {
  const auto path = t / "app/busy.txt";
  std::vector<std::uint64_t> tickets;
  for (int i = 0; i < 32; ++i) tickets.push_back(s.begin_write(path));
  std::vector<std::thread> workers;
  for (int i = 31; i >= 0; --i) {
    workers.emplace_back([&, i] {
      const std::string text(64 * 1024, static_cast<char>('A' + i % 26));
      EXPECT_TRUE(s.save_queued(path, text + std::to_string(i), tickets[i]));
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(slurp(path), std::string(64 * 1024, static_cast<char>('A' + 31 % 26)) + "31");
  EXPECT_EQ(entries_in_app(), 1u);
}

TEST_F(Saving, ALinkAndItsRealPathAreSeparateSlots) {
  t.file("app/real.txt", "old");
  t.link("app/alias.txt", t / "app/real.txt");
  const auto via_link = s.begin_write(t / "app/alias.txt");
  const auto direct = s.begin_write(t / "app/real.txt");
  EXPECT_TRUE(s.save_queued(t / "app/real.txt", "direct", direct));
  EXPECT_TRUE(s.save_queued(t / "app/alias.txt", "through the link", via_link));
  EXPECT_EQ(slurp(t / "app/real.txt"), "through the link");
  EXPECT_TRUE(stdfs::is_symlink(t / "app/alias.txt"));
}

TEST_F(Saving, RefusesPathsThatReachOutsideTheRoots) {
  t.dir("outside");
  t.link("app/out", t / "outside");
  t.link("app/planted", t / "outside/new.txt");
  for (auto rel : {"outside/x.txt", "app/out/x.txt", "app/planted", "app/../outside/y.txt"}) {
    const auto p = t / rel;
    EXPECT_EQ(s.save_queued(p, "x", s.begin_write(p)).error(), "That path is outside the open workspace.") << rel;
  }
  EXPECT_TRUE(stdfs::is_empty(t / "outside"));
}

TEST_F(Saving, KeepsModeAndCreatesNewFilesUnderTheMask) {
  const auto script = t.file("app/run.sh", "#!/bin/sh\n");
  ::chmod(script.c_str(), 0750);
  EXPECT_TRUE(s.save_queued(script, "#!/bin/sh\necho hi\n", s.begin_write(script)));
  EXPECT_EQ(stdfs::status(script).permissions(), stdfs::perms(0750));
  EXPECT_EQ(slurp(script), "#!/bin/sh\necho hi\n");

  const auto old_mask = ::umask(022);
  const auto fresh = t / "app/fresh.txt";
  EXPECT_TRUE(s.save_queued(fresh, "new", s.begin_write(fresh)));
  ::umask(old_mask);
  EXPECT_EQ(stdfs::status(fresh).permissions(), stdfs::perms(0644));
  EXPECT_EQ(entries_in_app(), 2u);  // no temporary file left behind
}

TEST_F(Saving, AFailedWriteLeavesTheOldContentWhole) {
  const auto path = t.file("app/keep.txt", "precious");
  // A file size limit makes the write fail part way, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const auto outcome = s.save_queued(path, std::string(100'000, 'x'), s.begin_write(path));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "File too large (os error 27)");
  EXPECT_EQ(slurp(path), "precious");
  EXPECT_EQ(entries_in_app(), 1u);
}

TEST_F(Saving, ATemporaryLeftByAKilledSaveIsRemovedByTheNextSave) {
  const auto path = t.file("app/doc.txt", "old");
  const auto ticket = s.begin_write(path);
  // What an earlier process with this process's id left when it was killed at this ticket.
  const auto leftover = t.file("app/" + std::string(SAVE_TEMP_PREFIX) + std::to_string(::getpid()) + "-" +
                                   std::to_string(ticket),
                               "half a save");
  EXPECT_TRUE(s.save_queued(path, "new", ticket));
  EXPECT_EQ(slurp(path), "new");
  EXPECT_FALSE(stdfs::exists(leftover));
  EXPECT_EQ(entries_in_app(), 1u);
}

// What `git checkout` does to a file while the editor saves it: the name goes away and comes back
// as a new file. A save that finds the name gone in the middle makes the file, as for any missing
// one, and never leaves a mixture of two texts.
TEST_F(Saving, SavesRacingAFileUnlinkedAndMadeAgainAllSucceedWhole) {
  struct Case {
    const char* name;
    bool second_name;  // the file has another name, so saves write into it in place
  };
  for (const Case c : {Case{"plain file", false}, Case{"file with a second name", true}}) {
    SCOPED_TRACE(c.name);
    const auto path = t.file("app/raced.txt", "from checkout");
    const auto other = t / "app/other-name.txt";
    if (c.second_name) ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    std::set<std::string> whole{"from checkout"};
    std::vector<std::string> texts;
    for (int i = 0; i < 64; ++i) texts.push_back(std::string(4096 + i * 97, static_cast<char>('a' + i % 26)));
    whole.insert(texts.begin(), texts.end());

    std::atomic<bool> done{false};
    std::thread checkout([&] {
      while (!done.load()) {
        ::unlink(path.c_str());
        if (c.second_name) {
          ::link(other.c_str(), path.c_str());
        } else {
          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd >= 0) {
            EXPECT_EQ(::write(fd, "from checkout", 13), 13);
            ::close(fd);
          }
        }
      }
    });
    std::atomic<int> failed{0};
    std::string first_failure;
    std::mutex failure_mutex;
    std::vector<std::thread> savers;
    for (int w = 0; w < 2; ++w) {
      savers.emplace_back([&, w] {
        for (int i = 0; i < 400; ++i) {
          const auto outcome = s.save_queued(path, texts[(w * 400 + i) % texts.size()], s.begin_write(path));
          if (!outcome) {
            std::lock_guard lock(failure_mutex);
            if (failed++ == 0) first_failure = outcome.error();
          }
        }
      });
    }
    for (auto& saver : savers) saver.join();
    done = true;
    checkout.join();
    EXPECT_EQ(failed.load(), 0) << first_failure;
    EXPECT_TRUE(whole.contains(slurp(path))) << slurp(path).size() << " bytes";
    stdfs::remove(path);
    stdfs::remove(other);
    EXPECT_EQ(entries_in_app(), 0u);  // no temporary left behind
  }
}

TEST_F(Saving, FailuresAreSystemErrorTexts) {
  t.dir("app/folder");
  const auto missing_parent = t / "app/no/such/file.txt";
  EXPECT_EQ(s.save_queued(missing_parent, "x", s.begin_write(missing_parent)).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(s.save_queued(t / "app/folder", "x", s.begin_write(t / "app/folder")).error(),
            "Is a directory (os error 21)");
}

TEST_F(Saving, ASaveWithoutSlotWritesNothing) {
  const auto path = t / "app/never.txt";
  EXPECT_TRUE(s.save_queued(path, "x", 12345));
  EXPECT_FALSE(stdfs::exists(path));
}

}  // namespace
}  // namespace tovran::fs::service
