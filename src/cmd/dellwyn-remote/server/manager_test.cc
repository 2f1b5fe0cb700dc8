#include "cmd/dellwyn-remote/server/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include "cmd/dellwyn-remote/server/front.h"
#include "cmd/dellwyn-remote/sessions/sessions.h"
#include "netutil/ippool.h"
#include "rpcutil/testutil/await.h"

namespace dellwynremote::server {
namespace {

using grpc::StatusCode;

// Records the scripts it is asked to run; a script fails when its name is in fail. Scripts end
// at once, create.sh with onCreate set on a thread of its own after onCreate has run.
class FakeExecutor final : public service::Executor {
 public:
  std::mutex mu;
  std::vector<std::string> runs;
  std::set<std::string> fail;
  std::function<void(const remote::Session&)> onCreate;
  std::vector<std::thread> threads;

  ~FakeExecutor() override {
    for (auto& t : threads) t.join();
  }
  base::Status Record(const std::string& name) {
    std::lock_guard lock(mu);
    runs.push_back(name);
    if (fail.contains(name)) return base::Err("exit status 1");
    return base::Ok();
  }
  void Init(const base::Context&, const remote::Config&, service::ScriptDone done) override {
    done(Record("init"));
  }
  void Deinit(const base::Context&, service::ScriptDone done) override { done(Record("deinit")); }
  void Create(const base::Context&, const remote::Session& s, service::ScriptDone done) override {
    if (!onCreate) return done(Record("create"));
    std::lock_guard lock(mu);
    threads.emplace_back([this, s, done] {
      onCreate(s);
      done(Record("create"));
    });
  }
  void Connect(const base::Context&, const remote::Session&, service::ScriptDone done) override {
    done(Record("connect"));
  }
  void Disconnect(const base::Context&, const remote::Session&, service::ScriptDone done) override {
    done(Record("disconnect"));
  }
  base::Status Firewalld(const base::Context&) override { return Record("firewalld"); }
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu);
    auto r = runs;
    runs.clear();
    return r;
  }
};

// Calls an asynchronous method of a front and waits for its result.
template <typename Front, typename Req, typename Resp>
base::Result<Resp> Call(Front& front,
                        void (Front::*method)(const base::Context&, const Req&,
                                              rpcutil::UnaryDone<Resp>),
                        const base::Context& ctx, const Req& req) {
  return rpcutil::Await(front, method, ctx, req);
}

class NoFirewall final : public service::Firewall {
 public:
  void Iptables(const base::Context&, std::vector<std::string>,
                service::FirewallDone done) override {
    done(std::string("out"));
  }
  void ZoneOfInterface(const base::Context&, std::string, service::FirewallDone done) override {
    done(base::Err("no zones"));
  }
};

// What a system stream's source gives, asked as the stream would ask it, and its end.
template <typename Resp>
struct Streamed {
  std::vector<Resp> sent;
  base::Status end;
};

