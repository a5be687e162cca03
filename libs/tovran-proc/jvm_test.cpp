#include "tovran-proc/jvm.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tovran::proc::jvm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kGradleDaemon =
    "java -Xmx2g -cp /h/.gradle/wrapper/dists/gradle-8.5/lib/gradle-daemon-main-8.5.jar "
    "org.gradle.launcher.daemon.bootstrap.GradleDaemon 8.5";
const std::string kKotlinDaemon =
    "java -cp /h/.m2/repository/org/jetbrains/kotlin/kotlin-daemon-embeddable/1.9.22/"
    "kotlin-daemon-embeddable-1.9.22.jar org.jetbrains.kotlin.daemon.KotlinCompileDaemon --daemon-runFilesPath /tmp";
const std::string kGradleWorker = "java -cp /x/worker.jar worker.org.gradle.process.internal.worker.GradleWorkerMain 'Gradle Worker 1'";

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tovran-jvm-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  void write(const fs::path& relative, const std::string& content) const {
    fs::create_directories((path / relative).parent_path());
    std::ofstream(path / relative, std::ios::binary) << content;
  }
};

// A sleeping process whose command line looks like a build JVM, reaped the moment it ends so
// the test can see which signal ended it.
class StandIn {
 public:
  explicit StandIn(const std::string& command) {
    char* argv[] = {const_cast<char*>(command.c_str()), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    reaper_ = std::thread([this] {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
      done_ = true;
    });
  }
  ~StandIn() {
    if (!done_) ::kill(pid_, SIGKILL);
    reaper_.join();
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool ended_by(int sig, std::chrono::milliseconds within) const {
    for (auto waited = 0ms; !done_ && waited < within; waited += 10ms) std::this_thread::sleep_for(10ms);
    return done_ && WIFSIGNALED(status_.load()) && WTERMSIG(status_.load()) == sig;
  }
  bool running() const { return !done_; }

 private:
  pid_t pid_ = -1;
  std::thread reaper_;
  std::atomic<bool> done_ = false;
  std::atomic<int> status_ = 0;
};

const BuildJvm* find(const std::vector<BuildJvm>& jvms, std::uint32_t pid) {
  for (const auto& jvm : jvms) {
    if (jvm.pid == pid) return &jvm;
  }
  return nullptr;
}

TEST(ParseDuration, ReadsLinuxAndMacTimes) {
  struct Case {
    std::string text;
    std::optional<double> seconds;
  };
  std::string many_fields = "1";
  for (int i = 0; i < 200; ++i) many_fields += ":1";
  const Case cases[] = {
      {"1-02:03:04", 93784}, {"05:30", 330},      {"0:01.25", 1.25},   {"00:00:07", 7},
      {"12:01:02:03", 2595723},
      {" 3 - 00:00:01", 259201}, {"42", 42},      {"", std::nullopt},  {"5:", std::nullopt},
      {":5", std::nullopt},      {"1-", std::nullopt}, {"x-00:01", std::nullopt}, {"1:2a", std::nullopt},
      {"-5", std::nullopt},      {"inf", std::nullopt}, {"1e3", std::nullopt},
      // Past a double's range: more fields than any clock prints, or a day count of 306 digits.
      {many_fields, std::nullopt}, {std::string(306, '9') + "-00:00:01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_duration(c.text), c.seconds) << "'" << c.text << "'";
}

TEST(NextField, SplitsOnUnicodeWhiteSpace) {
  auto f = next_field("  12\u00A0 rest of\tline");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "12");
  EXPECT_EQ(f->second, "\u00A0 rest of\tline");
  EXPECT_FALSE(next_field(" \t\u2003 "));
  EXPECT_FALSE(next_field(""));
}

TEST(Between, GivesTheTrimmedTextBetweenMarkers) {
  EXPECT_EQ(between("a/gradle-daemon-main-8.5.jar b", "gradle-daemon-main-", ".jar"), "8.5");
  EXPECT_EQ(between("[ x ] [y]", "[", "]"), "x");
  EXPECT_EQ(between("start only", "start", "]"), std::nullopt);
  EXPECT_EQ(between("no markers", "[", "]"), std::nullopt);
  EXPECT_EQ(between("[  ]", "[", "]"), std::nullopt);
}

TEST(ParseRow, ClassifiesBuildJvms) {
  TempDir home;
  ScopedEnv gradle_home("GRADLE_USER_HOME", home.path.string());
  struct Case {
    std::string row;
    JvmKind kind;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"1 1 1 00:01 00:00 " + kGradleDaemon, JvmKind::gradle_daemon, "8.5"},
      {"1 1 1 00:01 00:00 " + kKotlinDaemon, JvmKind::kotlin_daemon, "1.9.22"},
      {"1 1 1 00:01 00:00 " + kGradleWorker, JvmKind::gradle_worker, std::nullopt},
      {"1 1 1 00:01 00:00 java -cp g.jar org.gradle.launcher.GradleMain build", JvmKind::gradle_client, std::nullopt},
      {"1 1 1 00:01 00:00 java -cp w.jar org.gradle.wrapper.GradleWrapperMain build", JvmKind::gradle_client, std::nullopt},
      {"1 1 1 00:01 00:00 java -DkotlinLanguageServer.version=1.3.9 -jar server.jar", JvmKind::language_server,
       "kotlin-language-server"},
      {"1 1 1 00:01 00:00 java -jar org.eclipse.jdt.ls.core.jar", JvmKind::language_server, "jdtls"},
      // The first matching test wins.
      {"1 1 1 00:01 00:00 java -DkotlinLanguageServer.version=1 org.gradle.launcher.daemon.bootstrap.GradleDaemon",
       JvmKind::gradle_daemon, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto jvm = parse_row(c.row);
    ASSERT_TRUE(jvm) << c.row;
    EXPECT_EQ(jvm->kind, c.kind) << c.row;
    EXPECT_EQ(jvm->detail, c.detail) << c.row;
    EXPECT_EQ(jvm->project, std::nullopt) << c.row;
  }
}

TEST(ParseRow, ReadsTheNumbersAndFallsBackToZero) {
  const auto jvm = parse_row("  +4242   17  2048 1-00:00:10 0:01.25 " + kGradleWorker + "  \r");
  ASSERT_TRUE(jvm);
  EXPECT_EQ(jvm->pid, 4242u);
  EXPECT_EQ(jvm->parent, 17u);
  EXPECT_EQ(jvm->memory_bytes, 2048u * 1024);
  EXPECT_EQ(jvm->age_seconds, 86410);
  EXPECT_EQ(jvm->cpu_seconds, 1.25);

  const auto odd = parse_row("5 - x - ?? " + kGradleWorker);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->parent, 0u);
  EXPECT_EQ(odd->memory_bytes, 0u);
  EXPECT_EQ(odd->age_seconds, 0);
  EXPECT_EQ(odd->cpu_seconds, 0);
}

TEST(ParseRow, SkipsRowsThatAreNotBuildJvms) {
  for (const std::string& row : std::vector<std::string>{
           "1 1 1 00:01 00:00 /usr/bin/bash",
           "x 1 1 00:01 00:00 " + kGradleWorker,
           "-1 1 1 00:01 00:00 " + kGradleWorker,
           "4294967296 1 1 00:01 00:00 " + kGradleWorker,
           "1 1 1 00:01 00:00   ",
           "1 1 1 00:01",
           "",
       }) {
    EXPECT_EQ(parse_row(row), std::nullopt) << row;
  }
}

TEST(DaemonProject, ReadsCurrentDirFromTheDaemonLog) {
  TempDir home;
  ScopedEnv gradle_home("GRADLE_USER_HOME", home.path.string());
  const std::string head = "currentDir=/a\n";
  const std::string filler(512 * 1024 - head.size() - 1, 'x');  // a three-byte character starts at the last kept byte
  struct Case {
    std::string log;
    std::optional<std::string> project;
  };
  const Case cases[] = {
      {"Daemon started\nBuild{currentDir=/work/app, args=[build]}\n", "/work/app"},
      {"{currentDir= /work/other }", "/work/other"},
      {"currentDir=/last\ncurrentDir=/ignored", "/last"},
      {"currentDir=  ,", std::nullopt},
      {"no marker here", std::nullopt},
      {"\xFF currentDir=/work/app", std::nullopt},                                // not UTF-8
      {"currentDir=/work/app\n" + std::string(600 * 1024, 'y') + "\xFF", "/work/app"},  // beyond 512 KiB
      {head + filler + "\xE2\x82\xAC", std::nullopt},
      {head + filler + "x", "/a"},
  };
  std::uint32_t pid = 100;
  for (const Case& c : cases) {
    home.write(fs::path("daemon") / "8.5" / ("daemon-" + std::to_string(pid) + ".out.log"), c.log);
    EXPECT_EQ(daemon_project(pid, "8.5"), c.project) << c.log.substr(0, 40);
    ++pid;
  }
  EXPECT_EQ(daemon_project(999, "8.5"), std::nullopt);
  EXPECT_EQ(daemon_project(100, "8.6"), std::nullopt);
}

TEST(DaemonProject, FallsBackToTheHomeFolder) {
  TempDir home;
  ScopedEnv no_gradle_home("GRADLE_USER_HOME", std::nullopt);
  ScopedEnv user_home("HOME", home.path.string());
  home.write(".gradle/daemon/7.6/daemon-55.out.log", "currentDir=/home/app}");
  EXPECT_EQ(daemon_project(55, "7.6"), "/home/app");
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(daemon_project(55, "7.6"), std::nullopt);
}

TEST(BuildJvms, FindsStandInsInTheRealProcessListYoungestFirst) {
  TempDir home;
  ScopedEnv gradle_home("GRADLE_USER_HOME", home.path.string());
  StandIn daemon(kGradleDaemon);
  home.write(fs::path("daemon/8.5") / ("daemon-" + std::to_string(daemon.pid()) + ".out.log"),
             "{currentDir=/work/app, requestId=1}");
  std::this_thread::sleep_for(1100ms);  // ps counts age in whole seconds
  StandIn kotlin(kKotlinDaemon);
  StandIn worker(kGradleWorker);
  StandIn unrelated("java -jar some-app.jar");

  const std::vector<BuildJvm> jvms = build_jvms();
  const BuildJvm* d = find(jvms, daemon.pid());
  const BuildJvm* k = find(jvms, kotlin.pid());
  const BuildJvm* w = find(jvms, worker.pid());
  ASSERT_TRUE(d && k && w);
  EXPECT_EQ(find(jvms, unrelated.pid()), nullptr);

  EXPECT_EQ(d->kind, JvmKind::gradle_daemon);
  EXPECT_EQ(d->detail, "8.5");
  EXPECT_EQ(d->project, "/work/app");
  EXPECT_EQ(d->parent, static_cast<std::uint32_t>(::getpid()));
  EXPECT_GT(d->memory_bytes, 0u);
  EXPECT_GE(d->age_seconds, 1);
  EXPECT_EQ(k->kind, JvmKind::kotlin_daemon);
  EXPECT_EQ(k->detail, "1.9.22");
  EXPECT_EQ(k->project, std::nullopt);
  EXPECT_EQ(w->kind, JvmKind::gradle_worker);

  EXPECT_LT(k, d) << "the younger Kotlin daemon comes first";
  for (std::size_t i = 1; i < jvms.size(); ++i) EXPECT_LE(jvms[i - 1].age_seconds, jvms[i].age_seconds);
}

TEST(StopBuildJvms, NeverSignalsWorkersClientsOrOtherProcesses) {
  StandIn worker(kGradleWorker);
  StandIn client("java -cp gradle-wrapper.jar org.gradle.wrapper.GradleWrapperMain assembleDebug");
  StandIn launcher("java -cp gradle-launcher.jar org.gradle.launcher.GradleMain build");
  StandIn unrelated("java -jar some-app.jar");
  EXPECT_EQ(stop_build_jvms({worker.pid(), client.pid(), launcher.pid(), unrelated.pid(), 0}, 200ms), 0u);
  std::this_thread::sleep_for(100ms);
  for (const StandIn* process : {&worker, &client, &launcher, &unrelated}) EXPECT_TRUE(process->running()) << process->pid();
}

TEST(StopBuildJvms, DaemonThatHeedsTerminationGetsNoKill) {
  StandIn daemon(kGradleDaemon);
  StandIn kotlin(kKotlinDaemon);
  EXPECT_EQ(stop_build_jvms({daemon.pid(), kotlin.pid()}, 5s), 2u);
  EXPECT_TRUE(daemon.ended_by(SIGTERM, 2000ms));
  EXPECT_TRUE(kotlin.ended_by(SIGTERM, 2000ms));
}

TEST(StopBuildJvms, DaemonThatIgnoresTerminationIsKilledAfterTheGrace) {
  // sh keeps SIGTERM ignored across exec, so the stand-in sleeps on.
  pid_t pid = -1;
  const std::string script = "trap '' TERM; exec -a '" + kGradleDaemon + "' sleep 60";
  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv, environ), 0);
  std::atomic<int> status = -1;
  std::thread reaper([&] {
    int s = 0;
    ::waitpid(pid, &s, 0);
    status = s;
  });
  std::this_thread::sleep_for(200ms);  // until bash has exec'd the stand-in
  EXPECT_EQ(stop_build_jvms({static_cast<std::uint32_t>(pid)}, 300ms), 1u);
  reaper.join();
  EXPECT_TRUE(WIFSIGNALED(status.load()));
  EXPECT_EQ(WTERMSIG(status.load()), SIGKILL);
}

}  // namespace
}  // namespace tovran::proc::jvm
