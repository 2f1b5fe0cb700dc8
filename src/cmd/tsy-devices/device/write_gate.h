// WriteGate: the scheduled writes of every device to the store, held back as a whole after a
// write fails. A store that fails one write (a full disk, a folder gone, an appliance that
// answers 503) fails the others too: retrying each pending record on its own would hammer it
// with thousands of failing writes.
//
// While the store takes writes, a write goes at once. After a failed write the gate pauses:
// writes wait, holding no thread, until the pause has passed; then one of them goes as a probe,
// and once a write has succeeded the others go, all at once. Each failed probe doubles the
// pause, from kFirstPause up to the longest pause (the flush interval, at least kFirstPause).
// A probe whose outcome never comes (its device ended first) is followed by another after a
// further pause.
//
// Thread safety: Enter and Outcome may be called from any thread. The functions it is given
// run on the thread that calls Enter or Outcome, or on the clock's timer thread, outside the
// gate's lock; they must be short (post, signal).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/timer.h"

namespace tsydevices::device {

class WriteGate : public std::enable_shared_from_this<WriteGate> {
 public:
  // The first pause after a failed write.
  static constexpr base::Duration kFirstPause = std::chrono::seconds(1);

  // clock: where the pauses are timed (null: the real time).
  static std::shared_ptr<WriteGate> New(base::TimeSource* clock, base::Duration longest);
  ~WriteGate();
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // Runs go once, when the write may go: now while the store takes writes, later otherwise.
  // probe tells the write that it probes the store; its outcome goes to Outcome either way.
  void Enter(std::function<void(bool probe)> go);
  // The outcome of a write that Enter let go.
  void Outcome(bool probe, bool ok);

 private:
  WriteGate(base::TimeSource* clock, base::Duration longest);
  // The next probe after the current pause (lock held).
  void ArmLocked();
  void OnPauseEnd();

  base::TimeSource& clock_;
  const base::Duration longest_;
  std::mutex mu_;
  bool paused_ = false;
  bool probe_due_ = false;  // the pause has passed with no write waiting: the next one probes
  base::Duration pause_ = kFirstPause;
  base::Timer timer_;
  std::deque<std::function<void(bool)>> waiting_;
};

}  // namespace tsydevices::device
