// The session manager against the scripted fake engine (tests/fakes/engine.py), for the engine
// answers a real engine does not give on demand: refusals, malformed and invalid answers, a
// missing network, an engine that hangs. Time is moved by hand.
#include "cmd/tsy-remote/protocol/docker.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/manual_time.h"
#include "base/thread.h"
#include "dockerapi/client.h"
#include "fakes/fake_engine.h"
#include "logutil/test_capture.h"
#include "pellix/tessary/resource.h"
#include "rpcutil/status.h"
#include "rpcutil/testutil/await.h"

namespace tsyremote::protocol {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace tessary = pellix::tessary;

constexpr int kUnknown = 2, kDeadlineExceeded = 4, kNotFound = 5, kFailedPrecondition = 9,
              kInternal = 13, kCanceled = 1;

bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The creation time of every container the fake engine inspects, and the manager's clock at the
// start of each test.
const base::SysTime kCreated =
    base::SysTime(std::chrono::seconds(1714557600) + std::chrono::milliseconds(500));
constexpr const char* kCreatedText = "2024-05-01T10:00:00.5Z";

// An engine inspection of a container.
json Inspection(const std::string& id, const std::string& name, const std::string& status,
                const std::optional<std::string>& ip = std::nullopt) {
  json j = {{"Id", id},
            {"Name", name},
            {"Created", kCreatedText},
            {"State", {{"Status", status}, {"Running", status == "running"}}}};
  if (ip) j["NetworkSettings"] = {{"Networks", {{"bridge", {{"IPAddress", *ip}}}}}};
  return j;
}

// A time stamp as text, and the text of the time s seconds after kCreated.
std::string Text(const google::protobuf::Timestamp& ts) {
  return google::protobuf::util::TimeUtil::ToString(ts);
}
std::string At(int s) {
  return Text(google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (kCreated + std::chrono::seconds(s)).time_since_epoch())
          .count()));
}

// The message a caller receives with the status.
std::string Message(const base::Error& e) { return rpcutil::ToStatus(e).error_message(); }

json Answer(json body, int status = 200) { return {{"status", status}, {"json", body}}; }
json Refusal(const std::string& message, int status = 500) {
  return {{"status", status}, {"json", {{"message", message}}}};
}

class ManagerTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto fe = fakes::FakeEngine::Start();
    ASSERT_TRUE(fe) << fe.error().Text();
    fe_ = std::move(*fe);
    logs_.writer->SetLevel(logutil::Level::kDebug);
    Base();
  }

  void TearDown() override { docker_.reset(); }

  // No leftovers; every removal answers 204.
  void Base() { Script("GET", "/containers/json", {Answer(json::array())}, true); }

  void Script(const std::string& method, const std::string& path, json responses,
              bool repeat = false) {
    auto st = fe_->Script(
        {{"method", method}, {"path", path}, {"responses", responses}, {"repeat", repeat}});
    ASSERT_TRUE(st) << st.error().Text();
  }

  // A guacd that starts and runs, and the session container g1 named as given.
  void ScriptGuacamole(const std::string& name = "/happy_cat") {
    Script("POST", "/containers/create",
           {Answer({{"Id", "guacd1"}, {"Warnings", json::array()}}, 201),
            Answer({{"Id", "g1"}, {"Warnings", {"low memory"}}}, 201)});
    Script("POST", "/containers/guacd1/start", {{{"status", 204}}});
    Script("GET", "/containers/guacd1/json",
           {Answer(Inspection("guacd1", "/guacd_x", "running", "172.17.0.2"))}, true);
    ScriptSessionContainer("g1", name, "172.17.0.3");
  }

  // What a session container id, once created, answers until it runs at ip.
  void ScriptSessionContainer(const std::string& id, const std::string& name,
                              const std::string& ip) {
    Script(
        "GET", "/containers/" + id + "/json",
        {Answer(Inspection(id, name, "created", "")), Answer(Inspection(id, name, "running", ip))},
        true);
    Script("PUT", "/containers/" + id + "/archive", {{{"status", 200}}});
    Script("POST", "/containers/" + id + "/start", {{{"status", 204}}});
    // The status task inspects the container by its name, the session's id.
    Script("GET", "/containers" + name + "/json", {Answer(Inspection(id, name, "running", ip))},
           true);
  }

  // The shared web terminal that starts and runs.
  void ScriptSshttyd() {
    Script("POST", "/containers/create",
           {Answer({{"Id", "s1"}, {"Warnings", json::array()}}, 201)});
    Script("POST", "/containers/s1/start", {{{"status", 204}}});
    Script("GET", "/containers/s1/json",
           {Answer(Inspection("s1", "/sshttyd", "running", "172.17.0.9"))}, true);
    Script("GET", "/containers/sshttyd/json",
           {Answer(Inspection("s1", "/sshttyd", "running", "172.17.0.9"))}, true);
  }

  Docker& Manager() {
    if (!docker_) {
      docker_ = std::make_unique<Docker>();
      docker_->FieldLogger = logs_.log;
      docker_->Settings.ModuleName = "tessary";
      docker_->Settings.ModuleVersion = module_version_;
      docker_->Settings.ServiceName = "tsy-remote";
      docker_->Settings.GuacamoleImage = "guacamole:1";
      docker_->Settings.GuacdImage = "guacd:1";
      docker_->Settings.SshttydImage = "sshttyd:1";
      auto api = dockerapi::Client::New({fe_->Host(), "", "", false});
      EXPECT_TRUE(api);
      docker_->DockerClient.ContainerAPI = std::shared_ptr<dockerapi::Client>(std::move(*api));
      docker_->Timing.Time = &time_;
      if (passwords_) docker_->PasswordGenerator = *passwords_;
    }
    return *docker_;
  }

  base::Result<GuacamoleSession> CreateGuacamole(const base::Context& ctx = base::Background()) {
    CreateGuacamoleSessionRequest req;
    req.mutable_guacamole_session()->set_protocol("rdp");
    (*req.mutable_guacamole_session()->mutable_parameters())["password"] = "hunter2";
    return rpcutil::Await(Manager(), &Docker::CreateGuacamoleSession, ctx, req);
  }

  base::Result<SshttydSession> CreateSshttyd(const std::string& host = "10.0.0.1") {
    CreateSshttydSessionRequest req;
    req.mutable_sshttyd_session()->set_host(host);
    return rpcutil::Await(Manager(), &Docker::CreateSshttydSession, base::Background(), req);
  }

  // The stored session of the name (NOT_FOUND once it is gone).
  base::Result<GuacamoleSession> GetGuacamole(const std::string& name) {
    GetGuacamoleSessionRequest get;
    get.set_name(name);
    return Manager().GetGuacamoleSession(base::Background(), get);
  }
  base::Result<SshttydSession> GetSshttyd(const std::string& name) {
    GetSshttydSessionRequest get;
    get.set_name(name);
    return Manager().GetSshttydSession(base::Background(), get);
  }
  // Returns once the Guacamole session controller takes requests (a delete of no session): it
  // first removes what earlier runs left, which on a loaded machine can outlast a caller's short
  // deadline, and a request it has not taken by then is never worked on.
  void AwaitGuacamoleController() {
    DeleteGuacamoleSessionRequest del;
    del.set_name("guacamole_sessions/none");
    auto r = rpcutil::Await(Manager(), &Docker::DeleteGuacamoleSession, base::Background(), del);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), kNotFound) << r.error().Text();
  }
  std::vector<std::string> SshttydNames() {
    std::vector<std::string> out;
    auto list = Manager().ListSshttydSessions(base::Background(), Empty());
    EXPECT_TRUE(list) << list.error().Text();
    if (list) {
      for (const auto& s : list->sshttyd_sessions()) out.push_back(s.name());
    }
    return out;
  }

  // Waits until n functions wait on the manager's clock: one ticker for each of the two
  // shared-container controllers and one timer per status task, so that the next Advance runs
  // every period's work.
  ::testing::AssertionResult Timers(size_t n) {
    if (time_.AwaitPending(n)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << time_.Pending() << " timers, not " << n;
  }

  // A caller's update of the session's conditions: the one of the type gets the status.
  static UpdateSshttydSessionRequest SetStatus(const SshttydSession& s, const std::string& type,
                                               const std::string& status) {
    UpdateSshttydSessionRequest u;
    SshttydSession* copy = u.mutable_sshttyd_session();
    *copy = s;
    for (auto& c : *copy->mutable_conditions()) {
      if (c.type() == type) c.set_status(status);
    }
    u.mutable_update_mask()->add_paths("conditions");
    return u;
  }

  json Requests(const std::string& method, const std::string& path) {
    auto log = fe_->Requests();
    EXPECT_TRUE(log) << log.error().Text();
    json out = json::array();
    if (!log) return out;
    for (const auto& e : *log) {
      if (e["method"] == method && e["path"] == path) out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> Lines(const std::string& part) {
    std::lock_guard lock(logs_.mu);
    std::vector<std::string> out;
    for (const auto& l : logs_.lines) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::unique_ptr<fakes::FakeEngine> fe_;
  logutil::Captured logs_;
  base::ManualTime time_{kCreated};
  std::string module_version_ = "1.2.3";
  std::optional<crypto::PasswordGenerator> passwords_;
  std::unique_ptr<Docker> docker_;
};

TEST_F(ManagerTest, CreationFailuresLeaveNeitherContainerNorSession) {
  struct Case {
    std::string name;
    std::function<void(ManagerTest&)> script;
    int code;
    std::string text;
    bool removed;  // the session container is removed again
  };
  const std::vector<Case> cases = {
      {"guacd cannot start",
       [](ManagerTest& t) {
         t.Script("POST", "/containers/create", {Refusal("no such image: guacd:1", 404)});
       },
       kFailedPrecondition, "Error response from daemon: no such image: guacd:1", false},
      {"the engine refuses the container",
       [](ManagerTest& t) {
         t.ScriptGuacamole();
         t.Script("POST", "/containers/create",
                  {Answer({{"Id", "guacd1"}}, 201), Refusal("no space left")});
       },
       kInternal, "container create error: Error response from daemon: no space left", false},
      {"inspection fails",
       [](ManagerTest& t) {
         t.ScriptGuacamole();
         t.Script("GET", "/containers/g1/json", {Refusal("boom")});
       },
       kUnknown, "container \"g1\" error: Error response from daemon: boom", true},
      {"inspection is not JSON",
       [](ManagerTest& t) {
         t.ScriptGuacamole();
         t.Script("GET", "/containers/g1/json", {{{"status", 200}, {"body", "{not json"}}});
       },
       kUnknown, "container \"g1\" error: ", true},
      {"the engine's name breaks the id rule",
       [](ManagerTest& t) { t.ScriptGuacamole("/Bad.Name"); }, kInternal,
       "container \"g1\" error: invalid resource id \"Bad.Name\"", true},
      {"the engine's name is not one", [](ManagerTest& t) { t.ScriptGuacamole("x"); }, kInternal,
       "container \"g1\" error: invalid name \"x\"", true},
      {"the user mapping cannot be copied",
       [](ManagerTest& t) {
         t.ScriptGuacamole();
         t.Script("PUT", "/containers/g1/archive", {Refusal("read-only file system")});
       },
       kInternal, "container \"g1\" copy error: Error response from daemon: read-only file system",
       true},
      {"the container does not start",
       [](ManagerTest& t) {
         t.ScriptGuacamole();
         t.Script("POST", "/containers/g1/start", {Refusal("port is taken")});
       },
       kInternal, "container \"g1\" start error: Error response from daemon: port is taken", true},
      {"the container has no bridge address",
       [](ManagerTest& t) {
         t.ScriptGuacamole();
         t.Script("GET", "/containers/g1/json",
                  {Answer(Inspection("g1", "/happy_cat", "created")),
                   Answer(Inspection("g1", "/happy_cat", "running"))});
       },
       kInternal, "container \"g1\" error: missing network \"bridge\"", true},
      {"the password generator fails",
       [](ManagerTest& t) {
         t.ScriptGuacamole();
         t.passwords_ = crypto::PasswordGenerator([](std::span<unsigned char>) {
           return base::Status(base::Err("getrandom: no entropy"));
         });
       },
       kInternal, "password generator error: getrandom: no entropy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    docker_.reset();
    passwords_.reset();
    ASSERT_TRUE(fe_->Reset());
    Base();
    c.script(*this);
    auto r = CreateGuacamole();
    ASSERT_FALSE(r) << r->name();
    EXPECT_EQ(r.error().Code(), c.code) << r.error().Text();
    EXPECT_TRUE(Message(r.error()).starts_with(c.text)) << Message(r.error());
    EXPECT_EQ(
        Manager().ListGuacamoleSessions(base::Background(), Empty())->guacamole_sessions_size(), 0);
    json removed = Requests("DELETE", "/containers/g1");
    EXPECT_EQ(removed.size(), c.removed ? 1u : 0u);
    if (!removed.empty()) {
      EXPECT_EQ(removed[0]["query"]["force"], json({"1"}));
      EXPECT_EQ(removed[0]["query"]["v"], json({"1"}));
    }
    ASSERT_TRUE(Manager().Close());
  }
  // The engine's warnings were logged with the new container.
  EXPECT_FALSE(Lines("msg=\"container create warnings\" container=g1 method=createGuacamoleSession "
                     "warnings=\"low memory\"")
                   .empty());
}

TEST_F(ManagerTest, ACallerWhoGivesUpGetsItsOwnStatusWhileTheWorkRunsOn) {
  ScriptGuacamole();
  Script("POST", "/containers/create",
         {Answer({{"Id", "guacd1"}}, 201),
          {{"status", 201}, {"json", {{"Id", "g1"}}}, {"delay", 1.5}}});
  AwaitGuacamoleController();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto r = CreateGuacamole(ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), kDeadlineExceeded);
  EXPECT_EQ(Message(r.error()), "context deadline exceeded");
  EXPECT_TRUE(Eventually([&] {
    return Manager()
               .ListGuacamoleSessions(base::Background(), Empty())
               ->guacamole_sessions_size() == 1;
  }));
}

TEST_F(ManagerTest, AHangingEngineIsLeftByTheCallerAndCutOffByTheStop) {
  ScriptGuacamole();
  Script("POST", "/containers/create", {Answer({{"Id", "guacd1"}}, 201), {{"hang", true}}});
  AwaitGuacamoleController();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto r = CreateGuacamole(ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), kDeadlineExceeded);
  // The creation runs on in its own scope up to the hanging request (on a loaded machine that
  // can come after the caller's deadline); a stop before it would leave nothing to cut off.
  ASSERT_TRUE(Eventually([&] { return Requests("POST", "/containers/create").size() == 2; }));
  // The stop ends the creation's own scope, and with it the engine request.
  ASSERT_TRUE(Manager().Close());
  EXPECT_TRUE(Eventually([&] {
    json creates = Requests("POST", "/containers/create");
    return creates.size() == 2 && creates[1]["client_closed"].get<bool>();
  }));
  auto late = CreateGuacamole();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Code(), kCanceled);
  EXPECT_EQ(late.error().Text(), "service stopped");
}

TEST_F(ManagerTest, LeftoverRemovalCountsFailuresAndVanishedContainers) {
  ASSERT_TRUE(fe_->Reset());
  Script("GET", "/containers/json",
         {Answer(json::array({{{"Id", "a"}}, {{"Id", "b"}}, {{"Id", "c"}}}))}, true);
  Script("DELETE", "/containers/a", {Refusal("device busy")}, true);
  Script("DELETE", "/containers/b", {{{"status", 204}}}, true);
  // c has vanished since the listing: the engine's 404 counts as removed.
  Manager().Init();
  ASSERT_TRUE(Eventually([&] { return Lines("remove containers failure").size() == 3; }));
  for (const char* type : {"guacamole", "guacd", "sshttyd"}) {
    EXPECT_EQ(Lines("level=error msg=\"remove containers failure\" failure=1 owner=tsy-remote "
                    "success=2 type=" +
                    std::string(type))
                  .size(),
              1u)
        << type;
  }
  json lists = Requests("GET", "/containers/json");
  ASSERT_GE(lists.size(), 1u);
  EXPECT_EQ(lists[0]["query"]["all"], json({"1"}));
  json filters = json::parse(lists[0]["query"]["filters"][0].get<std::string>());
  EXPECT_TRUE(filters["label"].contains("com.vantrel.pellix.config.owner=tsy-remote"));
  EXPECT_EQ(filters["label"].size(), 2u);
}

TEST_F(ManagerTest, LeftoverRemovalsWhoseThreadsAreRefusedRunOnTheController) {
  ASSERT_TRUE(fe_->Reset());
  // The listing is answered late, so that the removals start once their threads are refused.
  Script("GET", "/containers/json",
         {{{"status", 200}, {"json", json::array({{{"Id", "a"}}, {{"Id", "b"}}})}, {"delay", 1}}},
         true);
  Script("DELETE", "/containers/a", {Refusal("device busy")}, true);
  Script("DELETE", "/containers/b", {{{"status", 204}}}, true);
  // The engine client's HTTP transfer thread is up before the refusals begin.
  (void)Manager().DockerClient.ContainerAPI->ContainerInspect(base::Background(), "none");
  Manager().Init();
  base::FailThreadStarts(6);  // two removals of each of the three kinds
  ASSERT_TRUE(Eventually([&] { return Lines("remove containers failure").size() == 3; }));
  base::FailThreadStarts(0);
  EXPECT_EQ(Lines("msg=\"remove containers failure\" failure=1 owner=tsy-remote success=1").size(),
            3u);
  EXPECT_EQ(Requests("DELETE", "/containers/b").size(), 3u);
}

TEST_F(ManagerTest, LongNamesAndMasksAreCutInErrorTexts) {
  const std::string name(3'000'000, 'n');
  const std::string cut = std::string(256, 'n') + "... (3000000 bytes)";
  GetSshttydSessionRequest get;
  get.set_name(name);
  auto g = Manager().GetSshttydSession(base::Background(), get);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Code(), kNotFound);
  EXPECT_EQ(Message(g.error()), "resource \"" + cut + "\" not found");

  UpdateSshttydSessionRequest update;
  update.mutable_sshttyd_session()->set_name("sshttyd_sessions/a");
  update.mutable_update_mask()->add_paths(name);
  auto u = rpcutil::Await(Manager(), &Docker::UpdateSshttydSession, base::Background(), update);
  ASSERT_FALSE(u);
  EXPECT_EQ(Message(u.error()), "invalid update mask: [\"" + cut + "\"]");
  // Many paths: the list is cut as a whole.
  for (int i = 0; i < 100'000; ++i) update.mutable_update_mask()->add_paths("url");
  u = rpcutil::Await(Manager(), &Docker::UpdateSshttydSession, base::Background(), update);
  ASSERT_FALSE(u);
  EXPECT_LT(Message(u.error()).size(), 2000u);
  EXPECT_EQ(Message(u.error()).rfind("invalid update mask: [\"" + cut + "\" \"url\"", 0), 0u);
}

TEST_F(ManagerTest, MissingLabelValuesRefuseTheContainer) {
  module_version_ = "";
  CreateSshttydSessionRequest req;
  req.mutable_sshttyd_session()->set_host("h");
  auto r = rpcutil::Await(Manager(), &Docker::CreateSshttydSession, base::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), kInternal);
  EXPECT_EQ(Message(r.error()), "missing module version");
  EXPECT_TRUE(Requests("POST", "/containers/create").empty());
  EXPECT_FALSE(Lines("msg=\"sshttyd run error\" error=\"missing module version\"").empty());
}

