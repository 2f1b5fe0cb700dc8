#include "cmd/tsy-devices/device/write_gate.h"

#include <algorithm>
#include <utility>

namespace tsydevices::device {

std::shared_ptr<WriteGate> WriteGate::New(base::TimeSource* clock, base::Duration longest) {
  return std::shared_ptr<WriteGate>(new WriteGate(clock, longest));
}

WriteGate::WriteGate(base::TimeSource* clock, base::Duration longest)
    : clock_(base::TimeOf(clock)), longest_(std::max(longest, kFirstPause)) {}

WriteGate::~WriteGate() { timer_.Stop(); }

void WriteGate::Enter(std::function<void(bool probe)> go) {
  bool probe = false;
  {
    std::lock_guard lock(mu_);
    if (paused_) {
      if (!probe_due_) {
        waiting_.push_back(std::move(go));
        return;
      }
      probe_due_ = false;
      probe = true;
      ArmLocked();
    }
  }
  go(probe);
}

void WriteGate::Outcome(bool probe, bool ok) {
  std::deque<std::function<void(bool)>> released;
  {
    std::lock_guard lock(mu_);
    if (ok) {
      if (!paused_) return;
      paused_ = false;
      probe_due_ = false;
      pause_ = kFirstPause;
      timer_.Stop();
      released.swap(waiting_);
    } else if (!paused_) {
      paused_ = true;
      pause_ = kFirstPause;
      ArmLocked();
    } else if (probe) {
      // Writes that were under way when the pause began fail too; only a probe's failure
      // says that the store still fails.
      pause_ = std::min(pause_ * 2, longest_);
      ArmLocked();
    }
  }
  for (auto& go : released) go(false);
}

void WriteGate::ArmLocked() {
  timer_.Stop();
  std::weak_ptr<WriteGate> weak = weak_from_this();
  timer_ = clock_.AfterFunc(pause_, [weak] {
    if (auto self = weak.lock()) self->OnPauseEnd();
  });
}

void WriteGate::OnPauseEnd() {
  std::function<void(bool)> go;
  {
    std::lock_guard lock(mu_);
    if (!paused_) return;
    if (waiting_.empty()) {
      probe_due_ = true;
      return;
    }
    go = std::move(waiting_.front());
    waiting_.pop_front();
    ArmLocked();
  }
  go(true);
}

}  // namespace tsydevices::device