template <typename Resp>
Streamed<Resp> Drain(remote::StreamOf<rpcutil::StreamSource<Resp>> source,
                     const base::Context& ctx = base::Background()) {
  Streamed<Resp> out;
  if (!source) {
    out.end = base::Err(source.error());
    return out;
  }
  for (int i = 0; i < 1000; ++i) {
    base::Chan<rpcutil::Batch<Resp>> given(1);
    (*source)->Next(ctx, 2, [given](rpcutil::Batch<Resp> b) { (void)given.TrySend(std::move(b)); });
    auto [limit, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    auto batch = given.Recv(limit);
    cancel();
    if (!batch) {
      out.end = base::Err("no batch: " + batch.error().Text());
      return out;
    }
    EXPECT_LE(batch->messages.size(), 2u);
    for (auto& m : batch->messages) out.sent.push_back(std::move(m));
    if (batch->end) {
      out.end = *batch->end;
      return out;
    }
    EXPECT_FALSE(batch->messages.empty());
  }
  out.end = base::Err("no end");
  return out;
}

// A manager whose loop runs on a thread of the fixture, over a /29 (five user addresses).
class ManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // The manager over a fresh store; its loop runs on a thread of the fixture when run is true.
  void Start(std::optional<base::Chan<bool>> readiness = std::nullopt, bool run = true) {
    remote::Config cfg;
    cfg.set_firewalld_dbus(false);
    Collaborators with;
    with.logger = std::make_shared<logutil::Discard>();
    with.sessions = sessions::NewSessionMap();
    with.addresses =
        std::make_shared<service::AddressesOf<netutil::IPPool>>(*netutil::NewIPPool("10.0.0.1/29"));
    with.executor = ex_;
    with.firewall = std::make_shared<NoFirewall>();
    with.generate_uuid = [this] { return "id-" + std::to_string(++ids_); };
    with.readiness = readiness;
    m_ = std::make_unique<Manager>(ctx_, remote::Metadata(), cfg, std::move(with));
    front_ = std::make_unique<Sessions>(*m_);
    system_ = std::make_unique<System>(*m_, Listener::kUnixSocket);
    if (run) loop_ = std::thread([this] { result_ = m_->Run(); });
  }
  void TearDown() override {
    cancel_();
    if (loop_.joinable()) loop_.join();
  }

  remote::Session Create(const std::string& mac) {
    remote::SessionsCreateRequest req;
    req.mutable_config()->set_user_mac(mac);
    auto* d = req.mutable_config()->add_devices();
    d->set_name("eth0");
    d->set_zone(remote::Net_Zone_ZONE_LAN);
    auto r = Call(*front_, &Sessions::Create, base::Background(), req);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? r->session() : remote::Session();
  }
  template <typename R>
  static void ExpectStatus(const base::Result<R>& r, StatusCode code, const std::string& text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Code(), static_cast<int>(code)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), text);
  }

  std::shared_ptr<FakeExecutor> ex_ = std::make_shared<FakeExecutor>();
  std::unique_ptr<Manager> m_;
  std::unique_ptr<Sessions> front_;
  std::unique_ptr<System> system_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread loop_;
  base::Status result_;
  int ids_ = 0;
};

TEST_F(ManagerTest, RunOnceAndScopeEnd) {
  Start();
  // Without a readiness queue the state is ready once the loop runs: a Create gets through.
  Create("aa-bb-cc-dd-ee-ff");
  EXPECT_TRUE(m_->State().ready());
  EXPECT_EQ(m_->Run().error().Text(), "server.Manager already run once");
  cancel_();
  loop_.join();
  EXPECT_EQ(result_.error().Text(), "context canceled");
  remote::SessionsDeleteRequest req;
  req.set_session_id("id-1");
  ExpectStatus(Call(*front_, &Sessions::Delete, base::Background(), req), StatusCode::CANCELLED,
               "manager send error: context canceled");
}

TEST_F(ManagerTest, ReadinessFollowsTheQueue) {
  base::Chan<bool> ready;
  Start(ready);
  remote::SessionsCreateRequest req;
  ExpectStatus(Call(*front_, &Sessions::Create, base::Background(), req),
               StatusCode::FAILED_PRECONDITION, "session unable to create: system is not ready");
  int64_t ts = m_->State().timestamp();
  ASSERT_TRUE(ready.Send(true));
  ASSERT_TRUE(ready.Send(false));  // taken once the loop handled true
  ASSERT_TRUE(ready.Send(true));
  remote::SessionsConnectRequest creq;
  creq.set_session_id("nope");
  // A request after the values: the loop has installed them all.
  ExpectStatus(Call(*front_, &Sessions::Connect, base::Background(), creq), StatusCode::NOT_FOUND,
               "session nope not found");
  // A caller's long id is cut in the text: a huge one made a status too large to deliver.
  creq.set_session_id(std::string(3'000'000, 'i'));
  ExpectStatus(Call(*front_, &Sessions::Connect, base::Background(), creq), StatusCode::NOT_FOUND,
               "session " + std::string(256, 'i') + "... (3000000 bytes) not found");
  EXPECT_TRUE(m_->State().ready());
  EXPECT_EQ(m_->State().timestamp(), ts);
}

