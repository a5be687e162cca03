#include "tovran-proxy/sockets.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace tovran::proxy::server {
namespace {

// Whether the peer of `fd` has seen its side shut down (end of stream), without waiting.
bool shut_down(int peer) {
  char byte = 0;
  return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(SocketSet, AStopShutsDownEverySocketStillTrackedHandOversIncluded) {
  // A CONNECT's socket goes from the connection's task to the tunnel's, each tracking it: the
  // first letting go after the second had taken it untracked the socket, and a stop left a
  // decrypted tunnel open (its thread, its flows, and an exiting host waiting on them).
  struct Case {
    const char* label;
    bool handed_over;      // a second holder tracks the socket before the first lets go
    bool second_let_go;    // the second holder has let go too before the stop
    bool shut;
  } cases[] = {
      {"tracked by one holder", false, false, true},
      {"handed from one holder to another", true, false, true},
      {"let go by both holders", true, true, false},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    SocketSet set;
    std::optional<Tracked> first(std::in_place, set, pair[0]);
    std::optional<Tracked> second;
    if (c.handed_over) {
      second.emplace(set, pair[0]);
      first.reset();
      if (c.second_let_go) second.reset();
    }
    set.stop_all();
    EXPECT_EQ(shut_down(pair[1]), c.shut) << c.label;
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace tovran::proxy::server
