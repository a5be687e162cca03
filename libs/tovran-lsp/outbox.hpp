#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "tovran-work/fd.hpp"

namespace tovran::lsp {

// Messages on their way to a server's input. A sender that finds nothing queued or being written
// writes its frame itself, without waiting for the pipe; what the pipe does not take at once is
// queued for the writer thread, which waits for room. A thread wake-up per message would cost
// more than a small request's whole round trip.
class Outbox {
 public:
  enum class Put { ok, full, gone };

  Outbox(Fd input, std::size_t bound);

  // Never waits for the server: `full` when `bound` frames are already queued, `gone` once the
  // input is closed or broken.
  Put send(std::string body);

  // The writer thread: writes queued frames until the outbox is closed and drained or the server
  // stops taking its input, then closes the input.
  void run();

  // No more messages; what is queued still goes out.
  void close();
  // The writer failed: nothing more is sent, and the input closes once no sender is writing.
  void abandon();

 private:
  struct Frame {
    std::string header;
    std::string body;
    std::size_t done = 0;  // bytes of header and body written
  };
  enum class Wrote { all, part, broken };
  Wrote write_some(Frame& frame) noexcept;
  Wrote write_blocking(Frame& frame) noexcept;

  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Frame> queued_;
  bool writing_ = false;  // a sender or the writer thread holds the input
  bool closed_ = false;
  bool broken_ = false;
  Fd input_;
};

}  // namespace tovran::lsp