TEST_F(ManagerTest, CallerScopeEndsWhileWaitingForTheLoop) {
  // The loop is not running: the request waits until the caller gives up.
  Start(std::nullopt, /*run=*/false);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  remote::SessionsEnableRequest req;
  ExpectStatus(Call(*front_, &Sessions::Enable, ctx, req), StatusCode::CANCELLED,
               "manager send error: context canceled");
  t.join();
}

// A stop answers the requests that wait and every later one at once; the handler in progress
// completes (the create-time hand-over still serves its script), and then the loop ends OK.
TEST_F(ManagerTest, StopAnswersWaitingAndLaterRequests) {
  Start();
  Create("");  // id-1
  std::optional<base::Result<remote::SessionsDeleteResponse>> waited;
  std::optional<base::Result<remote::SessionsAddDeviceResponse>> own;
  ex_->onCreate = [&](const remote::Session& s) {
    remote::SessionsDeleteRequest del;
    del.set_session_id("id-1");
    front_->Delete(
        base::Background(), del,
        rpcutil::UnaryDone<remote::SessionsDeleteResponse>([&](auto r) { waited = std::move(r); }));
    m_->Stop(SIGTERM);
    remote::SessionsAddDeviceRequest add;
    add.set_session_id(s.id());
    add.mutable_device()->set_name("eth1");
    own = Call(*front_, &Sessions::AddDevice, base::Background(), add);
  };
  auto created =
      Call(*front_, &Sessions::Create, base::Background(), remote::SessionsCreateRequest());
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->session().config().devices_size(), 1);
  ASSERT_TRUE(waited.has_value());
  ExpectStatus(*waited, StatusCode::CANCELLED, "manager send error: exiting on signal");
  ASSERT_TRUE(own && own->has_value());
  loop_.join();
  EXPECT_TRUE(result_.has_value()) << result_.error().Text();
  remote::SessionsDeleteRequest del;
  del.set_session_id("id-1");
  ExpectStatus(Call(*front_, &Sessions::Delete, base::Background(), del), StatusCode::CANCELLED,
               "manager send error: exiting on signal");
  EXPECT_TRUE(m_->Store().Load("id-1").has_value());
}

// A stop signal ends the program's scope right after the manager's Stop, so the loop may find
// both at once (say, when the Create whose script it waited for ends): the stop is no failure,
// Run returns OK. An end of the scope that came before any stop is still its error. The loop
// picks at random among what is ready, so each order is tried many times.
TEST_F(ManagerTest, StopThenTheScopesEndIsNoFailure) {
  struct Case {
    const char* name;
    bool stop_first;
    bool in_create;    // both come while create.sh runs, the loop in the handler
    std::string text;  // empty: OK
  };
  const Case cases[] = {
      {"stop, then the scope's end", true, false, ""},
      {"stop, then the scope's end, while create.sh runs", true, true, ""},
      {"the scope's end, then stop", false, false, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 32; ++i) {
      if (loop_.joinable()) loop_.join();
      auto [ctx, cancel] = base::WithCancel(base::Background());
      ctx_ = ctx;
      cancel_ = cancel;
      auto both = [this, &c] {
        if (c.stop_first) m_->Stop(SIGTERM);
        cancel_();
        if (!c.stop_first) m_->Stop(SIGTERM);
      };
      if (c.in_create) {
        ex_->onCreate = [&](const remote::Session&) { both(); };
        Start();
        (void)Call(*front_, &Sessions::Create, base::Background(), remote::SessionsCreateRequest());
        loop_.join();
        ex_->onCreate = nullptr;
      } else {
        Start(std::nullopt, /*run=*/false);
        both();
        result_ = m_->Run();
      }
      if (c.text.empty()) {
        ASSERT_TRUE(result_.has_value()) << i << ": " << result_.error().Text();
      } else {
        ASSERT_FALSE(result_.has_value()) << i;
        EXPECT_EQ(result_.error().Text(), c.text);
      }
    }
  }
}

