#include "controls.hpp"

#include <utility>

namespace tovran::simulator {

bool PendingControls::add(Control control) {
  std::lock_guard guard(lock_);
  if (pending_.empty()) {
    pending_.push_back(control);
    return true;
  }
  if (control == Control::keyframe) return false;
  if (pending_.back() == Control::keyframe) {
    pending_.push_back(control);
  } else {
    pending_.back() = control;
  }
  return false;
}

std::vector<PendingControls::Control> PendingControls::take() {
  std::lock_guard guard(lock_);
  return std::exchange(pending_, {});
}

}  // namespace tovran::simulator
