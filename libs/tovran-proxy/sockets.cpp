#include "tovran-proxy/sockets.hpp"

#include <sys/socket.h>

namespace tovran::proxy::server {

bool SocketSet::add(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  ++fds_[fd];
  return true;
}

void SocketSet::remove(int fd) {
  std::lock_guard lock(mutex_);
  if (auto it = fds_.find(fd); it != fds_.end() && --it->second == 0) fds_.erase(it);
}

void SocketSet::stop_all() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (const auto& [fd, holders] : fds_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tovran::proxy::server
