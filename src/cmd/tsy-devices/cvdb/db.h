// DB: a pool of MariaDB connections that runs prepared statements only, every value bound as a
// parameter. At most the connection string's maxOpenConns connections are open; a call waits
// for one under its scope. A call whose scope ends while it connects or while the server works
// is aborted: its connection is cut (and dropped from the pool), so the call returns the
// scope's error at once.
//
// A statement that the server ends with a deadlock (1213) or a lock wait time-out (1205), its
// request to run the statement again, runs again at once on the same connection, at most
// kStatementRuns runs in all and none once the call's scope has ended; the last run's error is
// the call's. After a deadlock the statement runs again alone: it waits until the statements
// under way in the pool have run, and the pool's next ones wait for it. Statements that run
// again at once side by side would meet in the same locks again (writes of new keys into an
// empty table do so dozens of times in a row); alone it meets only other clients' locks. It
// stays alone for a second at most, counted from its wait for the others: a run that still
// waits then (in another client's lock, or for a statement under way that waits in one) goes on
// beside the pool's next statements, so that one row another client holds does not hold every
// other statement.
//
// Errors carry the server's or the client library's message, never the connection string.
//
// Thread safety: any number of threads may call Exec and Query at once; Close once, after the
// last call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/rwlock.h"
#include "cmd/tsy-devices/cvdb/dsn.h"

struct st_mysql;

namespace tsydevices::cvdb {

// A parameter: text, bytes (sent as binary) or an integer.
struct Bytes {
  std::string data;
};
using Param = std::variant<std::string, Bytes, int64_t>;

class DB {
 public:
  // The most runs of one statement that the server asks to run again.
  static constexpr int kStatementRuns = 5;

  // No connection is made yet.
  static base::Result<std::unique_ptr<DB>> Open(std::string_view dsn);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs a statement that answers no rows.
  base::Status Exec(const base::Context& ctx, std::string_view sql,
                    const std::vector<Param>& params);
  // Runs a query and calls fn with the first column of each row (nullopt for NULL), in row
  // order; an error from fn ends the query with that error.
  using RowFunc = std::function<base::Status(const std::optional<std::string>& column)>;
  base::Status Query(const base::Context& ctx, std::string_view sql,
                     const std::vector<Param>& params, const RowFunc& fn);
  // Closes the idle connections; later calls fail.
  base::Status Close();

 private:
  explicit DB(DSN dsn) : dsn_(std::move(dsn)) {}
  base::Result<st_mysql*> Acquire(const base::Context& ctx);
  void Release(st_mysql* conn, bool broken);
  base::Status Run(const base::Context& ctx, std::string_view sql, const std::vector<Param>& params,
                   const RowFunc* fn);

  DSN dsn_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<st_mysql*> idle_;  // guarded by mu_
  int open_ = 0;                 // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  // Held shared by each run of a statement, alone (for a second at most) by a run after a
  // deadlock.
  base::RWLock runs_;
};

}  // namespace tsydevices::cvdb
