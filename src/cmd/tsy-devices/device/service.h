// service: one device of the registry. It holds the device's record (model) and its current
// view. A writable device runs a task of its own, as a Strand on the shared Executor (not a
// thread): the task alone changes the record, applies the manager's messages one at a time,
// rebuilds the view after every change, writes the record through the Backend after the flush
// interval plus up to 10 % jitter, retries failed writes, and writes a pending record when it
// ends. A read-only device has no task; its view is built once.
//
// Thread safety: Device(), Deliver, SendDelete, Done and Cancel may be called from any thread.
// Published views are never changed, so readers share them without copying.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "cmd/tsy-devices/device/backend.h"
#include "cmd/tsy-devices/device/model.h"
#include "cmd/tsy-devices/device/strand.h"
#include "logutil/logger.h"

namespace device {

using pellix::tessary::DevicesPublish_Request;

// What the manager gives every device and keeps for itself.
struct Config {
  logutil::FieldLoggerPtr Logger;
  base::Context Context;
  Backend* backend = nullptr;
  base::Duration FlushInterval{};
  base::Duration RefreshRate{};
};

// One order for one device. reply is called exactly once: with the handler's result after the
// change is visible through Device(), or with the task scope's error when the task has ended
// before taking the message.
struct deviceMessage {
  DevicesPublish_Request update;
  std::function<void(base::Status)> reply;
};

// Unix nanoseconds now.
int64_t NowNanos();
// A random delay of up to a tenth of interval, from the process's pseudo-random source
// (seeded with the time on first use).
base::Duration FlushJitter(base::Duration interval);

class service : public std::enable_shared_from_this<service> {
 public:
  // A writable device over record (whose id the caller checked), with its task started.
  static std::shared_ptr<service> NewRW(const Config& cfg, Device_State record, Executor& ex);
  // A read-only device: view only, no task, done already.
  static std::shared_ptr<service> NewRO(Device_State record);
  ~service();

  const std::string& ID() const { return id_; }
  // The current view.
  std::shared_ptr<const pellix::tessary::Device> Device() const;
  // True for a writable device.
  bool Tasks() const { return tasks_; }
  // The task's scope (the background scope for a read-only device, which never ends).
  const base::Context& Ctx() const { return ctx_; }
  // Closed once the task has ended (always for a read-only device).
  const Signal& Done() const { return done_; }
  // Ends the task's scope.
  void Cancel();

  // Hands the task one message.
  void Deliver(deviceMessage m);
  // Hands the task the delete order; ignored once the task has ended.
  void SendDelete();

 private:
  service() = default;
  void Publish();
  void Post(std::function<void(service&)> fn);
  // Events of the task.
  void OnMessage(deviceMessage& m);
  void OnDelete();
  void OnChanged();
  void OnFlush();
  void AfterEvent();
  // Rebuild marks and time after a change; schedule a flush when one is due.
  void Regenerate(bool flushing);
  void ScheduleFlush();
  void DoFlush();
  void SignalChanged();
  void Finish();

  Config cfg_;
  std::string id_;
  model model_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const pellix::tessary::Device> view_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool tasks_ = false;
  Signal done_;
  std::shared_ptr<Strand> strand_;
  base::OnDoneHandle on_done_;
  std::atomic<bool> flush_queued_{false};
  std::atomic<bool> changed_queued_{false};
  bool ended_ = false;  // task state, touched on the strand only
  logutil::FieldLoggerPtr log_;
};

}  // namespace device
