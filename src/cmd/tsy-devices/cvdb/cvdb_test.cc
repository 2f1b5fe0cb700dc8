#include "cmd/tsy-devices/cvdb/cvdb.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "asyncio/wait_testutil.h"
#include "base/strconv.h"

#include "cmd/tsy-devices/cvdb/db.h"
#include "cmd/tsy-devices/cvdb/mariadb_testutil.h"
#include "logutil/test_capture.h"

namespace tsydevices::cvdb {
namespace {

using namespace std::chrono_literals;
using device::Device_State;

TEST(DSNTest, Forms) {
  auto d =
      ParseDSN("u:p@ss:w@rd@tcp(10.0.0.5:3307)/corvath?timeout=5s&readTimeout=1m&maxOpenConns=3");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->user, "u");
  EXPECT_EQ(d->password, "p@ss:w@rd");
  EXPECT_EQ(d->Host(), "10.0.0.5");
  EXPECT_EQ(d->Port(), 3307u);
  EXPECT_EQ(d->dbname, "corvath");
  EXPECT_EQ(d->timeout, 5s);
  EXPECT_EQ(d->read_timeout, 1min);
  EXPECT_EQ(d->max_open_conns, 3);

  d = ParseDSN("/db");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Host(), "127.0.0.1");
  EXPECT_EQ(d->Port(), 3306u);
  d = ParseDSN("root@tcp([::1]:3308)/");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Host(), "::1");
  EXPECT_EQ(d->Port(), 3308u);
  d = ParseDSN("root:x@unix(/run/my/sock)/db");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->net, "unix");
  EXPECT_EQ(d->address, "/run/my/sock");

  // Refusals never repeat the password.
  for (const char* bad :
       {"user:Hunter2pw@tcp(h:1)", "user:Hunter2pw@udp(h:1)/db", "user:Hunter2pw@tcp(h:1/db",
        "user:Hunter2pw@tcp(h:1)/db?bogus=1", "user:Hunter2pw@tcp(h:1)/db?timeout=x",
        "user:Hunter2pw@tcp(h:1)/db?maxOpenConns=0"}) {
    auto r = ParseDSN(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text().find("Hunter2pw"), std::string::npos) << r.error().Text();
  }
}

TEST(OpenTest, Refusals) {
  logutil::Captured log;
  auto r = Backend::Open(nullptr, "/db", 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cvdb.Open nil logger");
  for (auto rate : {base::Duration::zero(), -base::Duration(1s)}) {
    r = Backend::Open(log.log, "/db", rate);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "cvdb.Open invalid rate: " + base::FormatDuration(rate));
  }
  EXPECT_EQ(Backend::Open(log.log, "/db", 0s).error().Text(), "cvdb.Open invalid rate: 0s");
  // Nothing listens there: the first role check fails, without the password in the text.
  int port = testutil::FreePort();
  r = Backend::Open(log.log,
                    "u:Hunter2pw@tcp(127.0.0.1:" + std::to_string(port) + ")/db?timeout=2s", 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("Hunter2pw"), std::string::npos) << r.error().Text();
}

class CvdbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new testutil::MariaDB(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(db_->ok()) << "mariadb did not start; see " << db_->log();
    // innodb_lock_wait_timeout: its default (a connection takes it when it opens).
    ASSERT_TRUE(
        db_->SQL("SET GLOBAL replicate_ignore_table=''; SET GLOBAL innodb_lock_wait_timeout=50;"
                 "DELETE FROM corvath.files;"));
  }
  std::shared_ptr<Backend> Open(base::Duration rate = 1h) {
    auto b = Backend::Open(log_.log, db_->DSN(), rate);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : nullptr;
  }
  static Device_State Record(const std::string& id, int64_t first) {
    Device_State s;
    s.set_id(id);
    s.mutable_updated()->set_first(first);
    return s;
  }
  std::vector<Device_State> All(Backend& b) {
    std::vector<Device_State> out;
    auto st = b.Range(base::Background(), [&](Device_State s) { out.push_back(std::move(s)); });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
  // One column of the row of id, read as root.
  std::string Column(const std::string& id, const std::string& col) {
    std::string out = "/tmp/pellix-cvdb-col-" + std::to_string(getpid());
    testutil::Run({"mariadb", "--no-defaults", "-h127.0.0.1", "-P" + std::to_string(db_->port()),
                   "-upellix", "-ps3cret", "-N", "-B", "-e",
                   "select " + col +
                       " from corvath.files where namespace='tsy-devices' and `key`='" + id + "'"},
                  out + ".log");
    std::ifstream f(out + ".log");
    std::string v((std::istreambuf_iterator<char>(f)), {});
    std::filesystem::remove(out + ".log");
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  static testutil::MariaDB* db_;
  logutil::Captured log_;
};
testutil::MariaDB* CvdbTest::db_ = nullptr;

TEST_F(CvdbTest, StoreKeepsCreationAndReplacesData) {
  auto b = Open();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->IsReadOnly());
  ASSERT_TRUE(b->Store(base::Background(), Record("dev-1", 1)));
  std::string created = Column("dev-1", "created_at");
  std::string modified1 = Column("dev-1", "modified_at");
  EXPECT_EQ(created, modified1);
  EXPECT_EQ(Column("dev-1", "created_by"), "root");
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(b->Store(base::Background(), Record("dev-1", 2)));
  EXPECT_EQ(Column("dev-1", "created_at"), created);
  EXPECT_GT(std::stoll(Column("dev-1", "modified_at")), std::stoll(created));
  EXPECT_EQ(Column("dev-1", "count(*)"), "1");
  std::string bytes;
  Record("dev-1", 2).SerializeToString(&bytes);
  EXPECT_EQ(Column("dev-1", "size"), std::to_string(bytes.size()));
  EXPECT_EQ(Column("dev-1", "etag = md5(data)"), "1");

  // A key holding SQL is only ever a value.
  ASSERT_TRUE(b->Store(base::Background(), Record("x'; drop table files; --", 3)));
  auto all = All(*b);
  ASSERT_EQ(all.size(), 2u);
  ASSERT_TRUE(b->Delete(base::Background(), "dev-1"));
  ASSERT_TRUE(b->Delete(base::Background(), "dev-1"));  // a missing row is no error
  all = All(*b);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id(), "x'; drop table files; --");
  EXPECT_EQ(all[0].updated().first(), 3);
  ASSERT_TRUE(b->Close());
}

TEST_F(CvdbTest, SearchAfterAPointInTime) {
  auto b = Open();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Store(base::Background(), Record("a", 1)));
  auto between = std::chrono::system_clock::now();
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(b->Store(base::Background(), Record("b", 1)));
  std::vector<std::string> ids;
  auto collect = [&](Device_State s) { ids.push_back(s.id()); };
  ASSERT_TRUE(b->search(base::Background(), between, collect));
  EXPECT_EQ(ids, std::vector<std::string>{"b"});
  ids.clear();
  ASSERT_TRUE(b->search(base::Background(), std::chrono::system_clock::now() + 1s, collect));
  EXPECT_TRUE(ids.empty());
  // A row that does not decode ends the search with the decoding error.
  ASSERT_TRUE(
      db_->SQL("INSERT INTO corvath.files (namespace, `key`, data, modified_at) VALUES "
               "('tsy-devices', 'zz', 0xffffffff, 1)"));
  ids.clear();
  auto st = b->search(base::Background(), {}, collect);
  ASSERT_FALSE(st);
  EXPECT_EQ(b->Store(base::Background(), Record("c", 1)).has_value(), true);  // the pool goes on
}

