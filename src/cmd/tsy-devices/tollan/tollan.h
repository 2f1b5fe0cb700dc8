// The tollan store: device records kept in the appliance's files API, namespace "tsy-devices",
// one object per device keyed by its id, holding the record in Protocol Buffers binary. Writes
// gather into batches (every record stored within 50 ms of a batch's first, and all stored while
// the previous post ran) and go out as one streamed multipart POST; reads fetch the namespace,
// or the records changed after a point in time, as a tar archive; deletes go through the
// file-store client. The store follows the appliance's role (primary: writable, secondary:
// read-only): a role task checks "/api/v3/system/secondary" every rate and, on a change, hands
// the matching face of the store to the store mode switcher through an unbuffered queue.
//
// Thread safety: every operation may be called from any thread. The role task and the batch
// worker run for the store's life; destroying the store stops them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/tsy-devices/device/backend.h"
#include "cmd/tsy-devices/device/subscriber.h"
#include "httputil/http.h"
#include "logutil/logger.h"

namespace tsydevices::tollan {

inline constexpr const char* kNamespace = "tsy-devices";

// The multipart form-data file name of a record id: backslash and double quote escaped with a
// backslash, and CR, LF and NUL percent-encoded, so that no id can end the header.
std::string EscapeFilename(std::string_view id);

class Backend final : public device::ReadWriteBackend,
                      public device::ReadOnlyBackend,
                      public device::AsyncStore,
                      public std::enable_shared_from_this<Backend> {
 public:
  // Refuses a rate of zero or less ("tollan.New invalid rate: 0s") and a failing first role
  // check; an empty host stops the process.
  static base::Result<std::shared_ptr<Backend>> New(logutil::FieldLoggerPtr logger,
                                                    std::shared_ptr<httputil::Doer> doer,
                                                    const std::string& host, base::Duration rate);
  ~Backend() override;

  bool IsReadOnly();
  base::Chan<device::ReadOnlyBackendPtr> ReadOnly() override { return roChan_; }
  base::Chan<device::ReadWriteBackendPtr> ReadWrite() override { return rwChan_; }
  // Queues the record into the current batch and waits for the batch's outcome (or the end of
  // ctx; the record is posted all the same).
  base::Status Store(const base::Context& ctx, const device::Device_State& record) override;
  // The same without waiting: done gets the batch's outcome from the batch worker, or ctx's
  // error when ctx ends first.
  void StoreAsync(const base::Context& ctx, const device::Device_State& record,
                  device::StoreDone done) override;
  base::Status Delete(const base::Context& ctx, const std::string& id) override;
  base::Status Range(const base::Context& ctx, const device::RecordFunc& fn) override;
  base::Status Subscribe(const base::Context& ctx, const device::RecordFunc& fn) override;

  // One role check: true for a secondary appliance.
  base::Result<bool> checkSecondary(const base::Context& ctx);
  // Posts one batch as one multipart request.
  base::Status store(const base::Context& ctx, const std::vector<device::Device_State>& records);
  // The Subscriber's search: the whole namespace for a zero time, else what changed after it.
  base::Status search(const base::Context& ctx, device::Subscriber::Time after,
                      const device::RecordFunc& fn);

 private:
  Backend() = default;
  void run();
  void worker();

  // One asynchronous write of a batch: answered once, by the batch or by the end of its scope.
  struct Waiter {
    device::StoreDone done;
    std::atomic<bool> answered{false};
    base::OnDoneHandle on_done;
    void Answer(base::Status st) {
      if (!answered.exchange(true)) done(std::move(st));
    }
  };
  struct Batch {
    std::vector<device::Device_State> states;
    std::vector<std::shared_ptr<Waiter>> waiters;
    base::Chan<std::monostate> wait{0};  // closed once posted
    std::optional<base::Error> err;
    // Closes wait and answers the waiters with err.
    void Posted();
  };

  logutil::FieldLoggerPtr logger_;
  std::shared_ptr<httputil::Doer> client_;
  std::string host_;
  std::string address_;
  base::Duration rate_{};
  std::mutex mu_;
  bool ro_ = false;
  base::Chan<device::ReadOnlyBackendPtr> roChan_{0};
  base::Chan<device::ReadWriteBackendPtr> rwChan_{0};
  device::Subscriber subscriber_;

  // The batch writer.
  base::Chan<base::TimePoint> start_{1};
  std::mutex batchMu_;
  std::shared_ptr<Batch> batch_ = std::make_shared<Batch>();

  base::Context life_;  // ends when the store is destroyed
  base::CancelFunc end_;
  std::thread role_;
  std::thread writer_;
};

}  // namespace tsydevices::tollan