TEST_F(ManagerTest, SessionOperationsAndTheirTexts) {
  Start();
  remote::Session a = Create("AA-BB-CC-DD-EE-FF");
  EXPECT_EQ(a.config().user_mac(), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(a.state().user_ip(), "10.0.0.2/29");
  ASSERT_EQ(a.state().devices_size(), 1);
  EXPECT_TRUE(a.state().access().has_policy_wan_lan());
  const std::string id = a.id();
  auto bg = base::Background();

  remote::SessionsCreateRequest dup;
  dup.mutable_config()->set_user_mac("aa:bb:cc:dd:ee:ff");
  ExpectStatus(Call(*front_, &Sessions::Create, bg, dup), StatusCode::ALREADY_EXISTS,
               "user mac exists: aa:bb:cc:dd:ee:ff");
  dup.mutable_config()->set_user_mac("aa:bb");
  ExpectStatus(Call(*front_, &Sessions::Create, bg, dup), StatusCode::INVALID_ARGUMENT,
               "user mac error: address aa:bb: invalid MAC address");

  remote::SessionsAddRouteRequest route;
  route.set_session_id(id);
  route.mutable_route()->set_to_prefix("10.1.0.1/24");
  route.mutable_route()->set_device_name("eth0");
  ExpectStatus(Call(*front_, &Sessions::AddRoute, bg, route), StatusCode::INVALID_ARGUMENT,
               "invalid to prefix (must be subnet address): 10.1.0.1/24");
  route.mutable_route()->set_to_prefix("nonsense");
  ExpectStatus(Call(*front_, &Sessions::AddRoute, bg, route), StatusCode::INVALID_ARGUMENT,
               "to prefix error: invalid CIDR address: nonsense");
  route.mutable_route()->set_to_prefix("10.1.0.0/24");
  auto added = Call(*front_, &Sessions::AddRoute, bg, route);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->session().state().routes_size(), 1);
  ExpectStatus(Call(*front_, &Sessions::AddRoute, bg, route), StatusCode::FAILED_PRECONDITION,
               "session " + id + " existing route: " + route.route().ShortDebugString());

  remote::SessionsAddDeviceRequest dev;
  dev.set_session_id("not-stored");
  ExpectStatus(Call(*front_, &Sessions::AddDevice, bg, dev), StatusCode::INVALID_ARGUMENT,
               "empty device name");
  dev.set_session_id(id);
  dev.mutable_device()->set_name("eth0");
  ExpectStatus(Call(*front_, &Sessions::AddDevice, bg, dev), StatusCode::FAILED_PRECONDITION,
               "session " + id + " existing device name: eth0");

  remote::SessionsConnectRequest conn;
  conn.set_session_id(id);
  auto connected = Call(*front_, &Sessions::Connect, bg, conn);
  ASSERT_TRUE(connected.has_value());
  EXPECT_TRUE(connected->session().state().confirmed());
  EXPECT_TRUE(connected->session().state().connected());
  ASSERT_TRUE(
      Call(*front_, &Sessions::Connect, bg, conn).has_value());  // connected: no second script
  EXPECT_EQ(ex_->Runs(), (std::vector<std::string>{"create", "connect"}));

  dev.mutable_device()->set_name("eth1");
  ExpectStatus(Call(*front_, &Sessions::AddDevice, bg, dev), StatusCode::FAILED_PRECONDITION,
               "session " + id + " is confirmed");
  remote::SessionsSetUserMacRequest mac;
  mac.set_session_id(id);
  mac.set_user_mac("aa:bb:cc:dd:ee:ff");
  ASSERT_TRUE(
      Call(*front_, &Sessions::SetUserMac, bg, mac).has_value());  // the same MAC: no change
  mac.set_user_mac("11:22:33:44:55:66");
  ExpectStatus(Call(*front_, &Sessions::SetUserMac, bg, mac), StatusCode::FAILED_PRECONDITION,
               "session " + id + " is confirmed");

  remote::SessionsDeleteRequest del;
  del.set_session_id(id);
  ExpectStatus(Call(*front_, &Sessions::Delete, bg, del), StatusCode::FAILED_PRECONDITION,
               "session " + id + " is connected");
  remote::SessionsDisableRequest dis;
  dis.set_session_id(id);
  ExpectStatus(Call(*front_, &Sessions::Disable, bg, dis), StatusCode::FAILED_PRECONDITION,
               "session " + id + " unable to disable: session is connected");

  ex_->fail.insert("disconnect");
  remote::SessionsDisconnectRequest disc;
  disc.set_session_id(id);
  ExpectStatus(Call(*front_, &Sessions::Disconnect, bg, disc), StatusCode::INTERNAL,
               "session " + id + " disconnect error: exit status 1");
  ex_->fail.clear();
  ASSERT_FALSE(Call(*front_, &Sessions::Disconnect, bg, disc)->session().state().connected());
  ASSERT_TRUE(Call(*front_, &Sessions::Disable, bg, dis)->session().state().disabled());
  ExpectStatus(Call(*front_, &Sessions::Connect, bg, conn), StatusCode::FAILED_PRECONDITION,
               "session " + id + " unable to connect: session is disabled");
  remote::SessionsEnableRequest en;
  en.set_session_id(id);
  ASSERT_FALSE(Call(*front_, &Sessions::Enable, bg, en)->session().state().disabled());
  auto deleted = Call(*front_, &Sessions::Delete, bg, del);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->session().id(), id);
  ExpectStatus(Call(*front_, &Sessions::Delete, bg, del), StatusCode::NOT_FOUND,
               "session " + id + " not found");
}