TEST_F(CvdbTest, FollowsTheReplicationRole) {
  ASSERT_TRUE(db_->SQL("SET GLOBAL replicate_ignore_table='corvath.other,corvath.sessions'"));
  auto b = Open(50ms);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->IsReadOnly());
  ASSERT_TRUE(db_->SQL("SET GLOBAL replicate_ignore_table=''"));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto rw = b->ReadWrite().Recv(ctx);
  ASSERT_TRUE(rw) << rw.error().Text();
  EXPECT_EQ(rw->get(), static_cast<device::ReadWriteBackend*>(b.get()));
  EXPECT_FALSE(b->IsReadOnly());
  ASSERT_TRUE(db_->SQL("SET GLOBAL replicate_ignore_table='corvath.sessions'"));
  auto ro = b->ReadOnly().Recv(ctx);
  ASSERT_TRUE(ro) << ro.error().Text();
  EXPECT_TRUE(b->IsReadOnly());

  // Close while the role task waits for the switcher to take a face.
  ASSERT_TRUE(db_->SQL("SET GLOBAL replicate_ignore_table=''"));
  for (int i = 0; i < 200 && b->IsReadOnly(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(b->IsReadOnly());
  auto t0 = base::Clock::now();
  EXPECT_TRUE(b->Close());
  EXPECT_LT(base::Clock::now() - t0, 2s);
  EXPECT_TRUE(b->Close());  // again: the same answer
  EXPECT_FALSE(b->ReadWrite().TryRecv());
  EXPECT_FALSE(b->Store(base::Background(), Record("late", 1)));
}

// When the owner lets go of the store while the role task hands a face over, the task's own
// reference is the last one and the store closes on the task itself: it must end all the same
// (it used to wait for its own end, for ever).
TEST_F(CvdbTest, RoleTaskLettingGoOfTheLastReferenceEnds) {
  ASSERT_TRUE(Open()->Close());  // threads that start once per process
  const size_t baseline = asyncio::ThreadCount();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db_->SQL("SET GLOBAL replicate_ignore_table='corvath.sessions'"));
    auto b = Open(10ms);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->IsReadOnly());
    auto faces = b->ReadWrite();
    ASSERT_TRUE(db_->SQL("SET GLOBAL replicate_ignore_table=''"));
    for (int k = 0; k < 500 && b->IsReadOnly(); ++k) std::this_thread::sleep_for(2ms);
    // The task now offers the face; a moment more and it waits in the hand-over, so that the
    // receive below wakes it. (The wait only makes the fault likelier to show.)
    std::this_thread::sleep_for(5ms);
    auto rw = faces.Recv(ctx);
    ASSERT_TRUE(rw) << rw.error().Text();
    // Both references go at once, most often before the task, just woken, drops its own.
    b.reset();
    rw->reset();
  }
  EXPECT_EQ(asyncio::testutil::SettledThreadCount(baseline), baseline);
}

TEST_F(CvdbTest, SurvivesARestartOfTheDatabase) {
  auto b = Open(50ms);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Store(base::Background(), Record("before", 1)));
  db_->Stop();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  EXPECT_FALSE(b->Store(ctx, Record("during", 1)));
  std::this_thread::sleep_for(200ms);  // failing role checks only warn
  ASSERT_TRUE(db_->Start());
  base::Status st;
  for (int i = 0; i < 50; ++i) {
    st = b->Store(ctx, Record("after", 1));
    if (st) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(All(*b).size(), 2u);
  bool warned = false;
  for (const auto& l : log_.Take())
    warned |= l.find("cvdb readonly check error") != std::string::npos;
  EXPECT_TRUE(warned);
  EXPECT_FALSE(b->IsReadOnly());
}

// A call whose scope ends just as its statement completes may have had its connection cut; that
// connection must not go back to the pool, where the next call would meet "server has gone
// away". One connection, so every call reuses the one before.
TEST_F(CvdbTest, AConnectionCutAtTheEndOfACallIsNotReused) {
  const std::string dsn = db_->DSN();
  auto db = DB::Open(dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "maxOpenConns=1");
  ASSERT_TRUE(db) << db.error().Text();
  std::mt19937 rng(std::random_device{}());
  auto one = [&](const base::Context& ctx) {
    return (*db)->Query(ctx, "SELECT 1", {},
                        [](const std::optional<std::string>&) { return base::Ok(); });
  };
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread canceller([&, delay = std::uniform_int_distribution<int>(0, 400)(rng)] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      cancel();
    });
    (void)one(ctx);  // succeeds or ends with the scope
    canceller.join();
    auto st = one(base::Background());
    ASSERT_TRUE(st) << "call " << i << ": " << st.error().Text();
  }
  ASSERT_TRUE((*db)->Close());
}

