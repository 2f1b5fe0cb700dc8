// Manager: the device registry. It owns the MAC ownership maps and the device map, loads and
// reloads the registry from the Backend, follows the Backend's mode (primary loop while the
// store is writable, secondary loop while it is read-only), hands every publish order to its
// handlers, which split it into per-device messages, and answers the calls of the Devices
// service (served over RPC by an adapter of the program; errors carry their status code).
//
// The writable devices' tasks run as strands on the manager's executor: one given at
// construction, or the process's shared one (asyncio::Shared). The Config's Clock drives the event
// times, flush timers and the periodic reload. The device tasks' writes pass one WriteGate (the
// Config's, or one the manager makes), so that a failing store is probed as a whole.
//
// A caller's device id is shown in error texts as base::Shown shows it (cut, and quoted when it
// holds bytes that are not printable).
//
// No call holds its caller's thread while it waits: Publish queues its order for the primary loop
// and is answered from there, Delete is answered from the device's task and the store's writers.
//
// Thread safety: Publish, Delete, Load, Range and Status may be called from any thread at once;
// Init and Run run on the manager task. The manager lock guards the ownership maps and every
// insertion into or removal from the device map; Load, Range and Delete's look-up read the
// device map without it. No device task ever takes the manager lock, and the lock is never held
// while a device task's end is awaited.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "asyncio/executor.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/tsy-devices/device/backend.h"
#include "cmd/tsy-devices/device/device_task.h"
#include "cmd/tsy-devices/device/model.h"
#include "logutil/logger.h"
#include "pellix/tessary/devices.pb.h"

namespace tsydevices::device {

using pellix::tessary::DevicesDelete_Request;
using pellix::tessary::DevicesDelete_Response;
using pellix::tessary::DevicesLoad_Request;
using pellix::tessary::DevicesLoad_Response;
using pellix::tessary::DevicesPublish_Response;
using pellix::tessary::DevicesRange_Request;
using pellix::tessary::DevicesStatus_Request;
using pellix::tessary::DevicesStatus_Response;

// The canonical text of a hardware address (lower-case hexadecimal pairs joined by ":"), from
// the colon, hyphen or dotted notation of a 6, 8 or 20 byte address; nullopt otherwise.
std::optional<std::string> CanonicalMAC(std::string_view text);

// Calls start(done) and waits for done's answer, for the callers that wait by design (the scan
// job's workers, tests): Publish(ctx, ...) and Delete(ctx, ...) answer by the end of their ctx.
template <typename Resp, typename Start>
base::Result<Resp> Wait(Start&& start) {
  auto answer = std::make_shared<std::promise<base::Result<Resp>>>();
  std::future<base::Result<Resp>> got = answer->get_future();
  start([answer](base::Result<Resp> r) { answer->set_value(std::move(r)); });
  return got.get();
}

class Manager {
 public:
  // Refuses "device.NewManager nil logger", and "device.NewManager invalid backend" when the
  // backend is absent or its mode is neither rw nor ro. executor: where the device tasks run
  // (it must outlive the manager); null: the process's shared executor.
  static base::Result<std::unique_ptr<Manager>> NewManager(Config cfg,
                                                           asyncio::Executor* executor = nullptr);
  // The same with the real clock and the process's random source.
  static base::Result<std::unique_ptr<Manager>> NewManager(logutil::FieldLoggerPtr logger,
                                                           base::Context ctx, Backend* backend,
                                                           base::Duration flushInterval,
                                                           base::Duration refreshRate);
  ~Manager();