TEST_F(ManagerTest, HeartbeatsOfAHostArePublishedOncePerHold) {
  ScriptSshttyd();
  CreateSshttydSessionRequest req;
  req.mutable_sshttyd_session()->set_host("10.0.0.1");
  auto s = rpcutil::Await(Manager(), &Docker::CreateSshttydSession, base::Background(), req);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->url(), "http://172.17.0.9:7681");
  auto heartbeats = [&] { return Lines("msg=\"resource heartbeat\"").size(); };
  for (int i = 0; i < 100; ++i) Manager().PublishHostnameHeartbeat("172.17.0.9");
  Manager().PublishHostnameHeartbeat("10.0.0.1");  // another host: no session of it
  ASSERT_TRUE(Eventually([&] { return heartbeats() == 1; }));
  time_.Advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(heartbeats(), 1u);
  time_.Advance(1s);  // the hold ends: the merged heartbeats make one more
  ASSERT_TRUE(Eventually([&] { return heartbeats() == 2; }));
  time_.Advance(60s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(heartbeats(), 2u);
  EXPECT_EQ(Lines("msg=\"resource heartbeat\" condition=Active name=" + s->name() + " status=True")
                .size(),
            2u);
}

TEST_F(ManagerTest, AHeartbeatWhoseThreadIsRefusedIsDroppedAndTheNextOneGoesOut) {
  ScriptSshttyd();
  CreateSshttydSessionRequest req;
  req.mutable_sshttyd_session()->set_host("10.0.0.1");
  auto s = rpcutil::Await(Manager(), &Docker::CreateSshttydSession, base::Background(), req);
  ASSERT_TRUE(s) << s.error().Text();
  auto heartbeats = [&] { return Lines("msg=\"resource heartbeat\"").size(); };
  base::FailThreadStarts(1);
  Manager().PublishHostnameHeartbeat("172.17.0.9");
  base::FailThreadStarts(0);
  ASSERT_TRUE(Eventually([&] {
    return Lines(
               "level=error msg=\"publish error\" error=\"protocol.Docker task: cannot start a "
               "thread: ")
               .size() == 1;
  }));
  time_.Advance(30s);  // the hold ends with nothing pending
  Manager().PublishHostnameHeartbeat("172.17.0.9");
  EXPECT_TRUE(Eventually([&] { return heartbeats() == 1; }));
}

