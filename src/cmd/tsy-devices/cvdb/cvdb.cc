#include "cmd/tsy-devices/cvdb/cvdb.h"

#include <chrono>

#include "base/strconv.h"
#include "base/thread.h"
#include "base/ticker.h"
#include "cmd/tsy-devices/device/role.h"

namespace tsydevices::cvdb {

namespace {

constexpr const char* kNamespace = "tsy-devices";
constexpr auto kCheckTimeout = std::chrono::seconds(30);

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

const char* const kStoreSQL =
    "replace into files (namespace, `key`, data, etag, size, created_at, created_by, modified_at, "
    "modified_by)\n"
    "select inputs.namespace,\n"
    "       inputs.k,\n"
    "       inputs.data,\n"
    "       md5(inputs.data),\n"
    "       octet_length(inputs.data),\n"
    "       coalesce(files.created_at, inputs.modified_at),\n"
    "       coalesce(files.created_by, inputs.modified_by),\n"
    "       inputs.modified_at,\n"
    "       inputs.modified_by\n"
    "from (select ?        as namespace,\n"
    "             ?        as k,\n"
    "             binary ? as data,\n"
    "             ?        as modified_at,\n"
    "             ?        as modified_by) inputs\n"
    "         left join files on files.namespace = inputs.namespace and files.key = inputs.k;";

const char* const kDeleteSQL = "delete from files where files.namespace = ? and files.key = ?;";

const char* const kReadAllSQL = "select files.data from files where files.namespace = ?;";

const char* const kReadChangedSQL =
    "select files.data from files where files.namespace = ? and files.modified_at > ?;";

const char* const kRoleSQL =
    "SELECT variable_value FROM information_schema.global_variables WHERE variable_name = "
    "'replicate_ignore_table';";

base::Result<std::shared_ptr<Backend>> Backend::Open(logutil::FieldLoggerPtr logger,
                                                     const std::string& dsn, base::Duration rate) {
  if (!logger) return base::Err("cvdb.Open nil logger");
  if (rate <= base::Duration::zero()) {
    return base::Err("cvdb.Open invalid rate: " + base::FormatDuration(rate));
  }
  auto db = DB::Open(dsn);
  if (!db) return base::Err(db.error());
  std::shared_ptr<Backend> b(new Backend());
  b->logger_ = std::move(logger);
  b->db_ = std::move(*db);
  b->rate_ = rate;
  std::tie(b->stop_, b->cancel_) = base::WithCancel(base::Background());
  Backend* self = b.get();
  b->subscriber_.Search = [self](const base::Context& ctx, device::Subscriber::Time after,
                                 const device::RecordFunc& fn) {
    return self->search(ctx, after, fn);
  };
  b->subscriber_.Rate = rate;
  b->subscriber_.Now = [] { return std::chrono::system_clock::now() - std::chrono::seconds(1); };

  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCheckTimeout);
  auto ro = b->checkReadOnly(ctx);
  cancel();
  if (!ro) {
    (void)b->db_->Close();
    b->done_.Close();
    return base::Err(ro.error());
  }
  b->ro_ = *ro;
  auto task = base::StartThread("cvdb role task", [self] { self->run(); });
  if (!task) {
    (void)b->db_->Close();
    b->done_.Close();
    return base::Err(task.error());
  }
  b->task_ = std::move(*task);
  b->task_id_ = b->task_.get_id();
  return b;
}

Backend::~Backend() {
  // The role task may hold the last reference (the face it just handed over); it then ends
  // right after this, without touching the store again, and the database closes with it.
  if (task_.joinable() && task_.get_id() == std::this_thread::get_id()) {
    cancel_();
    base::JoinWhenEnded(std::move(task_));
    return;
  }
  (void)Close();
}

base::Status Backend::Close() {
  std::call_once(once_, [this] {
    if (cancel_) cancel_();
  });
  if (std::this_thread::get_id() == task_id_) {
    // The role task let go of the last reference (after handing a face over): it ends right
    // after this and cannot wait for its own end. The database closes with the store.
    std::call_once(join_once_, [this] { base::JoinWhenEnded(std::move(task_)); });
    return base::Ok();
  }
  (void)done_.Recv();  // closed when the role task has ended
  std::call_once(join_once_, [this] {
    if (task_.joinable()) task_.join();
  });
  std::lock_guard lock(mu_);
  if (err_) return base::Err(*err_);
  return base::Ok();
}

bool Backend::IsReadOnly() {
  std::lock_guard lock(mu_);
  return ro_;
}

base::Result<bool> Backend::checkReadOnly(const base::Context& ctx) {
  std::optional<std::string> value;
  bool row = false;
  auto st = db_->Query(ctx, kRoleSQL, {}, [&](const std::optional<std::string>& column) {
    if (!row) {
      row = true;
      value = column;
    }
    return base::Status();
  });
  if (!st) return base::Err(st.error());
  if (!row) return false;
  if (!value)
    return base::Err(
        "sql: Scan error on column index 0, name \"variable_value\": converting NULL to string is "
        "unsupported");
  return value->find("corvath.sessions") != std::string::npos;
}

void Backend::run() {
  device::RoleTask t;
  t.scope = stop_;
  t.rate = rate_;
  t.check = [this](const base::Context& stop) {
    auto [ctx, cancel] = base::WithTimeout(stop, kCheckTimeout);
    auto ro = checkReadOnly(ctx);
    cancel();
    return ro;
  };
  t.logger = logger_;
  t.warning = "cvdb readonly check error";
  t.change = [this](bool ro) {
    std::lock_guard lock(mu_);
    if (ro == ro_) return false;
    ro_ = ro;
    return true;
  };
  if (device::FollowRole(*this, t) == device::RoleEnd::kGone) return;  // the store is gone
  base::Status closed = db_->Close();
  {
    std::lock_guard lock(mu_);
    if (!closed && !err_) err_ = closed.error();
  }
  done_.Close();
}

base::Status Backend::Store(const base::Context& ctx, const device::Device_State& record) {
  std::string data;
  if (!record.SerializeToString(&data)) return base::Err("proto: cannot encode device record");
  return db_->Exec(ctx, kStoreSQL,
                   {std::string(kNamespace), record.id(), Bytes{std::move(data)},
                    UnixNanos(std::chrono::system_clock::now()), std::string("root")});
}

base::Status Backend::Delete(const base::Context& ctx, const std::string& id) {
  return db_->Exec(ctx, kDeleteSQL, {std::string(kNamespace), id});
}

base::Status Backend::Range(const base::Context& ctx, const device::RecordFunc& fn) {
  return subscriber_.Range(ctx, fn);
}

base::Status Backend::Subscribe(const base::Context& ctx, const device::RecordFunc& fn) {
  return subscriber_.Subscribe(ctx, fn);
}

base::Status Backend::search(const base::Context& parent, device::Subscriber::Time after,
                             const device::RecordFunc& fn) {
  auto [ctx, cancel] = base::WithCancel(parent);
  auto row = [&](const std::optional<std::string>& column) -> base::Status {
    device::Device_State record;
    if (!record.ParseFromString(column.value_or(""))) {
      return base::Err("proto: cannot parse invalid wire-format data");
    }
    fn(std::move(record));
    return base::Ok();
  };
  base::Status st =
      after == device::Subscriber::Time{}
          ? db_->Query(ctx, kReadAllSQL, {std::string(kNamespace)}, row)
          : db_->Query(ctx, kReadChangedSQL, {std::string(kNamespace), UnixNanos(after)}, row);
  cancel();
  return st;
}

}  // namespace tsydevices::cvdb
