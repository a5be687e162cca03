#include "tovran-lsp/outbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>

#include <cerrno>

namespace tovran::lsp {

namespace {

ssize_t write_all_parts(int fd, iovec* parts, int count) {
  ssize_t n;
  do {
    n = ::writev(fd, parts, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

// One write with SIGPIPE held back: a server that went away makes it fail with EPIPE, and the
// signal must not end the host. A signal it raised is taken before the mask is restored. Where
// the process ignores SIGPIPE (node does from its start) the write goes out as it is: the mask
// and its restoring would be two more system calls on every request.
ssize_t write_quietly(int fd, iovec* parts, int count) {
  struct sigaction now {};
  if (::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) return write_all_parts(fd, parts, count);
  sigset_t pipe_only;
  sigset_t before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  const ssize_t n = write_all_parts(fd, parts, count);
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return n;
}

}  // namespace

Outbox::Outbox(Fd input, std::size_t bound) : bound_(bound), input_(std::move(input)) {
  // Senders write from threads that must not wait for a server that is not reading.
  const int flags = ::fcntl(input_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(input_.get(), F_SETFL, flags | O_NONBLOCK);
}

Outbox::Put Outbox::send(std::string body) {
  Frame frame{"Content-Length: " + std::to_string(body.size()) + "\r\n\r\n", std::move(body)};
  std::unique_lock lock(mutex_);
  if (closed_ || broken_) return Put::gone;
  if (writing_ || !queued_.empty()) {
    if (queued_.size() >= bound_) return Put::full;
    queued_.push_back(std::move(frame));
    changed_.notify_all();
    return Put::ok;
  }
  writing_ = true;
  lock.unlock();
  const Wrote wrote = write_some(frame);
  lock.lock();
  writing_ = false;
  if (wrote == Wrote::broken) {
    broken_ = true;
    queued_.clear();
    changed_.notify_all();
    return Put::gone;
  }
  // Frames queued meanwhile came later than this one.
  if (wrote == Wrote::part) queued_.push_front(std::move(frame));
  if (!queued_.empty() || closed_) changed_.notify_all();
  return Put::ok;
}

void Outbox::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !writing_ && (!queued_.empty() || closed_ || broken_); });
    if (broken_ || queued_.empty()) break;
    Frame frame = std::move(queued_.front());
    queued_.pop_front();
    writing_ = true;
    lock.unlock();
    const Wrote wrote = write_blocking(frame);
    lock.lock();
    writing_ = false;
    if (wrote == Wrote::broken) break;
  }
  broken_ = true;
  queued_.clear();
  input_.reset();
}

void Outbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void Outbox::abandon() {
  std::unique_lock lock(mutex_);
  broken_ = true;
  queued_.clear();
  changed_.wait(lock, [&] { return !writing_; });
  input_.reset();
}

Outbox::Wrote Outbox::write_some(Frame& frame) noexcept {
  const std::size_t total = frame.header.size() + frame.body.size();
  while (frame.done < total) {
    iovec parts[2];
    int count = 0;
    if (frame.done < frame.header.size()) {
      parts[count++] = {frame.header.data() + frame.done, frame.header.size() - frame.done};
      parts[count++] = {frame.body.data(), frame.body.size()};
    } else {
      parts[count++] = {frame.body.data() + (frame.done - frame.header.size()), total - frame.done};
    }
    const ssize_t n = write_quietly(input_.get(), parts, count);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Wrote::part : Wrote::broken;
    frame.done += static_cast<std::size_t>(n);
  }
  return Wrote::all;
}

Outbox::Wrote Outbox::write_blocking(Frame& frame) noexcept {
  for (;;) {
    const Wrote wrote = write_some(frame);
    if (wrote != Wrote::part) return wrote;
    pollfd room{input_.get(), POLLOUT, 0};
    while (::poll(&room, 1, -1) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace tovran::lsp
