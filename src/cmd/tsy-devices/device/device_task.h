// DeviceTask: one device of the registry. It holds the device's record (Model) and its current
// view. A writable device runs a task of its own, as a strand on the manager's executor (not a
// thread): the task alone changes the record, applies the manager's messages one at a time,
// rebuilds the view after every change, writes the record through the Backend after the flush
// interval plus up to 10 % jitter, retries failed writes after another interval, and writes a
// pending record when it ends. Every scheduled write passes the Config's WriteGate, so that
// after a failed write the devices wait for the store as a whole (one probe, then the rest). A
// read-only device has no task; its view is built once.
//
// A write does not hold an executor thread, nor the device's events: the task hands the Backend a
// copy of the record and goes on applying messages while the write waits for the store (behind
// other devices' writes, on a slow disk). A device has one write under way at most: a flush that
// falls due meanwhile goes once that write has ended. A delete order is taken at once, also
// while a write is under way: the device is marked deleted and takes no more events (a later
// message is answered at once with the task scope's error). The task ends once its write under
// way has ended, with the final write of what is pending (nothing, once deleted), so that a
// deletion that waits for its end follows the record's last write.
//
// Time comes from the configuration's Clock (event times, flush timers) and the jitter from its
// Random, so that tests move a base::ManualTime on instead of sleeping.
//
// Thread safety: Device(), Deliver, SendDelete, Done and Cancel may be called from any thread.
// Published views are never changed, so readers share them without copying.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "asyncio/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "cmd/tsy-devices/device/backend.h"
#include "cmd/tsy-devices/device/model.h"
#include "cmd/tsy-devices/device/write_gate.h"
#include "logutil/logger.h"

namespace tsydevices::device {

using pellix::tessary::DevicesPublish_Request;

// A uniform random number in [0, n), for n > 0.
using RandomFunc = std::function<int64_t(int64_t n)>;

// What the manager gives every device and keeps for itself.
struct Config {
  logutil::FieldLoggerPtr Logger;
  base::Context Context;
  Backend* backend = nullptr;
  base::Duration FlushInterval{};
  base::Duration RefreshRate{};
  // Where time is read and timers are set; null: the real time.
  base::TimeSource* Clock = nullptr;
  // The source of the flush jitter; empty: the process's pseudo-random source.
  RandomFunc Random;
  // What the scheduled writes of every device pass; null: a device makes one of its own.
  std::shared_ptr<WriteGate> Writes;
};

// One order for one device. reply is called exactly once: with the handler's result after the
// change is visible through Device(), or with the task scope's error when the task has ended
// before taking the message.
struct DeviceMessage {
  DevicesPublish_Request update;
  std::function<void(base::Status)> reply;
};

// The time the final writes have once the program stops: a store that never answers must not
// hold the program's stop (a service manager kills a stop that lasts much longer), and a write
// that does not end within it counts as not stored.
inline constexpr base::Duration kStopWriteLimit = std::chrono::seconds(30);

// The scope of a write that the program's stop lets run on: it ends kStopWriteLimit after the
// end of program (from now when program has ended already), at limit from now when one is given,
// or by its cancel func. The final writes and the store deletions of Deletes run under it.
std::pair<base::Context, base::CancelFunc> StopWriteScope(
    const base::Context& program, std::optional<base::Duration> limit = std::nullopt);

// The Unix time of a wall-clock time, in nanoseconds (the time stamps of records).
int64_t UnixNanos(base::SysTime t);
// The process's pseudo-random source (seeded with the time on first use).
int64_t ProcessRandom(int64_t n);
// The random part of a flush delay: a whole number of nanoseconds drawn below interval, divided
// by 10 (up to 10 % of the interval); zero for an interval of zero or less. An empty random
// draws from ProcessRandom.
base::Duration FlushJitter(base::Duration interval, const RandomFunc& random = nullptr);

class DeviceTask : public std::enable_shared_from_this<DeviceTask> {
 public:
  // A writable device over record (whose id the caller checked), with its task started on a
  // strand of ex (which must outlive the task).
  static std::shared_ptr<DeviceTask> NewRW(const Config& cfg, Device_State record,
                                           asyncio::Executor& ex);
  // A read-only device made at now (Unix nanoseconds): view only, no task, done already.
  static std::shared_ptr<DeviceTask> NewRO(Device_State record, int64_t now);
  ~DeviceTask();

