#include "cmd/tsy-devices/cvdb/db.h"

#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/oserror.h"
#include "base/rwlock.h"
#include "base/unique_fd.h"

namespace tsydevices::cvdb {

namespace {

constexpr size_t kMaxIdle = 2;

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

base::Error ConnError(MYSQL* m) {
  return base::Error("Error " + std::to_string(mysql_errno(m)) + ": " + mysql_error(m));
}

base::Error StmtError(MYSQL_STMT* s) {
  return base::Error("Error " + std::to_string(mysql_stmt_errno(s)) + " (" +
                     mysql_stmt_sqlstate(s) + "): " + mysql_stmt_error(s));
}

unsigned Seconds(base::Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s <= 0 ? 0 : static_cast<unsigned>(s);
}

// The cut of the connect under way on this thread: an eventfd that turns readable once the
// call's scope has ended, or -1. The client library waits for each step of a connect (the TCP
// connect, the server's greeting, the login) through WaitIO on the thread that connects, so
// the cut reaches every wait; the library then ends the connect with an error of its own.
thread_local int connect_cut = -1;

// The client library's wait for its socket (MARIADB_OPT_IO_WAIT): for the socket or the cut,
// at most timeout_ms milliseconds (no limit for zero or less). Answers as poll does, with the
// cut as an error.
int WaitIO(my_socket fd, my_bool is_read, int timeout_ms) {
  pollfd p[2] = {{fd, static_cast<short>(is_read ? POLLIN : POLLOUT), 0}, {connect_cut, POLLIN, 0}};
  const nfds_t n = connect_cut >= 0 ? 2 : 1;
  const base::TimePoint end = base::Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait = -1;
    if (timeout_ms > 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - base::Clock::now()).count();
      wait = left <= 0 ? 0 : static_cast<int>(left);
    }
    int rc = ::poll(p, n, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0 && n == 2 && p[1].revents != 0) {
      errno = ECANCELED;
      return -1;
    }
    if (rc == 0) errno = ETIMEDOUT;
    return rc;
  }
}

// What a statement left behind: its status, and whether its connection may not be pooled.
struct Outcome {
  base::Status status;
  bool broken = false;
};

Outcome Broken(base::Error e) { return {base::Err(std::move(e)), true}; }

// The bindings of a statement's parameters and the buffers they point into; they must live
// until the statement has run.
struct ParamBinds {
  explicit ParamBinds(const std::vector<Param>& params)
      : binds(params.size()), lengths(params.size()), ints(params.size()) {
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      if (auto* t = std::get_if<std::string>(&params[i])) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(t->data());
        lengths[i] = t->size();
      } else if (auto* by = std::get_if<Bytes>(&params[i])) {
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(by->data.data());
        lengths[i] = by->data.size();
      } else {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        ints[i] = std::get<int64_t>(params[i]);
        b.buffer = &ints[i];
      }
      b.buffer_length = lengths[i];
      b.length = &lengths[i];
    }
  }

  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  std::vector<long long> ints;
};

// Reads the first column of the current row, whose length the fetch reported, into column.
bool FetchColumn(MYSQL_STMT* s, std::string& column) {
  MYSQL_BIND col;
  std::memset(&col, 0, sizeof col);
  unsigned long got = 0;
  col.buffer_type = MYSQL_TYPE_BLOB;
  col.buffer = column.data();
  col.buffer_length = column.size();
  col.length = &got;
  return mysql_stmt_fetch_column(s, &col, 0, 0) == 0;
}

// Hands the single column of each row to fn. The fetch binds no buffer, so it only reports
// each value's length; the value is then read at its full size.
Outcome FetchRows(MYSQL* m, MYSQL_STMT* s, const DB::RowFunc& fn) {
  MYSQL_BIND out;
  std::memset(&out, 0, sizeof out);
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool truncated = 0;
  char probe = 0;
  out.buffer_type = MYSQL_TYPE_BLOB;
  out.buffer = &probe;
  out.buffer_length = 0;
  out.length = &length;
  out.is_null = &is_null;
  out.error = &truncated;
  if (mysql_stmt_bind_result(s, &out) != 0) return Broken(StmtError(s));
  for (;;) {
    int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) return {};
    if (rc == 1) return Broken(StmtError(s));
    std::optional<std::string> column;
    if (!is_null) {
      column.emplace(length, '\0');
      if (length > 0 && !FetchColumn(s, *column)) return Broken(StmtError(s));
    }
    if (auto st = fn(column); !st) {
      // Stop reading: the rest of the answer is cut off with the connection.
      mariadb_cancel(m);
      return {st, true};
    }
  }
}