TEST_F(ManagerTest, CreateFailuresLeaveNothing) {
  Start();
  ex_->fail.insert("create");
  remote::SessionsCreateRequest req;
  auto r = Call(*front_, &Sessions::Create, base::Background(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), static_cast<int>(StatusCode::INTERNAL));
  EXPECT_EQ(r.error().Text(), "session id-1 create error: exit status 1");
  int stored = 0;
  m_->Store().Range([&](remote::Session) { return ++stored, true; });
  EXPECT_EQ(stored, 0);
  ex_->fail.clear();
  // The address came back: five user addresses can be leased, then the pool is exhausted.
  for (int i = 0; i < 5; ++i) Create("");
  auto full = Call(*front_, &Sessions::Create, base::Background(), req);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Code(), static_cast<int>(StatusCode::RESOURCE_EXHAUSTED));
  EXPECT_TRUE(full.error().Text().starts_with("ip address allocation error: "))
      << full.error().Text();

  remote::SessionsConnectRequest conn;
  conn.set_session_id("id-2");
  ExpectStatus(Call(*front_, &Sessions::Connect, base::Background(), conn),
               StatusCode::FAILED_PRECONDITION, "session id-2 unable to connect: user mac empty");
  EXPECT_FALSE(m_->Store().Load("id-2")->state().confirmed());
}

