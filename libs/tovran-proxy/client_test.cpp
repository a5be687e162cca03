#include "tovran-proxy/client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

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

}  // namespace
}  // namespace tovran::proxy::client