TEST_F(ManagerTest, GuacdInspectionFailuresAreLoggedOnceAndReportedByTheSessions) {
  ScriptGuacamole();
  Script("GET", "/containers/guacd1/json",
         {Answer(Inspection("guacd1", "/guacd_x", "running", "172.17.0.2")), Refusal("timeout"),
          Refusal("timeout"), Answer(Inspection("guacd1", "/guacd_x", "running", "172.17.0.2"))},
         true);
  // The guacd check and the session's check both tick on the clock from here on.
  Manager().Init();
  ASSERT_TRUE(Timers(2));
  auto s = CreateGuacamole();
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(Timers(3));
  auto inspections = [&] { return Requests("GET", "/containers/guacd1/json").size(); };
  auto ready = [&] {
    GetGuacamoleSessionRequest get;
    get.set_name(s->name());
    auto got = Manager().GetGuacamoleSession(base::Background(), get);
    return got ? tessary::GetCondition(&*got, "Ready") : tessary::Condition();
  };
  // The first failed inspection is logged; the sessions' next check reports it.
  time_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return Lines("guacd inspect failure").size() == 1; }));
  time_.Advance(5s);  // fails again: not logged again
  ASSERT_TRUE(Eventually([&] { return inspections() >= 3; }));
  EXPECT_TRUE(Eventually([&] { return ready().reason() == "GuacdCheck"; }))
      << ready().DebugString();
  EXPECT_EQ(ready().status(), "False");
  EXPECT_EQ(ready().message(), "container \"guacd1\" error: Error response from daemon: timeout");
  time_.Advance(5s);
  EXPECT_TRUE(Eventually([&] { return Lines("guacd inspect success").size() == 1; }));
  EXPECT_EQ(Lines("level=error msg=\"guacd inspect failure\"").size(), 1u);
  EXPECT_EQ(Requests("POST", "/containers/guacd1/start").size(), 1u);
}

