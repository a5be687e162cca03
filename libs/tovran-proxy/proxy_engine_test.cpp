// The engine against real peers on 127.0.0.1: curl and openssl as clients, python's http.server
// as the upstream.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tovran-proxy/hold.hpp"
#include "tovran-proxy/message.hpp"
#include "tovran-proxy/proxy.hpp"
#include "tovran-proxy/test_peers.hpp"
#include "tovran-work/error.hpp"

namespace tovran::proxy::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::rule;
using test::run;

struct Peers {
  std::filesystem::path dir = test::temp_dir();
  std::shared_ptr<ca::CertificateAuthority> ca = ca::CertificateAuthority::generate();
  std::string upstream_cert;
  std::unique_ptr<test::Upstream> http, https;
  Peers() {
    test::write_file(dir / "index.txt", "hello\n");
    test::write_file(dir / "root.pem", ca->download_pem());
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + (dir / "up.key").string() +
        " -out " + (dir / "up.pem").string() + " 2>/dev/null");
    std::ifstream in(dir / "up.pem");
    upstream_cert.assign(std::istreambuf_iterator<char>(in), {});
    http = std::make_unique<test::Upstream>(dir);
    https = std::make_unique<test::Upstream>(dir, (dir / "up.pem").string(), (dir / "up.key").string());
  }
  std::string root() const { return (dir / "root.pem").string(); }
};

Peers& peers() {
  static Peers p;  // its upstreams are stopped at exit
  return p;
}

struct Engine {
  std::shared_ptr<FlowStore> store = std::make_shared<FlowStore>();
  std::unique_ptr<Proxy> proxy;
  std::uint16_t main_port = 0, device_port = 0;
  std::map<std::uint32_t, FlowSummary> seen;

  explicit Engine(std::vector<Rule> rules = {}, bool loopback_device = false) {
    ProxyOptions o;
    o.decrypt.all = true;
    o.extra_roots = {peers().upstream_cert};
    o.devices = {{"dev1", "Pixel", 0}};
    o.ca = peers().ca;
    o.store = store;
    o.loopback_device = loopback_device;
    auto compiled = RuleSet::compile(rules);
    EXPECT_TRUE(compiled.has_value());
    o.rules = std::make_shared<const RuleSet>(std::move(*compiled));
    proxy = Proxy::start(std::move(o));
    auto [port, devices] = proxy->bound();
    main_port = port;
    device_port = devices.at(0).second;
  }

  std::string via_device() const { return " -x http://127.0.0.1:" + std::to_string(device_port) + " "; }
  std::string via_main() const { return " -x http://127.0.0.1:" + std::to_string(main_port) + " "; }

  // Every flow seen so far, in its latest state, once `count` flows have settled.
  std::vector<FlowSummary> settled(std::size_t count) { return test::settled(*store, seen, count); }
};

std::string curl(const std::string& args) { return run("curl -sS -m 60 " + args + " 2>&1"); }
std::string http_url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(peers().http->port) + path; }
std::string https_url(const std::string& host, const std::string& path) {
  return "https://" + host + ":" + std::to_string(peers().https->port) + path;
}

TEST(ProxyEngine, DeviceTrafficIsRecordedAndLocalTrafficOnlyForwarded) {
  Engine e;
  EXPECT_EQ(curl(e.via_main() + http_url("/index.txt")), "hello\n");
  EXPECT_EQ(curl(e.via_device() + http_url("/index.txt")), "hello\n");
  auto flows = e.settled(1);
  ASSERT_EQ(flows.size(), 1u);  // the plain local curl left nothing
  const FlowSummary& f = flows[0];
  EXPECT_EQ(f.state, FlowState::done);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.url, http_url("/index.txt"));
  EXPECT_EQ(f.response_size, 6);
  ASSERT_TRUE(f.client);
  EXPECT_EQ(f.client->name, "Pixel");
  EXPECT_EQ(f.client->id, "dev1");
  EXPECT_EQ(f.client->kind, ClientKind::device);
}

TEST(ProxyEngine, LoopbackDeviceRecordsLocalTrafficWithoutAClient) {
  Engine e({}, true);
  EXPECT_EQ(curl(e.via_main() + http_url("/index.txt")), "hello\n");
  auto flows = e.settled(1);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_FALSE(flows[0].client.has_value());
}

