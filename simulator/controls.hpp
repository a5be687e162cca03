#pragma once

#include <mutex>
#include <vector>

namespace tovran::simulator {

// Keyframe, pause and resume requests read but not yet run on the encoding queue. The reader hands
// them over at once however fast they come, while each may cost an encode (and none runs while
// the host reads no output), so a request that those waiting already answer is not kept: a
// keyframe behind any request (a keyframe or resume makes one; while paused it would do nothing),
// and a pause or resume behind a pause or resume, which it replaces, since the later one decides.
// At most two requests ever wait: a keyframe, then a pause or resume.
class PendingControls {
 public:
  enum class Control { keyframe, pause, resume };

  // Adds a request; true when none was waiting: the caller queues one task that runs take()'s.
  bool add(Control control);
  // The requests that wait, oldest first, leaving none.
  std::vector<Control> take();

 private:
  std::mutex lock_;
  std::vector<Control> pending_;
};

}  // namespace tovran::simulator
