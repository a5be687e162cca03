// HTTP/2 on both sides of the engine against real peers on 127.0.0.1: nghttp through a CONNECT
// forwarder as the app, nghttpd and python's http.server as the upstreams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tovran-proxy/proxy.hpp"
#include "tovran-proxy/test_peers.hpp"

namespace tovran::proxy::server::h2_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::rule;
using test::run;
namespace asio = boost::asio;

int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Whether process `pid` itself listens on `port`: a port found free may be taken by another
// program before the server binds it, and a connection would then reach that program instead.
bool listens(pid_t pid, int port) {
  std::set<std::string> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string row;
  std::getline(table, row);
  while (std::getline(table, row)) {
    std::istringstream fields(row);
    std::string slot, local, remote, state, queues, timer, retries, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retries >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
      sockets.insert("socket:[" + inode + "]");
  }
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (sockets.contains(std::filesystem::read_symlink(fd.path(), link_ec).string())) return true;
  }
  return false;
}

// nghttpd serving a folder over TLS with its own self-signed certificate, logging every frame.
struct Nghttpd {
  std::filesystem::path dir;
  std::unique_ptr<test::Child> child;
  int port = 0;
  explicit Nghttpd(const std::filesystem::path& d) : dir(d) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + (dir / "h2.key").string() +
        " -out " + (dir / "h2.pem").string() + " 2>/dev/null");
    // Tests running beside this one take ports too: a port lost to one of them is given up for
    // another.
    for (int tries = 0; tries < 5; ++tries) {
      port = free_port();
      child = std::make_unique<test::Child>(std::vector<std::string>{
          "sh", "-c",
          "exec nghttpd -v -a 127.0.0.1 -d " + dir.string() + " " + std::to_string(port) + " " +
              (dir / "h2.key").string() + " " + (dir / "h2.pem").string() + " > " +
              (dir / "nghttpd.log").string() + " 2>&1"});
      if (test::eventually([&] { return listens(child->pid(), port); })) return;
    }
  }
  std::string log() const {
    std::ifstream in(dir / "nghttpd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

struct Setup {
  std::filesystem::path dir = test::temp_dir();
  std::shared_ptr<ca::CertificateAuthority> ca = ca::CertificateAuthority::generate();
  std::unique_ptr<test::Upstream> https;
  std::unique_ptr<Nghttpd> nghttpd;
  std::string upstream_cert;
  Setup() {
    test::write_file(dir / "index.txt", "hello\n");
    test::write_file(dir / "root.pem", ca->download_pem());
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + (dir / "up.key").string() +
        " -out " + (dir / "up.pem").string() + " 2>/dev/null");
    https = std::make_unique<test::Upstream>(dir, (dir / "up.pem").string(), (dir / "up.key").string());
    nghttpd = std::make_unique<Nghttpd>(dir);
    // Both upstreams are trusted the way the system's roots are: through SSL_CERT_FILE.
    test::write_file(dir / "trusted.pem", read(dir / "up.pem") + read(dir / "h2.pem"));
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

struct Engine {
  std::shared_ptr<FlowStore> store = std::make_shared<FlowStore>();
  std::unique_ptr<Proxy> proxy;
  std::uint16_t device_port = 0;
  std::map<std::uint32_t, FlowSummary> seen;

  explicit Engine(std::vector<Rule> rules = {}) {
    ProxyOptions o;
    o.decrypt.all = true;
    o.devices = {{"dev1", "Pixel", 0}};
    o.ca = setup().ca;
    o.store = store;
    auto compiled = RuleSet::compile(rules);
    EXPECT_TRUE(compiled.has_value());
    o.rules = std::make_shared<const RuleSet>(std::move(*compiled));
    const char* before = std::getenv("SSL_CERT_FILE");
    const std::string kept = before ? before : "";
    setenv("SSL_CERT_FILE", (setup().dir / "trusted.pem").c_str(), 1);
    proxy = Proxy::start(std::move(o));
    if (before) {
      setenv("SSL_CERT_FILE", kept.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    device_port = proxy->bound().second.at(0).second;
  }

  std::vector<FlowSummary> settled(std::size_t count) { return test::settled(*store, seen, count); }
};

std::string nghttp(int port, const std::string& paths, const std::string& options = "") {
  std::string command = "nghttp -v -t 60 " + options;
  std::istringstream each(paths);
  for (std::string path; each >> path;) command += " https://127.0.0.1:" + std::to_string(port) + path;
  return run(command + " 2>&1");
}

std::string target(int port) { return "localhost:" + std::to_string(port); }

TEST(ProxyH2, NghttpIsServedHttp2WithOurSettingsAndEachStreamIsAFlow) {
  Engine e({
      rule("block", "*/blocked*", {Action::Block{}}),
      rule("mock", "*/mocked*", {Action::Mock{201, {{"X-Mock", "yes"}}, "mocked"}}),
  });
  test::Forwarder forwarder(setup().dir, e.device_port, target(setup().https->port));
  const std::string out = nghttp(forwarder.port, "/index.txt /mocked /blocked");
  EXPECT_THAT(out, HasSubstr("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):200]"));
  EXPECT_THAT(out, HasSubstr("[SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576]"));
  EXPECT_THAT(out, HasSubstr("[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16384]"));
  EXPECT_THAT(out, Not(HasSubstr("SETTINGS_ENABLE_CONNECT_PROTOCOL")));
  // The connection window opened to 1 MiB from the 65,535 every connection starts with.
  EXPECT_THAT(out, HasSubstr("(window_size_increment=983041)"));
  EXPECT_THAT(out, HasSubstr("hello\n"));
  EXPECT_THAT(out, HasSubstr(":status: 201"));
  EXPECT_THAT(out, HasSubstr("x-mock: yes"));
  EXPECT_THAT(out, HasSubstr("error_code=INTERNAL_ERROR(0x02)"));  // the blocked stream was reset

  // A head past the announced header list size is answered 431 and goes no further.
  const std::string big = nghttp(forwarder.port, "/index.txt", "-H x-big:" + std::string(20000, 'a'));
  EXPECT_THAT(big, HasSubstr(":status: 431"));
  EXPECT_THAT(big, Not(HasSubstr("hello\n")));

  auto flows = e.settled(3);
  ASSERT_EQ(flows.size(), 3u);
  std::map<std::string, FlowSummary> by_path;
  for (const auto& f : flows) by_path[f.path] = f;
  const FlowSummary& plain = by_path.at("/index.txt");
  EXPECT_EQ(plain.state, FlowState::done);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.url, "https://" + target(setup().https->port) + "/index.txt");
  EXPECT_EQ(plain.response_size, 6);
  ASSERT_TRUE(plain.client);
  EXPECT_EQ(plain.client->name, "Pixel");
  auto detail = e.store->detail(plain.id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->version, "HTTP/2.0");
  EXPECT_TRUE(by_path.at("/mocked").mocked);
  EXPECT_EQ(by_path.at("/blocked").error, "Blocked by a rule");
}

TEST(ProxyH2, NghttpdUpstreamIsReachedOverPooledHttp2Connections) {
  Engine e;
  // The server's log serves every test of the process: this test reads only what it adds.
  const std::size_t earlier = setup().nghttpd->log().size();
  const std::string root = (setup().dir / "root.pem").string();
  const std::string url = "https://localhost:" + std::to_string(setup().nghttpd->port) + "/index.txt";
  const std::string via = " -x http://127.0.0.1:" + std::to_string(e.device_port) + " --cacert " + root + " ";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run("curl -sS -m 60" + via + url + " 2>&1"), "hello\n");
  // A POST body goes up as DATA frames; nghttpd answers a POST to a file with the file.
  EXPECT_EQ(run("curl -sS -m 60 -d payload" + via + url + " 2>&1"), "hello\n");

  // An app speaking HTTP/2 too, end to end.
  test::Forwarder forwarder(setup().dir, e.device_port, target(setup().nghttpd->port));
  EXPECT_THAT(nghttp(forwarder.port, "/index.txt"), HasSubstr("hello\n"));

  auto flows = e.settled(5);
  ASSERT_EQ(flows.size(), 5u);
  for (const auto& f : flows) {
    EXPECT_EQ(f.status, 200) << f.url;
    EXPECT_EQ(f.state, FlowState::done) << f.url;
  }
  auto detail = e.store->detail(flows[0].id);
  ASSERT_TRUE(detail && detail->response);
  EXPECT_THAT(find_header(detail->response->headers, "server").value_or(""), HasSubstr("nghttpd"));
  EXPECT_EQ(flows[3].request_size, 7);

  // The six requests went over one connection per runtime thread (the start-up probe was another,
  // without requests): connections are handed to the threads in turn, and each keeps its own pool.
  const std::string log = setup().nghttpd->log().substr(earlier);
  std::set<std::string> connections;
  static const std::regex id(R"(\[id=(\d+)\].*:path: )");
  for (std::sregex_iterator it(log.begin(), log.end(), id), end; it != end; ++it) connections.insert((*it)[1]);
  EXPECT_LE(connections.size(), 2u) << log.substr(0, 2000);
  EXPECT_THAT(log, HasSubstr("[SETTINGS_ENABLE_PUSH(0x02):0]"));
}

TEST(ProxyH2, ABurstToANewOriginSharesTheOneConnectionOpenedForIt) {
  // Streams that all reach a thread before its first connection to the origin is open wait for
  // that connection instead of each opening one of their own.
  Engine e;
  const std::size_t earlier = setup().nghttpd->log().size();
  test::write_file(setup().dir / "burst.txt", "burst\n");
  test::Forwarder forwarder(setup().dir, e.device_port, target(setup().nghttpd->port));
  const std::string out = nghttp(forwarder.port, "/burst.txt", "-m 24");
  EXPECT_EQ(e.settled(24).size(), 24u) << out;
  for (const auto& f : e.settled(24)) EXPECT_EQ(f.status, 200) << f.url;

  const std::string log = setup().nghttpd->log().substr(earlier);
  std::set<std::string> connections;
  static const std::regex id(R"(\[id=(\d+)\].*:path: /burst\.txt)");
  std::size_t streams = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), id), end; it != end; ++it, ++streams) {
    connections.insert((*it)[1]);
  }
  EXPECT_EQ(streams, 24u);
  EXPECT_EQ(connections.size(), 1u);
}

}  // namespace
}  // namespace tovran::proxy::server::h2_test