// One Guacamole session's life on the manager's clock, check by check. Each inspection of the
// session's container finds it in a state of its own ("tick-<n>", no valid status), so every
// check sends an update, and the clock moves on only once that update is stored: each reading
// of the clock is exact.
TEST_F(ManagerTest, ASessionTurnsInactiveAMinuteAfterItsLastHeartbeatAndGoesHalfAMinuteLater) {
  ScriptGuacamole();
  json ticks = json::array();
  for (int n = 1; n <= 40; ++n) {
    ticks.push_back(
        Answer(Inspection("g1", "/happy_cat", "tick-" + std::to_string(n), "172.17.0.3")));
  }
  Script("GET", "/containers/happy_cat/json", ticks, true);
  Manager().Init();
  ASSERT_TRUE(Timers(2));
  auto s = CreateGuacamole();
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(Timers(3));
  const std::string name = s->name();
  auto condition = [&](const char* type) {
    auto g = GetGuacamole(name);
    return g ? tessary::GetCondition(&*g, type) : tessary::Condition();
  };
  // The check n periods after the creation, and its update.
  auto check = [&](int n) {
    time_.Advance(5s);
    const std::string mark = "\"tick-" + std::to_string(n) + "\"";
    return Eventually([&] { return condition("Ready").message().find(mark) != std::string::npos; });
  };
  auto checks = [&](int from, int to) {
    for (int n = from; n <= to; ++n) {
      if (!check(n)) return ::testing::AssertionFailure() << "check " << n;
    }
    return ::testing::AssertionSuccess();
  };
  auto heartbeat = [&](int at) {
    Manager().PublishHostnameHeartbeat("172.17.0.3");
    return Eventually([&] { return Text(condition("Active").last_heartbeat_time()) == At(at); });
  };
  // "Active": its status, its heartbeat and transition times (seconds after the creation).
  auto active = [&] {
    tessary::Condition a = condition("Active");
    return a.status() + " " + Text(a.last_heartbeat_time()) + " " + Text(a.last_transition_time());
  };
  auto want = [](const char* status, int heartbeat, int transition) {
    return std::string(status) + " " + At(heartbeat) + " " + At(transition);
  };

  EXPECT_EQ(active(), want("True", 0, 0));
  ASSERT_TRUE(checks(1, 6));
  ASSERT_TRUE(heartbeat(30));
  EXPECT_EQ(active(), want("True", 30, 0));  // the first transition time is kept
  ASSERT_TRUE(checks(7, 17));
  EXPECT_EQ(active(), want("True", 30, 0));
  ASSERT_TRUE(checks(18, 18));  // a minute since the last heartbeat
  EXPECT_EQ(active(), want("False", 30, 90));
  ASSERT_TRUE(checks(19, 20));
  ASSERT_TRUE(heartbeat(100));
  EXPECT_EQ(active(), want("True", 100, 100));  // active again, from now on
  ASSERT_TRUE(checks(21, 31));
  EXPECT_EQ(active(), want("True", 100, 100));
  ASSERT_TRUE(checks(32, 32));
  EXPECT_EQ(active(), want("False", 100, 160));
  ASSERT_TRUE(checks(33, 37));  // stored: none of these checks deleted it
  EXPECT_TRUE(Requests("DELETE", "/containers/happy_cat").empty());
  // Half a minute inactive: this check deletes the session, and the container goes with it.
  time_.Advance(5s);
  ASSERT_TRUE(Eventually([&] {
    auto g = GetGuacamole(name);
    return !g && g.error().Code() == kNotFound;
  }));
  EXPECT_EQ(Requests("GET", "/containers/happy_cat/json").size(), 38u);
  EXPECT_EQ(Requests("DELETE", "/containers/happy_cat").size(), 1u);
  EXPECT_EQ(Lines("msg=\"deleting resource\" name=" + name + " reason=status").size(), 1u);
}