  // The initial load under the manager's scope and its own limit (none when <= 0); sets ready
  // on success.
  base::Status Init(base::Duration limit);
  // The manager's loop until its scope ends or an error occurs. At the end of the writable loop
  // every device task writes its pending record; the loop waits for them, and for the Deletes
  // under way, at most kStopWait (on the steady clock, whatever holds the timers or the
  // executor). When some of those writes failed or had not ended by then, or a Delete had not
  // or its deletion failed, Run returns NotStoredAtStop instead of the scope's end (each such
  // deletion is named in a "device delete error" line). A reset at a switch of the store
  // waits for the device tasks without limit while the scope is open, and once it ends as long
  // as a stop waits.
  base::Status Run();
  // The longest wait for the device tasks at a stop: the final writes' limit and a margin for
  // the tasks to reach their final writes and to hear back.
  static constexpr base::Duration kStopWait = kStopWriteLimit + std::chrono::seconds(5);
  // "device.Manager <n> device records not stored at stop".
  static base::Error NotStoredAtStop(size_t n);
  // True once a stop's wait gave up on a device task or a Delete still under way: they may
  // still use the Backend and the executor, and a Delete the manager, all of which must then
  // stay as they are until the process ends. The manager's end does not wait for such tasks
  // again; it waits for the Deletes.
  bool LeftBehind() const { return leftBehind_.load(); }

  // The answer of a call, given once, from any thread.
  template <typename Resp>
  using Done = std::function<void(base::Result<Resp>)>;

  // Publish, Delete and Load return at once and answer through done, now or later (Publish once
  // the primary loop has handled the order and its devices have answered, Delete once the
  // device's task has ended and the store has deleted the record; a Delete whose caller leaves
  // after the device took the order still deletes the record and the device, and a stop lets
  // that deletion run on for the final writes' time). An order past the
  // publish limits (limits.h) is refused with INVALID_ARGUMENT, except that a MAC address's part
  // of a scan past the part limits is cut to them (TrimParts) with a warning naming the MAC
  // address.
  void Publish(const base::Context& ctx, const DevicesPublish_Request& req,
               Done<DevicesPublish_Response> done);
  void Delete(const base::Context& ctx, const DevicesDelete_Request& req,
              Done<DevicesDelete_Response> done);
  base::Result<DevicesLoad_Response> Load(const base::Context& ctx, const DevicesLoad_Request& req);
  // A walk over the devices of the registry as it was when the walk began; each view is taken
  // when the walk reaches its device. Views are shared and never changed.
  class Walk {
   public:
    // The next device's view; null at the end.
    std::shared_ptr<const Device> Next();

   private:
    friend class Manager;
    std::vector<std::shared_ptr<DeviceTask>> devices_;
    size_t next_ = 0;
  };
  Walk Range();
  base::Result<DevicesStatus_Response> Status(const base::Context& ctx,
                                              const DevicesStatus_Request& req);

  // Views of the registry for tests and diagnostics.
  size_t Len();
  // The device that owns the MAC, or empty.
  std::string Owner(const std::string& mac);

 private:
  template <typename Resp>
  class Call;
  struct Message {
    DevicesPublish_Request update;
    // The Publish call: the primary loop answers it with the handler's outcome, unless the call
    // was answered first (its caller's scope ended, or the mode left rw), and then leaves the
    // order unhandled.
    std::shared_ptr<Call<DevicesPublish_Response>> call;
  };
  using Maker = std::shared_ptr<DeviceTask> (Manager::*)(Device_State);
  class DeviceMap {
   public:
    std::shared_ptr<DeviceTask> Get(const std::string& id) const;
    void Put(const std::string& id, std::shared_ptr<DeviceTask> d);
    void Erase(const std::string& id);
    std::vector<std::shared_ptr<DeviceTask>> Snapshot() const;
    size_t Size() const;

   private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<DeviceTask>> m_;
  };
  class DevicePublisher;