  const std::string& ID() const { return id_; }
  // The current view.
  std::shared_ptr<const pellix::tessary::Device> Device() const;
  // True for a writable device (one with a task).
  bool Writable() const { return writable_; }
  // The task's scope (the background scope for a read-only device, which never ends).
  const base::Context& Scope() const { return ctx_; }
  // Closed once the task has ended (always for a read-only device).
  const Signal& Done() const { return done_; }
  // Runs fn once the task has ended: at once, on this thread, when it has; else on the thread
  // that ends it. fn must be short and must not block.
  void WhenDone(std::function<void()> fn);
  // Once Done is closed: true when the task ended with a change that its final write did not
  // store.
  bool Unstored() const { return unstored_.load(); }
  // Ends the task's scope.
  void Cancel();

  // Hands the task one message.
  void Deliver(DeviceMessage m);
  // Hands the task the delete order; ignored once the task has ended.
  void SendDelete();

 private:
  DeviceTask() = default;
  void Publish();
  // Queues fn on the task; false once the task has ended (fn is dropped).
  bool Post(std::function<void(DeviceTask&)> fn);
  // Hands a copy of the record to the Backend under ctx; then runs on the task once the outcome
  // is back.
  void Write(const base::Context& ctx, std::function<void(DeviceTask&, base::Status)> then);
  // Events of the task.
  void OnMessage(DeviceMessage& m);
  void OnDelete();
  void OnChanged();
  void OnFlush(bool probe);
  void AfterEvent();
  // Rebuild marks and time after a change; schedule a flush when one is due.
  void Regenerate(bool flushing);
  void ScheduleFlush();
  void DoFlush();
  void OnStored(base::Status st);
  void OnFinalStored(base::Status st);
  void SignalChanged();
  // Ends the task: at once when no write is under way, else once it has ended (OnStored).
  void Finish();
  // The end once no write is under way: the final write of a pending record, then Ended.
  void FinalWrite();
  // The scope of the final write: 30 s at the program's stop; otherwise 30 minutes of its own,
  // cut to 30 s from the program's stop should that come first.
  std::pair<base::Context, base::CancelFunc> FinalWriteScope() const;
  // Closes done_ and runs what waits for it.
  void Ended();
  int64_t Now();

  Config cfg_;
  std::string id_;
  Model model_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const pellix::tessary::Device> view_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool writable_ = false;
  Signal done_;
  // Guards ended_done_ and when_done_.
  std::mutex done_mu_;
  bool ended_done_ = false;
  std::vector<std::function<void()>> when_done_;
  std::optional<asyncio::Strand> strand_;  // set for a writable device
  base::OnDoneHandle on_done_;
  // Guards ended_posting_: once the task has ended nothing is queued on its strand, so that a
  // timer that fires late never reaches an executor that is gone.
  std::mutex post_mu_;
  bool ended_posting_ = false;
  std::atomic<bool> flush_queued_{false};
  std::atomic<bool> changed_queued_{false};
  std::atomic<bool> unstored_{false};
  // Task state, touched on the strand only.
  bool ended_ = false;
  bool probe_ = false;    // the write under way probes the store for the gate
  bool writing_ = false;  // a scheduled write is under way
  // A flush that fell due while a write was under way: it goes once that write has ended
  // (the value: it probes the store for the gate).
  std::optional<bool> flush_due_;
  base::Timer flush_timer_;
  logutil::FieldLoggerPtr log_;
};

}  // namespace tsydevices::device