TEST_F(ManagerTest, AStatusCheckThatFindsNothingChangedSendsNoUpdate) {
  ScriptSshttyd();
  // The status task's inspections of the shared container: the same twice, then a failure.
  Script("GET", "/containers/sshttyd/json",
         {Answer(Inspection("s1", "/sshttyd", "running", "172.17.0.9")),
          Answer(Inspection("s1", "/sshttyd", "running", "172.17.0.9")), Refusal("boom")},
         true);
  Manager().Init();
  ASSERT_TRUE(Timers(2));
  auto s = CreateSshttyd();
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(Timers(3));
  auto ready = [&] {
    auto g = GetSshttyd(s->name());
    return g ? tessary::GetCondition(&*g, "Ready") : tessary::Condition();
  };
  time_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return ready().status() == "True"; }));
  // A caller's own "Ready": the task never reads it; only the task's next update replaces it.
  auto stored = GetSshttyd(s->name());
  ASSERT_TRUE(stored);
  ASSERT_TRUE(rpcutil::Await(Manager(), &Docker::UpdateSshttydSession, base::Background(),
                             SetStatus(*stored, "Ready", "Unknown")));
  time_.Advance(5s);  // finds what the first check found
  ASSERT_TRUE(Eventually([&] { return Requests("GET", "/containers/sshttyd/json").size() == 2; }));
  time_.Advance(5s);  // finds the container failing: the next update
  ASSERT_TRUE(Eventually([&] { return ready().status() == "False"; }));
  EXPECT_EQ(ready().reason(), "SshttydCheck");
  // The update replaced the caller's word, so none came between.
  EXPECT_EQ(Lines("msg=\"resource transition\" condition=Ready name=" + s->name() +
                  " new=False old=Unknown reason=SshttydCheck")
                .size(),
            1u);
}