// How long a run after a deadlock keeps the pool's other statements out, from its ask for the
// gate: time enough for the statements under way to end and for its own run, which alone meets
// no lock of the pool's. A run alone that waits longer waits in another client's lock (for up
// to the server's lock wait time-out), and that must not hold every other statement.
constexpr base::Duration kAloneAtMost = std::chrono::seconds(1);

// One run's hold of the runs gate: shared, or alone for at most kAloneAtMost from the ask. When
// the statements under way have not ended by then, the run goes beside them (shared); when its
// own run outlasts it, the hold is let go at the limit (on the timer thread) and the run goes
// on holding nothing.
class RunHold {
 public:
  explicit RunHold(base::RWLock& gate) : gate_(gate) {}
  ~RunHold() { Release(); }
  RunHold(const RunHold&) = delete;
  RunHold& operator=(const RunHold&) = delete;

  // Takes the gate for one run; fails with ctx's error if it ends first.
  base::Status Take(const base::Context& ctx, bool alone) {
    if (alone) {
      auto [limit, end] = base::WithTimeout(ctx, kAloneAtMost);
      end_ = std::move(end);
      if (gate_.Lock(limit)) {
        alone_ = true;
        at_limit_ = limit.OnDone([this] { LetGoAlone(); });
        return base::Ok();
      }
      if (auto err = ctx.Err()) return base::Err(*err);
    }
    if (auto held = gate_.RLock(ctx); !held) return held;
    shared_ = true;
    return base::Ok();
  }

  // Lets go of what is still held.
  void Release() {
    at_limit_.Stop();  // waits for a let-go under way on the timer thread
    LetGoAlone();
    if (std::exchange(shared_, false)) gate_.unlock_shared();
    if (end_) std::exchange(end_, nullptr)();
  }

 private:
  void LetGoAlone() {
    if (alone_.exchange(false)) gate_.unlock();
  }

  base::RWLock& gate_;
  bool shared_ = false;
  std::atomic<bool> alone_{false};  // the timer thread's let-go and Release race for it
  base::CancelFunc end_;            // ends the limit's scope
  base::OnDoneHandle at_limit_;
};

// Prepares, binds and runs one statement on a fresh handle s, and reads its rows into fn. Each
// run holds runs_gate shared, and a run after a deadlock holds it alone for a while (RunHold). A
// run that the server asks to repeat goes again at once while ctx lasts, up to DB::kStatementRuns.
Outcome Execute(const base::Context& ctx, base::RWLock& runs_gate, MYSQL* m, MYSQL_STMT* s,
                std::string_view sql, const std::vector<Param>& params, const DB::RowFunc* fn) {
  ParamBinds in(params);
  if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) return Broken(StmtError(s));
  if (mysql_stmt_param_count(s) != params.size()) {
    return {base::Err("sql: expected " + std::to_string(mysql_stmt_param_count(s)) +
                      " arguments, got " + std::to_string(params.size()))};
  }
  if (!params.empty() && mysql_stmt_bind_param(s, in.binds.data()) != 0) {
    return Broken(StmtError(s));
  }
  bool alone = false;
  for (int runs = 1;; ++runs) {
    RunHold hold(runs_gate);
    if (auto held = hold.Take(ctx, alone); !held) return {held};
    int rc = mysql_stmt_execute(s);
    hold.Release();
    if (rc == 0) break;
    // A deadlock (1213) or a lock wait time-out (1205): the server rolled the statement back
    // and asks for it to run again.
    unsigned code = mysql_stmt_errno(s);
    if ((code != ER_LOCK_DEADLOCK && code != ER_LOCK_WAIT_TIMEOUT) || runs >= DB::kStatementRuns ||
        ctx.Done()) {
      return Broken(StmtError(s));
    }
    alone = code == ER_LOCK_DEADLOCK;
  }
  if (fn != nullptr && mysql_stmt_field_count(s) > 0) return FetchRows(m, s, *fn);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<DB>> DB::Open(std::string_view dsn) {
  auto d = ParseDSN(dsn);
  if (!d) return base::Err(d.error());
  LibraryInit();
  return std::unique_ptr<DB>(new DB(std::move(*d)));
}

DB::~DB() { (void)Close(); }

base::Status DB::Close() {
  std::vector<MYSQL*> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  for (MYSQL* m : idle) mysql_close(m);
  return base::Ok();
}