// Addresses and device names from outside become arguments of root-run scripts: anything that
// is no address or no interface name is refused before a script runs, and nothing is stored.
TEST_F(ManagerTest, ScriptFieldsAreChecked) {
  Start();
  struct Case {
    const char* field;  // "corvath", "node" or "device"
    std::string value;
    std::string text;
  };
  const std::string nameError = "\": not an interface name";
  const Case cases[] = {
      {"node", "10.0.0.1 -j ACCEPT; $(touch x)",
       "invalid node ip \"10.0.0.1 -j ACCEPT; $(touch x)\": not an IP address"},
      {"node", "-n", "invalid node ip \"-n\": not an IP address"},
      {"corvath", "10.0.0.1/24", "invalid corvath ip \"10.0.0.1/24\": not an IP address"},
      {"corvath", std::string("10.0.0.1\0", 9),
       "invalid corvath ip \"10.0.0.1\\x00\": not an IP address"},
      {"device", "-m", "invalid device name \"-m" + nameError},
      {"device", "eth0 -j ACCEPT", "invalid device name \"eth0 -j ACCEPT" + nameError},
      {"device", "../../etc", "invalid device name \"../../etc" + nameError},
      {"device", "..", "invalid device name \".." + nameError},
      {"device", "", "invalid device name \"" + nameError},
      {"device", std::string("eth\0", 4), "invalid device name \"eth\\x00" + nameError},
      {"device", "tab\tname", "invalid device name \"tab\\tname" + nameError},
      {"device", "sixteen-bytes-xx", "invalid device name \"sixteen-bytes-xx" + nameError},
      {"device", std::string(5000, 'n'),
       "invalid device name \"" + std::string(256, 'n') + "... (5000 bytes)" + nameError},
  };
  for (const Case& c : cases) {
    remote::SessionsCreateRequest req;
    remote::Session_Config* cfg = req.mutable_config();
    cfg->set_corvath_ip("fd00::1");
    cfg->set_node_ip("10.0.0.9");
    cfg->add_devices()->set_name("eth0");
    const std::string field = c.field;
    if (field == "corvath") cfg->set_corvath_ip(c.value);
    if (field == "node") cfg->set_node_ip(c.value);
    if (field == "device") cfg->add_devices()->set_name(c.value);
    ExpectStatus(Call(*front_, &Sessions::Create, base::Background(), req),
                 StatusCode::INVALID_ARGUMENT, c.text);
    if (field != "device" || c.value.empty()) continue;
    remote::SessionsAddDeviceRequest add;
    add.set_session_id("not-stored");  // refused before the session is looked up
    add.mutable_device()->set_name(c.value);
    ExpectStatus(Call(*front_, &Sessions::AddDevice, base::Background(), add),
                 StatusCode::INVALID_ARGUMENT, c.text);
  }
  EXPECT_EQ(ex_->Runs(), std::vector<std::string>{});
  int stored = 0;
  m_->Store().Range([&](remote::Session) { return ++stored, true; });
  EXPECT_EQ(stored, 0);
  // The longest interface name, and an empty address (passed on as an empty argument), are fine.
  remote::SessionsCreateRequest ok;
  ok.mutable_config()->add_devices()->set_name("fifteen-bytes-x");
  ASSERT_TRUE(Call(*front_, &Sessions::Create, base::Background(), ok).has_value());
}

// create.sh's AddDevice for its own session is served while the script runs; one for another
// session waits until the Create has ended.
TEST_F(ManagerTest, CreateHandsOverItsOwnAddDevice) {
  Start();
  Create("");  // id-1
  std::optional<base::Result<remote::SessionsAddDeviceResponse>> own;
  std::thread other;
  std::atomic<bool> otherDone{false};
  ex_->onCreate = [&](const remote::Session& s) {
    if (s.id() != "id-2") return;
    remote::SessionsAddDeviceRequest req;
    req.set_session_id("id-1");
    req.mutable_device()->set_name("late");
    other = std::thread([this, req, &otherDone] {
      (void)Call(*front_, &Sessions::AddDevice, base::Background(), req);
      otherDone = true;
    });
    req.set_session_id("id-2");
    req.mutable_device()->set_name("wan0");
    req.mutable_device()->set_zone(remote::Net_Zone_ZONE_LAN);
    own = Call(*front_, &Sessions::AddDevice, base::Background(), req);
    EXPECT_FALSE(otherDone.load());
  };
  remote::Session s = Create("");
  ex_->onCreate = nullptr;
  other.join();
  ASSERT_TRUE(own && own->has_value());
  ASSERT_EQ(s.config().devices_size(), 2);
  EXPECT_EQ(s.config().devices(1).name(), "wan0");
  EXPECT_EQ(s.state().devices_size(), 2);
  EXPECT_EQ(m_->Store().Load("id-1")->config().devices_size(), 2);
}