// A container that has vanished ends the sessions it served at the next period: the status
// task deletes its own session when the engine no longer knows the session's container (or
// the web terminal's); the shared container's controller deletes every session of its kind when
// it finds its container gone.
TEST_F(ManagerTest, AVanishedContainerEndsItsSessions) {
  struct Case {
    const char* name;
    bool guacamole;
    const char* gone;     // the path of the inspection that answers "no such container"
    const char* reason;   // of each deletion
    const char* removed;  // the controller's warning, or ""
  };
  const std::vector<Case> cases = {
      {"a Guacamole session's own container", true, "/containers/happy_cat/json", "status", ""},
      {"guacd", true, "/containers/guacd1/json", "guacd", "guacd unexpectedly removed"},
      {"the web terminal, as its sessions see it", false, "/containers/sshttyd/json", "status", ""},
      {"the web terminal, as its controller sees it", false, "/containers/s1/json", "sshttyd",
       "sshttyd unexpectedly removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    docker_.reset();
    ASSERT_TRUE(fe_->Reset());
    logs_.Take();
    Base();
    Manager().Init();
    ASSERT_TRUE(Timers(2));
    std::vector<std::string> names;
    if (c.guacamole) {
      ScriptGuacamole();
      auto s = CreateGuacamole();
      ASSERT_TRUE(s) << s.error().Text();
      names.push_back(s->name());
    } else {
      ScriptSshttyd();
      for (int i = 0; i < 2; ++i) {
        auto s = CreateSshttyd();
        ASSERT_TRUE(s) << s.error().Text();
        names.push_back(s->name());
      }
    }
    ASSERT_TRUE(Timers(2 + names.size()));
    Script("GET", c.gone, {Refusal("No such container", 404)}, true);
    time_.Advance(5s);
    for (const auto& n : names) {
      EXPECT_TRUE(Eventually([&] { return c.guacamole ? !GetGuacamole(n) : !GetSshttyd(n); })) << n;
      EXPECT_EQ(
          Lines("msg=\"deleting resource\" name=" + n + " reason=" + std::string(c.reason)).size(),
          1u)
          << n;
    }
    EXPECT_EQ(Lines("unexpectedly removed").size(), std::string(c.removed).empty() ? 0u : 1u);
    if (!std::string(c.removed).empty()) {
      EXPECT_EQ(Lines("level=warning msg=\"" + std::string(c.removed) + "\"").size(), 1u);
    }
  }
}

TEST_F(ManagerTest, ASecondGuacamoleSessionReplacesTheFirst) {
  ScriptGuacamole();
  auto first = CreateGuacamole();
  ASSERT_TRUE(first) << first.error().Text();
  Script("POST", "/containers/create", {Answer({{"Id", "g2"}}, 201)});
  ScriptSessionContainer("g2", "/sad_dog", "172.17.0.4");
  auto second = CreateGuacamole();
  ASSERT_TRUE(second) << second.error().Text();
  auto gone = GetGuacamole(first->name());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), kNotFound);
  auto list = Manager().ListGuacamoleSessions(base::Background(), Empty());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->guacamole_sessions_size(), 1);
  EXPECT_EQ(list->guacamole_sessions(0).name(), second->name());
  EXPECT_EQ(Requests("DELETE", "/containers/happy_cat").size(), 1u);
  EXPECT_TRUE(Requests("DELETE", "/containers/sad_dog").empty());
}

