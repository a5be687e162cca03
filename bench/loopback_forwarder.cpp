// The least a proxy can do: each connection made to it on 127.0.0.1 is joined to a connection to
// 127.0.0.1:<target port>, and the bytes are copied both ways by a thread per direction with
// blocking reads and writes (no parsing of what it copies, no event loop, no recording). The proxy benchmark runs
// it beside the proxy to show what one extra loopback hop costs on the machine at hand.
// Given --connect, it stands for an app that tunnels through a proxy instead: each connection is
// joined to the proxy at 127.0.0.1:<proxy port>, which is first asked `CONNECT <host:port>` and
// must answer 200; bytes the proxy sent behind its answer go on to the client.
// Usage: loopback_forwarder <target port>
//        loopback_forwarder --connect <proxy port> <host:port>
// Prints the port it listens on. Ends with its parent's signal.

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

sockaddr_in loopback(unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool write_all(int fd, const char* data, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    const ssize_t w = ::write(fd, data + at, size - at);
    if (w <= 0) return false;
    at += static_cast<std::size_t>(w);
  }
  return true;
}

// Asks the proxy on `fd` for a tunnel to `authority` and reads its answer head; what came behind
// the head is written to `client`. False when the proxy refused, closed or sent a head past 16 KiB.
bool open_tunnel(int fd, const std::string& authority, int client) {
  const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  if (!write_all(fd, request.data(), request.size())) return false;
  std::string head;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      // "HTTP/1.1 200 ..." : the status is the second word.
      const std::string_view line(head.data(), head.find("\r\n"));
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos || line.substr(space + 1, 3) != "200") return false;
      const std::size_t rest = end + 4;
      return rest == head.size() || write_all(client, head.data() + rest, head.size() - rest);
    }
    if (head.size() > 16384) return false;
  }
}

// Copies `from` to `to` until `from` ends, then ends `to`'s writing side.
void pump(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) break;
    if (!write_all(to, buffer, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// Joins an accepted client to its upstream, copying both ways: this thread one direction, a
// second thread the other. Each closes nothing: the two descriptors go when both directions have
// ended, which the second thread to finish sees.
void serve(int client, unsigned port, const std::string& tunnel_to) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in to = loopback(port);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(client);
    if (upstream >= 0) ::close(upstream);
    return;
  }
  no_delay(client);
  no_delay(upstream);
  if (!tunnel_to.empty() && !open_tunnel(upstream, tunnel_to, client)) {
    ::close(client);
    ::close(upstream);
    return;
  }
  auto ends = std::make_shared<std::atomic<int>>(2);
  auto run = [ends, client, upstream](int from, int into) {
    pump(from, into);
    if (ends->fetch_sub(1) == 1) {
      ::close(client);
      ::close(upstream);
    }
  };
  std::thread(run, upstream, client).detach();
  run(client, upstream);
}

}  // namespace

int main(int argc, char** argv) {
  const bool tunnel = argc == 4 && std::strcmp(argv[1], "--connect") == 0;
  if (argc != 2 && !tunnel) {
    std::fprintf(stderr, "usage: loopback_forwarder <target port>\n"
                         "       loopback_forwarder --connect <proxy port> <host:port>\n");
    return 2;
  }
  const unsigned port = static_cast<unsigned>(std::strtoul(argv[tunnel ? 2 : 1], nullptr, 10));
  const std::string tunnel_to = tunnel ? argv[3] : "";
  // A client that leaves while its answer is still being copied must end that copy, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("loopback_forwarder");
    return 1;
  }
  std::printf("%u\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client >= 0) std::thread(serve, client, port, tunnel_to).detach();
  }
}
