#include "tovran-proxy/sockets.hpp"

#include <sys/socket.h>

namespace tovran::proxy::server {

bool SocketSet::add(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  fds_.insert(fd);
  return true;
}

void SocketSet::remove(int fd) {
  std::lock_guard lock(mutex_);
  fds_.erase(fd);
}

void SocketSet::stop_all() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tovran::proxy::server