TEST(ProxyEngine, TrustedClientsAreInterceptedAndARefusalTunnelsTheNextConnect) {
  Engine e;
  const std::string up = peers().dir.string() + "/up.pem";
  EXPECT_EQ(curl(e.via_device() + "--cacert " + peers().root() + " " + https_url("localhost", "/index.txt")), "hello\n");
  auto flows = e.settled(1);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].scheme, "https");
  EXPECT_EQ(flows[0].status, 200);

  // Without the root curl refuses the leaf with an alert: one failed, untrusted tunnel flow.
  EXPECT_THAT(curl(e.via_device() + "--cacert " + up + " " + https_url("localhost", "/index.txt")),
              HasSubstr("SSL certificate problem"));
  flows = e.settled(2);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[1].method, "CONNECT");
  EXPECT_EQ(flows[1].state, FlowState::failed);
  EXPECT_TRUE(flows[1].untrusted);
  EXPECT_EQ(flows[1].error->size(), 103u);

  // The next CONNECT to that host, in any case, is relayed to the real server.
  EXPECT_EQ(curl(e.via_device() + "--cacert " + up + " --connect-to LOCALHOST:" +
                 std::to_string(peers().https->port) + ":localhost:" + std::to_string(peers().https->port) + " " +
                 https_url("localhost", "/index.txt")),
            "hello\n");
  flows = e.settled(3);
  ASSERT_EQ(flows.size(), 3u);
  EXPECT_EQ(flows[2].state, FlowState::tunnel);
  EXPECT_GT(flows[2].request_size, 0);
  EXPECT_GT(flows[2].response_size, 6);

  e.proxy->forget_refusals();
  EXPECT_THAT(curl(e.via_device() + "--cacert " + up + " " + https_url("localhost", "/index.txt")),
              HasSubstr("SSL certificate problem"));
}

TEST(ProxyEngine, Http2InATunnelFallsBackToHttp11) {
  Engine e;
  EXPECT_EQ(curl(e.via_device() + "--http2 -o /dev/null -w '%{http_version}' --cacert " + peers().root() + " " +
                 https_url("127.0.0.1", "/index.txt")),
            "1.1");
}

TEST(ProxyEngine, OpensslSeesTheLeafAndTheRoot) {
  Engine e;
  const std::string out = run("echo | openssl s_client -alpn http/1.1 -proxy 127.0.0.1:" +
                              std::to_string(e.device_port) + " -connect example.test:443 -servername example.test"
                              " -showcerts -CAfile " + peers().root() + " 2>&1");
  EXPECT_THAT(out, HasSubstr("s:CN = example.test"));
  EXPECT_THAT(out, HasSubstr("i:CN = Tovran Proxy, O = Tovran"));
  EXPECT_THAT(out, HasSubstr("ALPN protocol: http/1.1"));
  EXPECT_THAT(out, HasSubstr("Verify return code: 0 (ok)"));
}

TEST(ProxyEngine, UnreachableUpstreamsAreAnswered502) {
  Engine e;
  const std::string out = curl(e.via_device() + "http://127.0.0.1:9/x");
  EXPECT_EQ(out, "Proxy could not reach 127.0.0.1:9: Connection refused");
  auto flows = e.settled(1);
  EXPECT_EQ(flows.at(0).error, "Connection refused");
}

TEST(ProxyEngine, AHandlerThatThrowsOnTheRuntimeLosesOnlyItsOwnWork) {
  Engine e;
  const std::uint64_t before = runtime_handler_failures();
  // One throwing handler per runtime thread: either would have ended the process.
  for (const auto& worker : e.proxy->shared()->workers) {
    boost::asio::post(worker, [] { throw std::runtime_error("a handler that fails"); });
  }
  EXPECT_EQ(curl(e.via_device() + http_url("/index.txt")), "hello\n");
  EXPECT_EQ(curl(e.via_main() + http_url("/index.txt")), "hello\n");
  EXPECT_EQ(runtime_handler_failures(), before + e.proxy->shared()->workers.size());
}

TEST(ProxyEngine, OwnPageAndCertificatePaths) {
  Engine e;
  const std::string cert = peers().ca->download_pem();
  const std::string port = std::to_string(e.main_port);
  struct Case {
    std::string url;
    bool certificate;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/x.crt", true},   {"http://127.0.0.1:" + port + "/a/b.pem", true},
      {"http://PROXY.tovran.test/cert", true},          {"http://127.0.0.1:" + port + "/cert/", false},
      {"http://localhost:" + port + "/CERT", false},    {"http://proxy.tovran.test:9/", false},
  };
  for (const auto& c : cases) {
    const std::string out = curl(e.via_device() + c.url);
    if (c.certificate) {
      EXPECT_EQ(out, cert) << c.url;
    } else {
      EXPECT_THAT(out, HasSubstr("This device is going through Tovran on port " + port + ".")) << c.url;
    }
  }
  // Origin form on the listener itself.
  EXPECT_THAT(curl("http://127.0.0.1:" + port + "/"), HasSubstr("Download certificate"));
  EXPECT_TRUE(e.settled(0).empty());
}

