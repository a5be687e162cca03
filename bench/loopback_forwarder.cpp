// The least a proxy can do: each connection made to it on 127.0.0.1 is joined to a connection to
// 127.0.0.1:<target port>, and the bytes are copied both ways by a thread per direction with
// blocking reads and writes (no parsing, no event loop, no recording). The proxy benchmark runs
// it beside the proxy to show what one extra loopback hop costs on the machine at hand.
// Usage: loopback_forwarder <target port>; prints the port it listens on. Ends with its parent's
// signal.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// Copies `from` to `to` until `from` ends, then ends `to`'s writing side.
void pump(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = ::write(to, buffer + at, static_cast<std::size_t>(n - at));
      if (w <= 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      at += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: loopback_forwarder <target port>\n");
    return 2;
  }
  const unsigned target = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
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
    if (client < 0) continue;
    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = loopback(target);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(client);
      if (upstream >= 0) ::close(upstream);
      continue;
    }
    no_delay(client);
    no_delay(upstream);
    // Each direction's thread closes nothing: the two descriptors go when both directions have
    // ended, which the second thread to finish sees.
    auto ends = std::make_shared<std::atomic<int>>(2);
    auto run = [ends, client, upstream](int from, int to) {
      pump(from, to);
      if (ends->fetch_sub(1) == 1) {
        ::close(client);
        ::close(upstream);
      }
    };
    std::thread(run, client, upstream).detach();
    std::thread(run, upstream, client).detach();
  }
}