TEST_F(ManagerTest, SystemDisableEnableReset) {
  Start();
  auto bg = base::Background();
  std::string ids[3];
  for (int i = 0; i < 3; ++i) {
    ids[i] = Create("00:00:00:00:00:0" + std::to_string(i)).id();
  }
  remote::SessionsConnectRequest conn;
  conn.set_session_id(ids[0]);
  ASSERT_TRUE(Call(*front_, &Sessions::Connect, bg, conn).has_value());
  remote::SessionsDisableRequest dis;
  dis.set_session_id(ids[1]);
  ASSERT_TRUE(Call(*front_, &Sessions::Disable, bg, dis).has_value());
  (void)ex_->Runs();

  int64_t ts = m_->State().timestamp();
  auto disabled = Drain(system_->Disable(bg, remote::SystemDisableRequest()));
  ASSERT_TRUE(disabled.end.has_value()) << disabled.end.error().Text();
  ASSERT_EQ(disabled.sent.size(), 1u);
  EXPECT_EQ(disabled.sent[0].session().id(), ids[0]);
  EXPECT_TRUE(disabled.sent[0].session().state().disabled());
  EXPECT_FALSE(disabled.sent[0].session().state().connected());
  EXPECT_EQ(ex_->Runs(), (std::vector<std::string>{"disconnect", "deinit", "init"}));
  EXPECT_TRUE(m_->State().disabled());
  EXPECT_NE(m_->State().timestamp(), ts);
  ExpectStatus(Call(*front_, &Sessions::Create, bg, remote::SessionsCreateRequest()),
               StatusCode::FAILED_PRECONDITION, "session unable to create: system is disabled");
  ExpectStatus(Call(*front_, &Sessions::Connect, bg, conn), StatusCode::FAILED_PRECONDITION,
               "session " + ids[0] + " unable to connect: system is disabled");

  auto enabled = Drain(system_->Enable(bg, remote::SystemEnableRequest()));
  ASSERT_TRUE(enabled.end.has_value()) << enabled.end.error().Text();
  EXPECT_EQ(enabled.sent.size(), 2u);  // the two disabled sessions, reconnected
  for (const auto& e : enabled.sent) EXPECT_TRUE(e.session().state().connected());
  EXPECT_EQ(ex_->Runs(), (std::vector<std::string>{"connect", "connect"}));

  ASSERT_TRUE(Call(*system_, &System::Reset, bg, remote::SystemResetRequest()).has_value());
  EXPECT_EQ(ex_->Runs(), (std::vector<std::string>{"deinit", "init", "connect", "connect"}));
  ex_->fail.insert("deinit");
  ExpectStatus(Call(*system_, &System::Reset, bg, remote::SystemResetRequest()),
               StatusCode::INTERNAL, "system reset deinit error: exit status 1");

  // A stream whose caller has gone ends at the next session with CANCELLED.
  auto [gone, cancel] = base::WithCancel(bg);
  cancel();
  auto listed = Drain(system_->Sessions(gone, remote::SystemSessionsRequest()), gone);
  ASSERT_FALSE(listed.end.has_value());
  EXPECT_EQ(listed.end.error().Code(), static_cast<int>(StatusCode::CANCELLED));
  EXPECT_EQ(listed.sent.size(), 1u);
}

