#include "tovran-proxy/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace tovran::proxy::client {
namespace {

std::string record(std::int32_t count, std::string_view rest) {
  std::string r(sizeof count, '\0');
  std::memcpy(r.data(), &count, sizeof count);
  r.append(rest);
  return r;
}

using Env = std::vector<std::pair<std::string, std::string>>;

TEST(Client, EnvironmentOfReadsTheStringsAfterTheArguments) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string record;
    Env env;
  } cases[] = {
      {"three bytes", "\x01\x00\x00"s, {}},
      {"typical", record(2, "/bin/app\0\0\0app\0-v\0A=1\0B=x=y\0C=\0\0"s), {{"A", "1"}, {"B", "x=y"}, {"C", ""}}},
      {"count past the strings", record(5, "/bin/app\0\0app\0-v\0"s), {}},
      {"no equals skipped, empty ends", record(0, "/p\0NOPE\0K=v\0\0L=w\0"s), {{"K", "v"}}},
      {"not UTF-8 skipped", record(0, "/p\0A=\xff\0B=2\0"s), {{"B", "2"}}},
      {"no final empty string", record(0, "/p\0A=1"s), {{"A", "1"}}},
      {"path never ended", record(0, "/p"s), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(environment_of(c.record), c.env) << c.name;
}

TEST(Client, DisplayNameIsTheOutermostBundle) {
  struct Case {
    std::string path;
    std::string name;
  } cases[] = {
      {"/Users/me/Library/Developer/CoreSimulator/Devices/X/data/Containers/Bundle/Application/Y/Demo.app/Demo", "Demo"},
      {"/a/Outer.app/Frameworks/Inner.app/Inner", "Outer"},
      {"/a/Twice.app.app/x", "Twice"},
      {"/a/.app/x", ""},
      {"/usr/bin/curl", "curl"},
      {"/usr/bin//curl/", "curl"},
      {"/", ""},
      {"", ""},
      {"relative", "relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.path), c.name) << c.path;
}

TEST(Client, UdidInPathNeedsThirtySixHexDigitsOrDashes) {
  const std::string udid = "0A1B2C3D-4E5F-6789-abcd-ef0123456789";
  struct Case {
    std::string path;
    std::optional<std::string> udid;
  } cases[] = {
      {"/x/CoreSimulator/Devices/" + udid + "/data/App.app/App", udid},
      {"/x/CoreSimulator/Devices/" + udid, udid},
      {"/x/CoreSimulator/Devices/" + udid.substr(1) + "/data", std::nullopt},
      {"/x/CoreSimulator/Devices/" + udid + "0/data", std::nullopt},
      {"/x/CoreSimulator/Devices/" + udid.substr(0, 35) + "g/data", std::nullopt},
      {"/x/CoreSimulator/" + udid + "/data", std::nullopt},
      {"/x/CoreSimulator/Devices//" + udid, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(udid_in_path(c.path), c.udid) << c.path;
}

TEST(Client, TcpTableRowsMatchBothPorts) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0\n"
      "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0\n"
      "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 333 1 0\n"
      "   3: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:1F90 01 0:0 0:0 0 0 0 444\n"
      "   4: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 0 1 0\n"
      "   5: 0100007F:D431 0100007F:1F90 01 short\n"
      "garbage: 0100007F:D431 0100007F:1F90 01 0:0 0:0 0 0 0 555\n";
  EXPECT_EQ(proc::sockets_in_table(table, 0xD431, 0x1F90), (std::set<std::uint64_t>{222, 444}));
  EXPECT_TRUE(proc::sockets_in_table(table, 0xD431, 0x1F91).empty());
}

TEST(Client, SocketLinksAndArgumentRecords) {
  using namespace std::string_literals;
  EXPECT_EQ(proc::socket_of_link("socket:[12345]"), 12345u);
  for (std::string bad : {"socket:[]", "socket:[12a]", "pipe:[1]", "socket:[1", "/dev/null"}) {
    EXPECT_EQ(proc::socket_of_link(bad), std::nullopt) << bad;
  }
  const std::string rec = proc::argument_record("/bin/app", "app\0-v\0"s, "A=1\0SIMULATOR_UDID=u\0"s);
  EXPECT_EQ(environment_of(rec), (Env{{"A", "1"}, {"SIMULATOR_UDID", "u"}}));
  // An argument that looks like a variable is still an argument.
  EXPECT_EQ(environment_of(proc::argument_record("/bin/app", "app\0X=1"s, "")), Env{});
}

TEST(Client, FindsNothingForAConnectionNoSimulatorAppHolds) {
  Cache cache;
  EXPECT_EQ(find(cache, 1, 2), std::nullopt);
  // The walk still read and kept this process's neighbours' paths, but never its own.
  std::lock_guard lock(cache.paths.mutex);
  EXPECT_FALSE(cache.paths.by_pid.contains(static_cast<std::int32_t>(::getpid())));
}


// Real apps for `find`: copies of bash placed as simulator apps, each holding connections to a
// listener here. Every app reads from a pipe it never gets anything on, so it waits until the
// fixture closes that pipe.
class Apps {
 public:
  Apps() {
    char folder[] = "/tmp/proxy-apps-XXXXXX";
    if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp");
    root_ = folder;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("listen");
    }
    port_ = ntohs(address.sin_port);
    if (::pipe2(quiet_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  Apps(const Apps&) = delete;
  Apps& operator=(const Apps&) = delete;
  ~Apps() {
    ::close(quiet_[1]);  // every app's read ends
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
    for (pid_t group : groups_) ::waitpid(group, nullptr, 0);
    ::close(quiet_[0]);
    for (int fd : accepted_) ::close(fd);
    ::close(listener_);
    std::filesystem::remove_all(root_);
  }

  std::uint16_t port() const { return port_; }

  // The path of a simulator app named `name`, made on first use.
  std::string app(const std::string& name) {
    const auto bundle = std::filesystem::path(root_) / "CoreSimulator/Devices/6B29A6D2-1E7B-4C9B-9A43-0D3F1E2A5B7C/data" /
                        (name + ".app");
    std::filesystem::create_directories(bundle);
    const auto path = bundle / name;
    if (!std::filesystem::exists(path)) std::filesystem::copy_file("/bin/bash", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  // Starts `program -c script args...` in a process group of its own, with the quiet pipe as
  // its input and $P the listener's port.
  void start(const std::string& program, const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> words{program, "-c", "P=" + std::to_string(port_) + "; " + script, program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, quiet_[0], 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    char* env[] = {nullptr};
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) throw std::runtime_error("posix_spawn");
    groups_.push_back(pid);
  }

  // The source port of the next connection to the listener.
  std::uint16_t accept() {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (fd < 0) throw std::runtime_error("accept");
    accepted_.push_back(fd);
    return ntohs(peer.sin_port);
  }

 private:
  std::string root_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  int quiet_[2] = {-1, -1};
  std::vector<pid_t> groups_;
  std::vector<int> accepted_;
};

constexpr std::string_view hold_one = "exec 3<>/dev/tcp/127.0.0.1/$P; read -t 120 line";

TEST(Client, APathKeptForAnEarlierProcessOfTheSameIdIsReadAgain) {
  // Process ids come round again within seconds where processes are many; what was kept for the
  // id's earlier process (here a tool outside any simulator) must not hide the app that has it now.
  Apps apps;
  Cache cache;
  apps.start(apps.app("Reborn"), std::string(hold_one));
  const std::uint16_t source = apps.accept();
  for (const auto& p : sys::processes()) {
    if (p.pid != static_cast<std::int32_t>(::getpid())) cache.paths.by_pid[p.pid] = {p.instance + 1, "/usr/bin/tool"};
  }
  auto found = find(cache, source, apps.port());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Reborn");
}

TEST(Client, RecentKeepsTheSixteenAppsThatMatchedLastMostRecentFirst) {
  Apps apps;
  Cache cache;
  std::vector<std::int32_t> matched;
  for (int i = 0; i < 17; ++i) {
    const std::string name = "App" + std::to_string(i);
    apps.start(apps.app(name), std::string(hold_one));
    const std::uint16_t source = apps.accept();
    auto found = find(cache, source, apps.port());
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->name, name);
    ASSERT_TRUE(found->simulator);
    EXPECT_EQ(found->simulator->udid, "6B29A6D2-1E7B-4C9B-9A43-0D3F1E2A5B7C");
    matched.push_back(found->pid);
  }
  std::lock_guard lock(cache.recent.mutex);
  const std::deque<std::int32_t> expected(matched.rbegin(), matched.rend() - 1);  // the first app fell off
  EXPECT_EQ(cache.recent.pids, expected);
}

TEST(Client, TheAppThatMatchedLastIsTriedFirst) {
  // Two apps share one connection (the first started the second with it open); each also holds
  // one of its own. Whichever matched last answers for the shared one.
  Apps apps;
  Cache cache;
  const std::string second = apps.app("Second");
  apps.start(apps.app("First"),
             "exec 7<&0 3<>/dev/tcp/127.0.0.1/$P; "
             "\"$1\" -c 'exec 4<>/dev/tcp/127.0.0.1/'$P'; read -t 120 line <&7' & "
             "exec 5<>/dev/tcp/127.0.0.1/$P; read -t 120 line <&7",
             {second});
  const std::uint16_t shared = apps.accept();
  std::map<std::string, std::uint16_t> own;
  for (int i = 0; i < 2; ++i) {
    const std::uint16_t source = apps.accept();
    auto found = find(cache, source, apps.port());
    ASSERT_TRUE(found);
    own[found->name] = source;
  }
  ASSERT_EQ(own.size(), 2u);
  for (const std::string name : {"First", "Second", "First"}) {
    ASSERT_TRUE(find(cache, own.at(name), apps.port())) << name;
    auto found = find(cache, shared, apps.port());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, name);
  }
}

}  // namespace
}  // namespace tovran::proxy::client