TEST(ProxyEngine, HopByHopAndHostHeaders) {
  Engine e;
  const std::string out =
      curl(e.via_device() + "-H 'Connection: keep-alive, X-Debug' -H 'X-Debug: 1' -H 'TE: gzip, trailers' "
                            "-H 'Proxy-Authorization: Basic eA==' -H 'X-Kept: 2' " + http_url("/echo"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("x-debug")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("proxy-authorization")));
  EXPECT_THAT(out, HasSubstr("[\"te\", \"trailers\"]"));
  EXPECT_THAT(out, HasSubstr("[\"x-kept\", \"2\"]"));
  EXPECT_THAT(out, HasSubstr("[\"host\", \"127.0.0.1:" + std::to_string(peers().http->port) + "\"]"));
  EXPECT_THAT(curl(e.via_device() + "-H 'Host: other.test' " + http_url("/echo")),
              HasSubstr("[\"host\", \"other.test\"]"));
}

TEST(ProxyEngine, RulesBlockMockEditAndRedirect) {
  Action::Mock mock{42, {{"Content-Length", "99"}, {"Connection", "close"}, {"X-Mock", "yes"}}, "mocked"};
  Action::Mock interim{150, {}, "not interim"};
  Action::Headers edits{{{"X-Added", "1"}}, {{"X-Answer", "2"}}};
  Action::MapRemote remote{http_url("/index.txt")};
  Engine e({
      rule("block", "*/blocked*", {Action::Block{}}),
      rule("mock", "*/mocked*", {mock}),
      rule("interim", "*/interim*", {interim}),
      rule("edit", "*/echo*", {edits}),
      rule("remote", "*/elsewhere*", {remote}),
  });
  EXPECT_THAT(curl(e.via_device() + "-d 'upload' " + http_url("/blocked")), HasSubstr("Empty reply from server"));
  const std::string mocked = curl(e.via_device() + "-i " + http_url("/mocked"));
  EXPECT_THAT(mocked, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(mocked, HasSubstr("x-mock: yes\r\n"));
  EXPECT_THAT(mocked, HasSubstr("content-length: 6\r\n"));
  EXPECT_THAT(mocked, ::testing::EndsWith("\r\n\r\nmocked"));
  EXPECT_THAT(curl(e.via_device() + "-i " + http_url("/interim")), StartsWith("HTTP/1.1 200 OK\r\n"));
  const std::string edited = curl(e.via_device() + "-i " + http_url("/echo"));
  EXPECT_THAT(edited, HasSubstr("[\"x-added\", \"1\"]"));
  EXPECT_THAT(edited, HasSubstr("x-answer: 2\r\n"));
  EXPECT_EQ(curl(e.via_device() + "http://elsewhere.test/elsewhere"), "hello\n");

  auto flows = e.settled(5);
  ASSERT_EQ(flows.size(), 5u);
  EXPECT_EQ(flows[0].state, FlowState::failed);
  EXPECT_EQ(flows[0].error, "Blocked by a rule");
  EXPECT_EQ(flows[0].request_size, 6);  // the blocked upload was read through and recorded
  EXPECT_TRUE(flows[1].mocked);
  EXPECT_EQ(flows[1].status, 200);
  EXPECT_EQ(flows[2].status, 200);
  EXPECT_THAT(flows[3].rules, ::testing::ElementsAre("edit"));
  EXPECT_EQ(flows[4].remote, http_url("/index.txt"));
}

TEST(ProxyEngine, StoppingFailsHeldFlows) {
  Engine e;
  auto blank = [] { return FlowStore::blank("GET", "http://a.test/", "http", "a.test", "/", std::nullopt); };
  const std::uint32_t a = e.store->insert(blank(), "HTTP/1.1", {});
  const std::uint32_t b = e.store->insert(blank(), "HTTP/1.1", {});
  {
    std::lock_guard lock(e.proxy->shared()->holds_mutex);
    e.proxy->shared()->holds[a];
    e.proxy->shared()->holds[b];
  }
  e.proxy.reset();
  for (std::uint32_t id : {a, b}) EXPECT_EQ(e.store->summary(id)->error, "Proxy stopped while it was held");
}

TEST(ProxyEngine, FlowsReachingTheirBreakpointAsTheProxyStopsReadTheStop) {
  // A hold entered after the stop had taken the held flows waited until the stop closed its
  // client's connection and read "The client closed the connection while it was held"; one whose
  // pause was recorded just after the stop failed it stayed shown as held.
  struct Case {
    const char* label;
    bool stop_before_the_hold;
  } cases[] = {{"breakpoint reached once the stop began", true},
               {"pause recorded behind the stop's failing of the flow", false}};
  for (const auto& c : cases) {
    Engine e;
    const auto shared = e.proxy->shared();
    const std::uint32_t id =
        e.store->insert(FlowStore::blank("GET", "http://a.test/", "http", "a.test", "/", std::nullopt), "HTTP/1.1", {});
    boost::asio::io_context io;
    std::exception_ptr ended;
    bool returned = false;
    if (c.stop_before_the_hold) stop_holds(*shared);
    boost::asio::co_spawn(io, hold(shared, id, Side::request, "rule"), [&](std::exception_ptr error, Resume) {
      ended = error;
      returned = !error;
    });
    io.poll();
    if (!c.stop_before_the_hold) {
      stop_holds(*shared);
      shared->store->pause(id, Hold{Side::request, "rule"});
      io.poll();
    }
    const auto summary = e.store->summary(id);
    EXPECT_EQ(summary->error, "Proxy stopped while it was held") << c.label;
    EXPECT_FALSE(summary->paused) << c.label;
    EXPECT_FALSE(returned) << c.label;
    EXPECT_TRUE(ended) << c.label;
  }
}

TEST(ProxyLifecycle, PortScansAndDeviceListeners) {
  boost::asio::io_context io;
  auto first = server::bind(io.get_executor(), 0);
  const std::uint16_t p = first.local_endpoint().port();
  std::optional<boost::asio::ip::tcp::acceptor> second;
  try {
    second.emplace(server::bind(io.get_executor(), p + 1));
  } catch (const Error&) {
    GTEST_SKIP() << "the port after the system's choice is in use";
  }
  if (second->local_endpoint().port() != p + 1) GTEST_SKIP() << "the port after the system's choice is in use";
  auto third = server::bind(io.get_executor(), p);
  EXPECT_GE(third.local_endpoint().port(), p + 2);

  // Near the top the scan stops at 65535 and says so.
  std::vector<boost::asio::ip::tcp::acceptor> taken;
  for (unsigned port = 65530; port <= 65535; ++port) {
    try {
      taken.push_back(server::bind(io.get_executor(), static_cast<std::uint16_t>(port)));
    } catch (const Error&) {
    }
  }
  try {
    server::bind(io.get_executor(), 65530);
    ADD_FAILURE() << "every port up to 65535 was taken";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), StartsWith("No free port from 65530 to 65535: "));
  }

  Engine engine;
  const std::uint16_t again = engine.proxy->listen({"dev1", "Other", 1});
  EXPECT_EQ(again, engine.device_port);
  const std::uint16_t busy = engine.proxy->listen({"dev2", "Busy", engine.main_port});
  EXPECT_NE(busy, engine.main_port);
  engine.proxy->unlisten("dev1");
  engine.proxy->unlisten("nobody");
  EXPECT_EQ(engine.proxy->bound().second.size(), 1u);
  EXPECT_THAT(curl(engine.via_device() + http_url("/index.txt")), HasSubstr("Failed to connect"));
  EXPECT_NE(engine.proxy->listen({"dev1", "Pixel", 0}), 0);
  EXPECT_EQ(engine.proxy->bound().second.size(), 2u);
}

TEST(ProxyLifecycle, SettersKeepTheOldStateOnError) {
  Engine e;
  Peer device{FlowClient{"Pixel", ClientKind::device, "dev1"}, false};
  EXPECT_TRUE(e.proxy->shared()->decrypts("api.test", device));
  e.proxy->shared()->refuse(device, "API.test");
  EXPECT_FALSE(e.proxy->shared()->decrypts("api.TEST", device));
  EXPECT_FALSE(e.proxy->set_decrypt({{"\xff"}, false}).has_value());
  EXPECT_FALSE(e.proxy->shared()->decrypts("api.test", device));  // refusal kept
  EXPECT_TRUE(e.proxy->set_decrypt({{"*.example.com"}, false}).has_value());
  EXPECT_TRUE(e.proxy->shared()->decrypts("API.Example.com", device));
  EXPECT_FALSE(e.proxy->shared()->decrypts("example.com", device));
  Rule bad = rule("bad", "(?<=x)", {Action::Block{}});
  bad.regex = true;
  auto refused = e.proxy->set_rules({bad});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), StartsWith("bad: "));
}

}  // namespace
}  // namespace tovran::proxy::server