base::Result<MYSQL*> DB::Acquire(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    std::stop_token stop = ctx.StopToken();
    cv_.wait(lock, stop, [&] { return closed_ || !idle_.empty() || open_ < dsn_.max_open_conns; });
    if (closed_) return base::Err("sql: database is closed");
    if (auto err = ctx.Err()) return base::Err(*err);
    if (!idle_.empty()) {
      MYSQL* m = idle_.back();
      idle_.pop_back();
      return m;
    }
    ++open_;
  }
  auto fail = [&](base::Error e) -> base::Result<MYSQL*> {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_one();
    return base::Err(std::move(e));
  };
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return fail(base::Error("mysql_init failed"));
  unsigned connect = Seconds(dsn_.timeout);
  if (auto deadline = ctx.Deadline()) {
    unsigned left = Seconds(*deadline - base::Clock::now());
    if (left == 0) left = 1;
    if (connect == 0 || left < connect) connect = left;
  }
  if (connect > 0) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
  if (unsigned r = Seconds(dsn_.read_timeout); r > 0) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &r);
  if (unsigned w = Seconds(dsn_.write_timeout); w > 0)
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &w);
  bool tcp = dsn_.net == "tcp";
  unsigned proto = tcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  std::string host = tcp ? dsn_.Host() : "localhost";
  // The end of the scope cuts the connect under way, as it cuts a statement.
  base::UniqueFd cut(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cut) {
    base::Error e = base::OsError("eventfd", "", errno);
    mysql_close(m);
    return fail(e);
  }
  mysql_optionsv(m, MARIADB_OPT_IO_WAIT, &WaitIO);
  MYSQL* ok = nullptr;
  {
    base::OnDoneHandle on_done = ctx.OnDone([fd = cut.get()] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    connect_cut = cut.get();
    ok = mysql_real_connect(m, host.c_str(), dsn_.user.c_str(), dsn_.password.c_str(),
                            dsn_.dbname.empty() ? nullptr : dsn_.dbname.c_str(),
                            tcp ? dsn_.Port() : 0, tcp ? nullptr : dsn_.address.c_str(),
                            CLIENT_FOUND_ROWS);
    connect_cut = -1;
    on_done.Stop();
  }
  // The connection's later waits are the library's own; the statements' cut is mariadb_cancel.
  mysql_optionsv(m, MARIADB_OPT_IO_WAIT, static_cast<void*>(nullptr));
  if (ok == nullptr) {
    auto err = ctx.Err();
    base::Error e = err ? *err : ConnError(m);
    mysql_close(m);
    return fail(e);
  }
  return m;
}

void DB::Release(MYSQL* m, bool broken) {
  bool close = broken;
  {
    std::lock_guard lock(mu_);
    if (!broken && !closed_ && idle_.size() < kMaxIdle) {
      idle_.push_back(m);
    } else {
      close = true;
      --open_;
    }
  }
  cv_.notify_one();
  if (close) mysql_close(m);
}

base::Status DB::Exec(const base::Context& ctx, std::string_view sql,
                      const std::vector<Param>& params) {
  return Run(ctx, sql, params, nullptr);
}

base::Status DB::Query(const base::Context& ctx, std::string_view sql,
                       const std::vector<Param>& params, const RowFunc& fn) {
  return Run(ctx, sql, params, &fn);
}

base::Status DB::Run(const base::Context& ctx, std::string_view sql,
                     const std::vector<Param>& params, const RowFunc* fn) {
  if (auto err = ctx.Err()) return base::Err(*err);
  auto acquired = Acquire(ctx);
  if (!acquired) return base::Err(acquired.error());
  MYSQL* m = *acquired;
  Outcome out;
  std::atomic<bool> was_cut{false};
  {
    // The end of the scope cuts the connection, which ends a call in progress at once.
    base::OnDoneHandle cut = ctx.OnDone([m, &was_cut] {
      was_cut = true;
      mariadb_cancel(m);
    });
    if (MYSQL_STMT* s = mysql_stmt_init(m); s == nullptr) {
      out = Broken(ConnError(m));
    } else {
      out = Execute(ctx, runs_, m, s, sql, params, fn);
      mysql_stmt_close(s);
    }
    cut.Stop();
  }
  if (auto err = ctx.Err(); err && out.broken) out.status = base::Err(*err);
  // A cut that came as the statement completed leaves a call that succeeded with a dead
  // connection: it is not pooled, or the next call would meet "server has gone away".
  Release(m, out.broken || was_cut);
  return out.status;
}

}  // namespace tsydevices::cvdb