  Manager() = default;
  std::shared_ptr<DeviceTask> rwDevice(Device_State record);
  std::shared_ptr<DeviceTask> roDevice(Device_State record);
  base::Status init(const base::Context& ctx, Maker maker);
  struct Reload {
    size_t loaded = 0;
    size_t deleted = 0;
    std::optional<base::Error> error;  // set when the reload failed
  };
  Reload reinit(const base::Context& ctx, Maker maker);
  // The devices taken out of the registry under the manager lock, whose tasks are awaited once
  // it is released: a task's end may need a thread that a holder of the lock would wait for (a
  // final write queued behind a deletion's completion that waits for the lock).
  using Removed = std::vector<std::shared_ptr<DeviceTask>>;
  void replace(Maker maker, Device_State record, Removed& removed);      // manager lock held
  std::map<std::string, std::string> remap(const Device_State& record);  // manager lock held
  void removeDeviceMac(const std::string& id, const std::string& mac);   // manager lock held
  // Stops the device's task, takes it out of the device map and drops its MAC addresses; the
  // task may still be ending.
  void deleteDevice(const std::shared_ptr<DeviceTask>& d);  // manager lock held
  // Waits until every task of tasks has ended (the manager lock not held): without limit while
  // the manager's scope is open, and once it has ended at most until the stop's deadline.
  // Answers how many had not ended by then; they are left behind (LeftBehind).
  size_t awaitEnds(const Removed& tasks);
  // Waits until no Delete is under way or the steady clock reaches deadline; answers how many
  // still are, which are left behind and named in the log, and how many deletions a stop could
  // not do.
  size_t awaitDeletesUntil(std::chrono::steady_clock::time_point deadline);
  // How many of the ended or given-up tasks did not store their records.
  static size_t unstored(const Removed& tasks);
  // The end of the wait for the device tasks at a stop: set by the first wait, kept for the
  // later ones, so that together they take at most kStopWait.
  std::chrono::steady_clock::time_point stopDeadline();
  // Clears the registry once its tasks have ended; NotStoredAtStop when a stop came meanwhile
  // and gave up on some of them.
  base::Status reset();
  Signal done();
  base::Status primary();
  base::Status secondary();
  base::Error invalidMode(BackendMode m) const;

  base::Status handle(Message& m);
  base::Status handleNmapScan(const DevicesPublish_Request& order);
  base::Status handleUnavailability(const DevicesPublish_Request& order);
  base::Status handleManualMacName(const DevicesPublish_Request& order);
  // Delivers one device's messages in order; done gets the first error or success.
  void publish(const std::shared_ptr<DeviceTask>& d, std::vector<DevicesPublish_Request> orders,
               std::function<void(base::Status)> done);
  // Answers call with Aborted once the store's mode leaves rw.
  void followMode(const std::shared_ptr<Call<DevicesPublish_Response>>& call);
  // Held by the steps of a Delete call that run after it was answered, on other threads (the
  // device's end, the store's writers): the destruction waits until none is held.
  class DeleteHold;
  std::shared_ptr<DeleteHold> holdDelete(const std::string& id);

  Config cfg_;
  asyncio::Executor* executor_ = nullptr;
  std::mutex mutex_;
  bool ready_ = false;
  std::atomic<BackendMode> mode_{BackendMode::kInvalid};
  DeviceMap devices_;
  std::unordered_map<std::string, std::string> macs_;
  std::unordered_map<std::string, std::vector<std::string>> deviceMacs_;
  std::map<NodeReference, std::map<std::string, std::string>> nmapScanHosts_;
  // The orders in arrival order, however many: bounded by memory, not by waiting callers.
  base::Chan<std::shared_ptr<Message>> messages_{std::numeric_limits<size_t>::max()};
  struct Deletes {
    std::mutex mu;
    std::condition_variable idle;
    // The ids of the Deletes under way, once per hold.
    std::multiset<std::string> held;
    // The deletions that a stop could not do: records not stored.
    size_t lost = 0;
  };
  // Shared with the holds, which may outlive the wait for them by a moment.
  std::shared_ptr<Deletes> deletes_ = std::make_shared<Deletes>();
  std::optional<std::chrono::steady_clock::time_point> stopDeadline_;  // guarded by mutex_
  std::atomic<bool> leftBehind_{false};
};

}  // namespace tsydevices::device
