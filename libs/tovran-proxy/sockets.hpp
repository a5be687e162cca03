#pragma once

#include <mutex>
#include <unordered_map>

namespace tovran::proxy::server {

// The open sockets of one proxy. Stopping shuts every one down, so each task waiting on one
// ends by itself and the runtime runs out of work: it is never torn down under a live task.
// A socket handed from one task to another (a CONNECT's to its tunnel, an upgrade's to its relay)
// is tracked by both for a moment, and stays tracked until the last of them lets go.
class SocketSet {
 public:
  // False once stopping: the caller closes the socket at once.
  bool add(int fd);
  void remove(int fd);
  void stop_all();

 private:
  std::mutex mutex_;
  std::unordered_map<int, unsigned> fds_;  // how many holders track each
  bool stopping_ = false;
};

// Tracks a socket for as long as it lives; declare it after the socket so it goes first.
class Tracked {
 public:
  Tracked(SocketSet& set, int fd) : set_(set), fd_(fd), live_(set.add(fd)) {}
  ~Tracked() {
    if (live_) set_.remove(fd_);
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  bool live() const { return live_; }

 private:
  SocketSet& set_;
  int fd_;
  bool live_;
};

}  // namespace tovran::proxy::server
