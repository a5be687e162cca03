// Whole exchanges through a running proxy, as its listeners serve them: the input is what an app
// sends (request heads and bodies, pipelined or not), then a NUL byte, then what the server
// answers to every request (response heads, interim answers, bodies framed any way). A rule maps
// every request to the fake server on 127.0.0.1, so nothing leaves the machine.
//
// Checked: nothing the two sides send makes a handler throw into the runtime (the host would end),
// the proxy answers with an HTTP/1.1 status line or not at all, a status line never carries a
// placeholder for a reason, and the listener still serves a plain request after every input.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tovran-proxy/ca.hpp"
#include "tovran-proxy/headers.hpp"
#include "tovran-proxy/proxy.hpp"
#include "tovran-proxy/rule.hpp"
#include "tovran-proxy/rule_set.hpp"

using namespace tovran::proxy;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Waits up to `limit` for the socket to become readable (or writable). libFuzzer's timer signal
// lands on this thread every few seconds; a wait it interrupts goes on for what is left, or a
// proxy that answers in time would look silent.
bool ready(int fd, short events, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n >= 0 || errno != EINTR) return n > 0;
  }
}

ssize_t receive(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do n = ::recv(fd, buffer, size, 0);
  while (n < 0 && errno == EINTR);
  return n;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0) std::abort();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // A signal cut the wait short; the connection goes on and ends as it would have.
    int error = 0;
    socklen_t length = sizeof error;
    if (errno != EINTR || !ready(fd, POLLOUT, 5s) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      std::abort();
    }
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Reads what comes until the peer closes, nothing comes for `first` (before any byte) or `idle`
// (after), `until` has passed or what came `ends_with` the given text.
std::string read_for(int fd, std::chrono::milliseconds idle, std::chrono::milliseconds first, Clock::time_point until,
                     std::string_view ends_with = {}) {
  std::string out;
  char buffer[16384];
  while (Clock::now() < until && ready(fd, POLLIN, out.empty() ? first : idle)) {
    const ssize_t n = receive(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (!ends_with.empty() && out.ends_with(ends_with)) break;
  }
  return out;
}

void send_all(int fd, std::string_view bytes, Clock::time_point until) {
  while (!bytes.empty() && Clock::now() < until && ready(fd, POLLOUT, 100ms)) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The fake server: every connection gets the answer current when it came once its first head is
// in, then its writing side closes; what the proxy still sends is read and dropped for a moment.
class Server {
 public:
  Server() : fd_(listen_loopback(port)) {
    std::thread([this] { serve(); }).detach();
  }
  void set_answer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::uint16_t port = 0;

 private:
  // Each connection on a thread of its own, so one the proxy holds open delays no other.
  void serve() {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      std::thread([fd, answer = std::move(answer)] { answer_one(fd, answer); }).detach();
    }
  }

  static void answer_one(int fd, const std::string& answer) {
    const auto until = Clock::now() + 2s;
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < until && ready(fd, POLLIN, 500ms)) {
      const ssize_t n = receive(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    send_all(fd, answer, until);
    ::shutdown(fd, SHUT_WR);
    read_for(fd, 20ms, 20ms, until);
    ::close(fd);
  }

  int fd_;
  std::mutex mutex_;
  std::string answer_;
};

struct Harness {
  Server upstream;
  std::unique_ptr<server::Proxy> proxy;
  std::uint16_t port = 0;

  Harness() {
    server::ProxyOptions options;
    options.ca = ca::CertificateAuthority::generate();
    options.devices = {{"fuzz", "Fuzz", 0}};
    Rule everything;
    everything.id = everything.name = "to the fake server";
    everything.enabled = true;
    everything.url = "*";
    everything.action.kind = Action::MapRemote{"http://127.0.0.1:" + std::to_string(upstream.port)};
    auto rules = RuleSet::compile({everything});
    if (!rules) std::abort();
    options.rules = std::make_shared<const RuleSet>(std::move(*rules));
    proxy = server::Proxy::start(std::move(options));
    port = proxy->bound().second.at(0).second;
  }

  // One client connection: sends `request`, then reads the answers (`first` and `idle` as
  // `read_for` takes them); a client that got nothing then closes its sending side, so a body the
  // proxy still waits for ends.
  std::string exchange(std::string_view request, std::chrono::milliseconds first, std::chrono::milliseconds idle,
                       std::string_view ends_with = {}) {
    const int fd = connect_loopback(port);
    const auto until = Clock::now() + 8s;
    send_all(fd, request, until);
    std::string answer = read_for(fd, idle, first, until, ends_with);
    if (answer.empty()) {
      ::shutdown(fd, SHUT_WR);
      answer = read_for(fd, idle, first, until);
    }
    ::close(fd);
    return answer;
  }
};

Harness& harness() {
  static Harness* h = new Harness();  // kept for the process: its runtime's threads outlive inputs
  return *h;
}

// The answer's first line, once it came whole (a slow proxy may have sent only part of it).
void check_answer(std::string_view answer) {
  const std::size_t end = answer.find("\r\n");
  if (end == std::string_view::npos) {
    if (!std::string_view("HTTP/1.1 ").starts_with(answer.substr(0, 9))) std::abort();
    return;
  }
  const std::string_view line = answer.substr(0, end);
  if (!line.starts_with("HTTP/1.1 ") || line.size() < 13 || line[12] != ' ') std::abort();
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') std::abort();
  }
  if (line.find("<unknown-status>") != std::string_view::npos) std::abort();
}

}  // namespace

// Heads past a handful of names are looked up through an index: small inputs reach it too.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovran::proxy::server::HeaderMap::index_past(2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A tunnel would go wherever the input says: the fuzzer never opens one.
  if (input.find("CONNECT") != std::string_view::npos) return 0;
  const std::size_t split = input.find('\0');
  const std::string_view request = input.substr(0, split);
  const std::string_view answer = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  Harness& h = harness();
  h.upstream.set_answer(std::string(answer));
  check_answer(h.exchange(request, 300ms, 25ms));
  if (server::runtime_handler_failures() != 0) std::abort();

  // The listener still serves.
  h.upstream.set_answer("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
  const std::string plain =
      h.exchange("GET http://fuzz.test/after HTTP/1.1\r\nhost: fuzz.test\r\n\r\n", 4s, 4s, "\r\n\r\nok");
  if (!plain.starts_with("HTTP/1.1 200 OK\r\n") || !plain.ends_with("\r\n\r\nok")) {
    std::fprintf(stderr, "a plain request after the input got: \"%s\"\n", plain.c_str());
    std::abort();
  }
  return 0;
}