TEST(AccessPolicy, Table) {
  auto device = [](const char* name, remote::Net_Zone zone, const char* zoneName) {
    remote::Net_Device d;
    d.set_name(name);
    d.set_zone(zone);
    d.set_zone_name(zoneName);
    return d;
  };
  remote::Session_Config base;
  *base.add_devices() = device("lan0", remote::Net_Zone_ZONE_LAN, "Trusted");
  *base.add_devices() = device("wan0", remote::Net_Zone_ZONE_WAN, "TRUSTED");
  *base.add_devices() = device("", remote::Net_Zone_ZONE_LAN, "trusted");
  *base.add_devices() = device("odd", remote::Net_Zone_ZONE_UNKNOWN, "");
  auto route = [](const char* to, uint32_t metric, const char* dev) {
    remote::Net_Route r;
    r.set_to_prefix(to);
    r.set_metric_number(metric);
    r.set_device_name(dev);
    return r;
  };
  *base.add_routes() = route("10.1.0.0/24", 5, "lan0");
  *base.add_routes() = route("10.1.0.0/24", 1, "lan0");  // second to the prefix: dropped
  *base.add_routes() = route("10.2.0.0/24", 1, "wan0");

  struct Case {
    const char* name;
    std::function<void(remote::Session_Config&)> change;
    bool firewalld;
    std::vector<std::string> devices;  // name:zone
    std::vector<std::string> routes;   // prefix
    const char* access;                // "wanlan", "zones" or ""
  };
  std::vector<Case> cases = {
      {"implicit lan only", [](auto&) {}, false, {"lan0:1", ":1"}, {"10.1.0.0/24"}, "wanlan"},
      {"implicit with wan",
       [](auto& c) { c.set_enable_wan(true); },
       false,
       {"lan0:1", "wan0:2", ":1"},
       {"10.1.0.0/24", "10.2.0.0/24"},
       "wanlan"},
      {"override to unknown drops lan",
       [](auto& c) { (*c.mutable_zone_overrides())["lan0"] = remote::Net_Zone_ZONE_UNKNOWN; },
       false,
       {":1"},
       {},
       "wanlan"},
      {"override lan to wan",
       [](auto& c) {
         c.set_enable_wan(true);
         (*c.mutable_zone_overrides())["lan0"] = remote::Net_Zone_ZONE_WAN;
       },
       false,
       {"lan0:2", "wan0:2", ":1"},
       {"10.1.0.0/24", "10.2.0.0/24"},
       "wanlan"},
      {"zone names without firewalld",
       [](auto& c) {
         c.add_access_options()->mutable_policy_allow_zone_names()->add_acl("trusted");
       },
       false,
       {},
       {},
       ""},
      {"zone names with firewalld",
       [](auto& c) {
         c.add_access_options()->mutable_policy_allow_zone_names()->add_acl("tRusted");
       },
       true,
       {"lan0:1", "wan0:2"},
       {"10.1.0.0/24", "10.2.0.0/24"},
       "zones"},
      {"first usable option decides",
       [](auto& c) {
         c.add_access_options()->mutable_policy_allow_zone_names()->add_acl("trusted");
         c.add_access_options();  // empty: skipped
         c.add_access_options()->mutable_policy_wan_lan();
       },
       false,
       {"lan0:1", ":1"},
       {"10.1.0.0/24"},
       "wanlan"},
      {"empty acl entry matches nothing",
       [](auto& c) { c.add_access_options()->mutable_policy_allow_zone_names()->add_acl(""); },
       true,
       {},
       {},
       "zones"},
  };
  for (const Case& c : cases) {
    remote::Session_Config cfg = base;
    c.change(cfg);
    const std::string before = cfg.SerializeAsString();
    AccessResult r = SelectAccessPolicy(cfg, c.firewalld);
    EXPECT_EQ(cfg.SerializeAsString(), before) << c.name;  // the config is not changed
    std::vector<std::string> devices, routes;
    for (const auto& d : r.devices) devices.push_back(d.name() + ":" + std::to_string(d.zone()));
    for (const auto& rt : r.routes) routes.push_back(rt.to_prefix());
    EXPECT_EQ(devices, c.devices) << c.name;
    EXPECT_EQ(routes, c.routes) << c.name;
    std::string access = !r.access                                 ? ""
                         : r.access->has_policy_wan_lan()          ? "wanlan"
                         : r.access->has_policy_allow_zone_names() ? "zones"
                                                                   : "?";
    EXPECT_EQ(access, c.access) << c.name;
    if (std::string(c.name) == "implicit lan only") {
      ASSERT_EQ(r.routes.size(), 1u);
      EXPECT_EQ(r.routes[0].metric_number(), 5u);  // the first in list order, not the lowest
    }
  }
}

TEST(ParseMAC, Forms) {
  struct Case {
    const char* in;
    const char* out;  // "" for a failure
  } cases[] = {
      {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff"},
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"aabb.ccdd.eeff", "aa:bb:cc:dd:ee:ff"},
      {"02:00:5e:10:00:00:00:01", "02:00:5e:10:00:00:00:01"},
      {"aa:bb:cc:dd:ee", ""},
      {"aa:bb-cc:dd:ee:ff", ""},
      {"aa:bb:cc:dd:ee:fg", ""},
      {"aabb.ccdd.eef", ""},
      {"aa:bb:cc:dd:ee:ff:", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseMAC(c.in);
    if (*c.out == '\0') {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), "address " + std::string(c.in) + ": invalid MAC address");
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
  auto r = ParseMAC(std::string(1000, 'a'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "address " + std::string(256, 'a') + "... (1000 bytes): invalid MAC address");
}

}  // namespace
}  // namespace dellwynremote::server
