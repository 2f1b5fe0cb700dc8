// The cvdb store: device records kept directly in the appliance's MariaDB table `files`, one
// row per device in the namespace "tsy-devices" keyed by the device id, holding the record in
// Protocol Buffers binary. The store follows the database's replication role: a database that
// ignores the table corvath.sessions in replication is a replica and the store is read-only. A
// role task checks every rate and, on a change, hands the matching face of the store to the
// store mode switcher through an unbuffered queue.
//
// Thread safety: every operation may be called from any thread; Close may be called several
// times from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/tsy-devices/cvdb/db.h"
#include "cmd/tsy-devices/device/backend.h"
#include "cmd/tsy-devices/device/subscriber.h"
#include "logutil/logger.h"

namespace tsydevices::cvdb {

// The statements, exactly as sent; every value is a bound parameter.
extern const char* const kStoreSQL;
extern const char* const kDeleteSQL;
extern const char* const kReadAllSQL;
extern const char* const kReadChangedSQL;
extern const char* const kRoleSQL;

class Backend final : public device::ReadWriteBackend,
                      public device::ReadOnlyBackend,
                      public std::enable_shared_from_this<Backend> {
 public:
  // Refuses a missing logger ("cvdb.Open nil logger"), a rate of zero or less ("cvdb.Open
  // invalid rate: 0s") and a connection string that does not parse; then checks the role once
  // within 30 s and starts the role task.
  static base::Result<std::shared_ptr<Backend>> Open(logutil::FieldLoggerPtr logger,
                                                     const std::string& dsn, base::Duration rate);
  ~Backend() override;

  // Stops the role task, waits for it and answers the error of closing the database; later
  // calls wait the same way and answer the same.
  base::Status Close();
  bool IsReadOnly();

  base::Chan<device::ReadOnlyBackendPtr> ReadOnly() override { return ro_chan_; }
  base::Chan<device::ReadWriteBackendPtr> ReadWrite() override { return rw_chan_; }
  base::Status Store(const base::Context& ctx, const device::Device_State& record) override;
  base::Status Delete(const base::Context& ctx, const std::string& id) override;
  base::Status Range(const base::Context& ctx, const device::RecordFunc& fn) override;
  base::Status Subscribe(const base::Context& ctx, const device::RecordFunc& fn) override;

  // One role check: true for a replica.
  base::Result<bool> checkReadOnly(const base::Context& ctx);
  // The Subscriber's search: every record for a zero time, else those modified after it.
  base::Status search(const base::Context& ctx, device::Subscriber::Time after,
                      const device::RecordFunc& fn);

 private:
  Backend() = default;
  void run();

  logutil::FieldLoggerPtr logger_;
  std::unique_ptr<DB> db_;
  base::Duration rate_{};
  std::once_flag once_;
  std::once_flag join_once_;
  base::Context stop_;  // ended by Close
  base::CancelFunc cancel_;
  base::Chan<std::monostate> done_{0};  // closed when the role task has ended
  std::optional<base::Error> err_;      // guarded by mu_
  std::mutex mu_;
  bool ro_ = false;  // guarded by mu_
  base::Chan<device::ReadOnlyBackendPtr> ro_chan_{0};
  base::Chan<device::ReadWriteBackendPtr> rw_chan_{0};
  device::Subscriber subscriber_;
  std::thread task_;
  std::thread::id task_id_;  // set once at Open
};

}  // namespace tsydevices::cvdb