// Sessions are listed by creation time, then by name. At the limit a creation deletes the
// first inactive session, else the oldest.
TEST_F(ManagerTest, AHundredWebTerminalSessionsAtMostOldestFirst) {
  ScriptSshttyd();
  std::vector<SshttydSession> made;
  for (int i = 0; i < 100; ++i) {
    if (i % 2 == 0) time_.Advance(1ms);  // two sessions of each creation time
    auto s = CreateSshttyd();
    ASSERT_TRUE(s) << s.error().Text();
    made.push_back(*s);
  }
  std::sort(made.begin(), made.end(), [](const SshttydSession& a, const SshttydSession& b) {
    return std::tuple(a.create_time().seconds(), a.create_time().nanos(), a.name()) <
           std::tuple(b.create_time().seconds(), b.create_time().nanos(), b.name());
  });
  std::vector<std::string> order;
  for (const auto& s : made) order.push_back(s.name());
  ASSERT_EQ(SshttydNames(), order);

  // A caller marks one in the middle inactive: the next creation deletes it.
  ASSERT_TRUE(rpcutil::Await(Manager(), &Docker::UpdateSshttydSession, base::Background(),
                             SetStatus(made[50], "Active", "False")));
  time_.Advance(1ms);
  auto newer = CreateSshttyd();
  ASSERT_TRUE(newer) << newer.error().Text();
  EXPECT_FALSE(GetSshttyd(order[50]));
  order.erase(order.begin() + 50);
  order.push_back(newer->name());
  EXPECT_EQ(SshttydNames(), order);
  // None is inactive: the oldest goes.
  time_.Advance(1ms);
  auto newest = CreateSshttyd();
  ASSERT_TRUE(newest) << newest.error().Text();
  order.erase(order.begin());
  order.push_back(newest->name());
  EXPECT_EQ(SshttydNames(), order);
}

TEST_F(ManagerTest, CloseIsIdempotentAndStartsAManagerThatNeverRan) {
  EXPECT_TRUE(Manager().Close());
  EXPECT_TRUE(Manager().Close());
  DeleteSshttydSessionRequest del;
  del.set_name("sshttyd_sessions/a");
  auto r = rpcutil::Await(Manager(), &Docker::DeleteSshttydSession, base::Background(), del);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), kCanceled);
  GetSshttydSessionRequest get;
  get.set_name("sshttyd_sessions/a");
  auto g = Manager().GetSshttydSession(base::Background(), get);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Code(), kNotFound);
  EXPECT_EQ(g.error().Text(), "resource \"sshttyd_sessions/a\" not found");
}

TEST(ManagerDeathTest, AnEmptyOwnerStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Docker d;
        d.Settings.ModuleName = "m";
        d.Settings.ModuleVersion = "v";
        d.DockerClient.ContainerAPI = std::shared_ptr<dockerapi::Client>(
            std::move(*dockerapi::Client::New({"unix:///nonexistent/engine.sock", "", "", false})));
        d.Init();
        d.Close();
      },
      testing::ExitedWithCode(2), "missing owner filter");
}

// Without an engine of its own: the controllers never run.
TEST(ManagerDeathTest, ARefusedControllerThreadStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Docker d;
        d.Settings.ModuleName = "m";
        d.Settings.ModuleVersion = "v";
        d.Settings.ServiceName = "tsy-remote";
        d.DockerClient.ContainerAPI = std::shared_ptr<dockerapi::Client>(
            std::move(*dockerapi::Client::New({"unix:///nonexistent/engine.sock", "", "", false})));
        base::FailThreadStarts(1);
        d.Init();
        d.Close();
      },
      testing::ExitedWithCode(2),
      "protocol.Docker.Init controller error: protocol.Docker task: cannot start a thread: ");
}

}  // namespace
}  // namespace tsyremote::protocol