// A session of its own on the test server through the client library's plain API, as the
// pellix user: it holds locks in a transaction while the pool's statements run, and reads the
// server's state.
class Session {
 public:
  explicit Session(int port) : m_(mysql_init(nullptr)) {
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &proto);
    ok_ = mysql_real_connect(m_, "127.0.0.1", "pellix", "s3cret", "corvath", port, nullptr, 0) !=
          nullptr;
  }
  ~Session() { mysql_close(m_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool ok() const { return ok_; }
  std::string error() { return mysql_error(m_); }
  // Runs sql; true on success.
  bool Run(const std::string& sql) {
    if (mysql_query(m_, sql.c_str()) != 0) return false;
    mysql_free_result(mysql_store_result(m_));
    return true;
  }
  // The first column of the first row of sql ("" when there is none).
  std::string One(const std::string& sql) {
    if (mysql_query(m_, sql.c_str()) != 0) return "";
    MYSQL_RES* res = mysql_store_result(m_);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    std::string v = row && row[0] ? row[0] : "";
    mysql_free_result(res);
    return v;
  }
  // The prepared statements the server has run so far (every run counts, failed ones too).
  int64_t Executed() {
    return std::stoll(
        One("SELECT variable_value FROM information_schema.global_status WHERE variable_name = "
            "'COM_STMT_EXECUTE'"));
  }
  // Waits (at most 20 s) until n statements wait for a row lock.
  bool AwaitLockWait(int n = 1) {
    for (int i = 0; i < 2000; ++i) {
      if (One("SELECT variable_value FROM information_schema.global_status WHERE variable_name = "
              "'INNODB_ROW_LOCK_CURRENT_WAITS'") == std::to_string(n))
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  MYSQL* m_;
  bool ok_ = false;
};

// Two tables of their own for the lock tests: locks, two rows, and heavy, many.
void LockTables(testutil::MariaDB& db) {
  ASSERT_TRUE(
      db.SQL("DROP TABLE IF EXISTS corvath.locks, corvath.heavy;"
             "CREATE TABLE corvath.locks (id int PRIMARY KEY, v int) ENGINE=InnoDB;"
             "INSERT INTO corvath.locks VALUES (1, 0), (2, 0);"
             "CREATE TABLE corvath.heavy (id int PRIMARY KEY, v int) ENGINE=InnoDB;"
             "USE corvath; INSERT INTO heavy SELECT seq, 0 FROM seq_1_to_200;"));
}

// A deadlock: the statement holds row 1 and waits for row 2, which the other transaction holds
// and that transaction then asks for row 1. The server rolls the lighter statement back with
// 1213; it runs again at once, waits for row 2 again and succeeds once the other commits.
TEST_F(CvdbTest, ADeadlockRunsTheStatementAgain) {
  ASSERT_NO_FATAL_FAILURE(LockTables(*db_));
  auto db = DB::Open(db_->DSN());
  ASSERT_TRUE(db) << db.error().Text();
  Session holder(db_->port()), watch(db_->port());
  ASSERT_TRUE(holder.ok() && watch.ok()) << holder.error() << watch.error();
  ASSERT_TRUE(holder.Run("BEGIN"));
  ASSERT_TRUE(holder.Run("UPDATE corvath.heavy SET v = v + 1"));  // the heavier of the two
  ASSERT_TRUE(holder.Run("UPDATE corvath.locks SET v = v + 1 WHERE id = 2"));
  const int64_t before = watch.Executed();
  base::Status st;
  std::thread call([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    st = (*db)->Exec(ctx, "UPDATE corvath.locks SET v = v + 10 WHERE id IN (1, 2)", {});
  });
  EXPECT_TRUE(watch.AwaitLockWait());
  EXPECT_TRUE(holder.Run("UPDATE corvath.locks SET v = v + 1 WHERE id = 1")) << holder.error();
  EXPECT_TRUE(watch.AwaitLockWait()) << "the statement did not run again";
  EXPECT_TRUE(holder.Run("COMMIT"));
  call.join();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(watch.Executed() - before, 2);
  EXPECT_EQ(watch.One("SELECT group_concat(v ORDER BY id) FROM corvath.locks"), "11,11");
  ASSERT_TRUE((*db)->Close());
}

// After a deadlock with another client's transaction, the statement's next run waits in that
// transaction's lock (row 2) until it ends; so may a statement that was under way (row 3). The
// next run goes alone at first, yet the pool's next statement must not wait as long as the
// other transaction holds its rows: the transaction ends only once that statement has answered
// (or its own scope, much longer than the time alone, has ended).
TEST_F(CvdbTest, ARerunWaitingForAnotherClientHoldsNoOtherStatement) {
  struct Case {
    const char* name;
    bool under_way;  // a statement of the pool waits for row 3 before the deadlock
  };
  const Case cases[] = {{"the rerun waits in the other's lock", false},
                        {"a statement under way waits in the other's lock", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(LockTables(*db_));
    auto db = DB::Open(db_->DSN());
    ASSERT_TRUE(db) << db.error().Text();
    Session holder(db_->port()), watch(db_->port());
    ASSERT_TRUE(holder.ok() && watch.ok()) << holder.error() << watch.error();
    ASSERT_TRUE(holder.Run("INSERT INTO corvath.locks VALUES (3, 0)"));
    ASSERT_TRUE(holder.Run("BEGIN"));
    ASSERT_TRUE(holder.Run("UPDATE corvath.heavy SET v = v + 1"));  // the heavier one
    ASSERT_TRUE(holder.Run("UPDATE corvath.locks SET v = v + 1 WHERE id IN (2, 3)"));
    std::atomic<int> ended{0};
    auto exec = [&](const char* sql, base::Status& st) {
      return std::thread([&, sql] {
        auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
        st = (*db)->Exec(ctx, sql, {});
        ++ended;
      });
    };
    base::Status under_way, rerun;
    std::vector<std::thread> calls;
    if (c.under_way) {
      calls.push_back(exec("UPDATE corvath.locks SET v = v + 10 WHERE id = 3", under_way));
      EXPECT_TRUE(watch.AwaitLockWait());
    }
    calls.push_back(exec("UPDATE corvath.locks SET v = v + 10 WHERE id IN (1, 2)", rerun));
    EXPECT_TRUE(watch.AwaitLockWait(c.under_way ? 2 : 1));
    EXPECT_TRUE(holder.Run("UPDATE corvath.locks SET v = v + 1 WHERE id = 1")) << holder.error();

    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    base::Status next = (*db)->Query(ctx, "SELECT 1", {},
                                     [](const std::optional<std::string>&) { return base::Ok(); });
    const int ended_before = ended;
    EXPECT_TRUE(holder.Run("COMMIT"));
    for (auto& t : calls) t.join();
    EXPECT_TRUE(next) << next.error().Text();
    EXPECT_EQ(ended_before, 0);
    EXPECT_TRUE(rerun) << rerun.error().Text();
    if (c.under_way) {
      EXPECT_TRUE(under_way) << under_way.error().Text();
    }
    EXPECT_EQ(watch.One("SELECT group_concat(v ORDER BY id) FROM corvath.locks"),
              c.under_way ? "11,11,11" : "11,11,1");
    ASSERT_TRUE((*db)->Close());
  }
}

// Another transaction holds row 1 throughout. A lock wait time-out runs again, up to the bound
// and not past the call's deadline; any other error ends the call after one run.
TEST_F(CvdbTest, RunsAgainOnlyWhenAskedUpToTheBoundWithinTheScope) {
  ASSERT_NO_FATAL_FAILURE(LockTables(*db_));
  struct Case {
    const char* name;
    int lock_wait;         // the server's innodb_lock_wait_timeout, s
    base::Duration limit;  // the call's time; zero: none
    const char* statement;
    const char* error;  // in the call's error text; empty: the scope's deadline
    int min_runs, max_runs;
  };
  const Case cases[] = {
      {"lock wait time-out",
       0,
       {},
       "UPDATE corvath.locks SET v = v + 10 WHERE id = 1",
       "Error 1205 (HY000)",
       DB::kStatementRuns,
       DB::kStatementRuns},
      {"deadline", 1, 2500ms, "UPDATE corvath.locks SET v = v + 10 WHERE id = 1", "", 2,
       DB::kStatementRuns - 1},
      {"duplicate key",
       0,
       {},
       "INSERT INTO corvath.locks VALUES (2, 0)",
       "Error 1062 (23000)",
       1,
       1},
  };
  Session holder(db_->port()), watch(db_->port());
  ASSERT_TRUE(holder.ok() && watch.ok()) << holder.error() << watch.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->SQL("SET GLOBAL innodb_lock_wait_timeout = " + std::to_string(c.lock_wait)));
    auto db = DB::Open(db_->DSN());  // its connections take the value above
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE(holder.Run("BEGIN"));
    ASSERT_TRUE(holder.Run("UPDATE corvath.locks SET v = v + 1 WHERE id = 1"));
    const int64_t before = watch.Executed();
    auto t0 = base::Clock::now();
    auto [ctx, cancel] = c.limit > base::Duration::zero()
                             ? base::WithTimeout(base::Background(), c.limit)
                             : base::WithCancel(base::Background());
    base::Status st = (*db)->Exec(ctx, c.statement, {});
    auto took = base::Clock::now() - t0;
    const int64_t runs = watch.Executed() - before;
    cancel();
    ASSERT_TRUE(holder.Run("ROLLBACK"));
    ASSERT_FALSE(st);
    if (*c.error) {
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    } else {
      EXPECT_TRUE(st.error().Is(base::ErrorKind::kDeadlineExceeded)) << st.error().Text();
      EXPECT_GE(took, c.limit);
    }
    EXPECT_GE(runs, c.min_runs);
    EXPECT_LE(runs, c.max_runs);
    ASSERT_TRUE((*db)->Close());
  }
}

// A connect under way ends with its call's scope. A server that no longer answers (stopped)
// still has its connections accepted by the kernel, and the connect then waits for the server's
// greeting for its whole time-out (here a minute).
TEST_F(CvdbTest, AConnectUnderWayEndsWithItsScope) {
  auto db = DB::Open(db_->DSN() + "?timeout=60s");
  ASSERT_TRUE(db) << db.error().Text();
  db_->Pause();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto t0 = base::Clock::now();
  auto st = (*db)->Query(ctx, "SELECT 1", {},
                         [](const std::optional<std::string>&) { return base::Ok(); });
  auto took = base::Clock::now() - t0;
  canceller.join();
  db_->Resume();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled)) << st.error().Text();
  EXPECT_LT(took, 10s);
  // The pool goes on once the server answers again.
  auto [later, end] = base::WithTimeout(base::Background(), 30s);
  st = (*db)->Query(later, "SELECT 1", {},
                    [](const std::optional<std::string>&) { return base::Ok(); });
  EXPECT_TRUE(st) << st.error().Text();
  ASSERT_TRUE((*db)->Close());
}

TEST_F(CvdbTest, EndedScopeAndWrongPassword) {
  auto b = Open();
  ASSERT_TRUE(b);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto st = b->Store(ctx, Record("x", 1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled));
  EXPECT_TRUE(All(*b).empty());

  auto bad = Backend::Open(
      log_.log, "pellix:Wrong9pass@tcp(127.0.0.1:" + std::to_string(db_->port()) + ")/corvath", 1s);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("Access denied"), std::string::npos) << bad.error().Text();
  EXPECT_EQ(bad.error().Text().find("Wrong9pass"), std::string::npos);
}

}  // namespace
}  // namespace tsydevices::cvdb
