// The session manager against a real engine started by the test itself (see dockerd.h), with
// images imported from tar files made here: busybox httpd listening where guacd, the Guacamole
// web application and the web terminal listen. Time is moved by hand (base::ManualTime), so the
// periods, holds and idle limits pass without waiting; the engine's work is real.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "asyncio/procstat.h"
#include "base/manual_time.h"
#include "cmd/tsy-remote/protocol/docker.h"
#include "cmd/tsy-remote/protocol/usermapping.h"
#include "docker/dockerd.h"
#include "docker/dockerd_suite.h"
#include "dockerapi/client.h"
#include "logutil/test_capture.h"
#include "pellix/tessary/resource.h"
#include "rpcutil/testutil/await.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace tessary = pellix::tessary;

constexpr const char* kBusybox = "pellix-busybox:1";
constexpr const char* kGuacd = "pellix-guacd:1";
constexpr const char* kGuacamole = "pellix-guacamole:1";
constexpr const char* kSshttyd = "pellix-sshttyd:1";
constexpr const char* kOwnerLabel = "com.vantrel.pellix.config.owner";
constexpr const char* kTypeLabel = "com.vantrel.pellix.config.type";

// Waits (in real time, bounded) until cond holds.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::string CodeOf(const base::Error& e) {
  auto c = e.Code();
  return c ? std::to_string(*c) : "none";
}

class SessionsTest : public dockertest::DockerdSuite<SessionsTest> {
 protected:
  static void SetUpTestSuite() {
    StartEngine("the session tests", [](dockertest::Dockerd& d) {
      return std::vector{d.ImportBusybox(kBusybox), d.ImportServerImage(kGuacd, 4822),
                         d.ImportServerImage(kGuacamole, 8080),
                         d.ImportServerImage(kSshttyd, 7681)};
    });
  }

  void SetUp() override {
    DockerdSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    logs_.writer->SetLevel(logutil::Level::kDebug);
  }

  void TearDown() override {
    if (docker_) {
      EXPECT_TRUE(docker_->Close());
    }
    docker_.reset();
    if (dockerd_) {
      for (const auto& c : Containers("")) {
        (void)dockerd_->Request("DELETE",
                                "/v1.41/containers/" + c["Id"].get<std::string>() + "?force=1&v=1");
      }
    }
  }

  tsyremote::protocol::Docker& Manager() {
    if (!docker_) {
      docker_ = std::make_unique<tsyremote::protocol::Docker>();
      docker_->FieldLogger = logs_.log;
      docker_->Settings.ModuleName = "tessary";
      docker_->Settings.ModuleVersion = "1.2.3";
      docker_->Settings.ServiceName = owner_;
      docker_->Settings.GuacamoleImage = kGuacamole;
      docker_->Settings.GuacdImage = kGuacd;
      docker_->Settings.SshttydImage = kSshttyd;
      docker_->DockerClient.ContainerAPI = api_;
      docker_->Timing.Time = &time_;
    }
    return *docker_;
  }

  // The containers of this test's owner (of one type unless empty), stopped ones too.
  std::vector<json> Containers(const std::string& type) {
    json filters = {{"label", {std::string(kOwnerLabel) + "=" + owner_}}};
    if (!type.empty()) filters["label"].push_back(std::string(kTypeLabel) + "=" + type);
    std::string q = filters.dump();
    std::string escaped;
    for (unsigned char c : q) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      escaped += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
    }
    auto r = dockerd_->Request("GET", "/v1.41/containers/json?all=1&filters=" + escaped);
    EXPECT_TRUE(r && r->first == 200) << (r ? r->second : r.error().Text());
    if (!r || r->first != 200) return {};
    return json::parse(r->second).get<std::vector<json>>();
  }

  json Inspect(const std::string& id) {
    auto r = dockerd_->Request("GET", "/v1.41/containers/" + id + "/json");
    if (!r || r->first != 200) return json();
    return json::parse(r->second);
  }

  // Moves the time on by one period of the controllers and status tasks.
  void Tick() { time_.Advance(5s); }

  bool Logged(const std::string& part) {
    std::lock_guard lock(logs_.mu);
    for (const auto& l : logs_.lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  int CountLogged(const std::string& part) {
    std::lock_guard lock(logs_.mu);
    int n = 0;
    for (const auto& l : logs_.lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string AllLogs() {
    std::lock_guard lock(logs_.mu);
    std::string out;
    for (const auto& l : logs_.lines) out += l + "\n";
    return out;
  }

  // A container of the busybox image that sleeps, with this owner's labels of the type.
  std::string Leftover(const std::string& owner, const std::string& type) {
    json body = {{"Image", kBusybox},
                 {"Cmd", {"/bin/sleep", "600"}},
                 {"Labels", {{kOwnerLabel, owner}, {kTypeLabel, type}}}};
    auto r = dockerd_->Request("POST", "/v1.41/containers/create", body.dump(), "application/json");
    EXPECT_TRUE(r && r->first == 201) << (r ? r->second : r.error().Text());
    std::string id = json::parse(r->second)["Id"];
    auto st = dockerd_->Request("POST", "/v1.41/containers/" + id + "/start");
    EXPECT_TRUE(st && st->first == 204);
    return id;
  }

  tessary::GuacamoleSession CreateGuacamole(const std::map<std::string, std::string>& params) {
    tessary::CreateGuacamoleSessionRequest req;
    req.mutable_guacamole_session()->set_protocol("rdp");
    for (const auto& [k, v] : params)
      (*req.mutable_guacamole_session()->mutable_parameters())[k] = v;
    auto r = rpcutil::Await<tessary::GuacamoleSession>(
        [&](auto done) { Manager().CreateGuacamoleSession(ctx_, req, std::move(done)); }, 300s);
    EXPECT_TRUE(r) << r.error().Text() << "\n" << AllLogs();
    return r ? *r : tessary::GuacamoleSession();
  }

  tessary::SshttydSession CreateSshttyd(const std::string& host) {
    tessary::CreateSshttydSessionRequest req;
    req.mutable_sshttyd_session()->set_host(host);
    auto r = rpcutil::Await<tessary::SshttydSession>(
        [&](auto done) { Manager().CreateSshttydSession(ctx_, req, std::move(done)); }, 300s);
    EXPECT_TRUE(r) << r.error().Text() << "\n" << AllLogs();
    return r ? *r : tessary::SshttydSession();
  }

  bool GuacamoleGone(const std::string& name) {
    tessary::GetGuacamoleSessionRequest get;
    get.set_name(name);
    auto r = Manager().GetGuacamoleSession(ctx_, get);
    return !r && CodeOf(r.error()) == "5";
  }
  bool SshttydGone(const std::string& name) {
    tessary::GetSshttydSessionRequest get;
    get.set_name(name);
    auto r = Manager().GetSshttydSession(ctx_, get);
    return !r && CodeOf(r.error()) == "5";
  }
  std::optional<tessary::SshttydSession> GetSshttyd(const std::string& name) {
    tessary::GetSshttydSessionRequest get;
    get.set_name(name);
    auto r = Manager().GetSshttydSession(ctx_, get);
    if (!r) return std::nullopt;
    return *r;
  }

  base::Context ctx_ = base::Background();
  base::ManualTime time_{std::chrono::system_clock::now()};
  logutil::Captured logs_;
  std::unique_ptr<tsyremote::protocol::Docker> docker_;
};

std::string Status(const tessary::ConditionList& list, const std::string& type) {
  return tessary::GetCondition(list, type).status();
}

TEST_F(SessionsTest, GuacamoleSessionWithItsUserMappingThenReplacedThenDeleted) {
  EXPECT_TRUE(Containers("guacd").empty());
  // Connection parameters that would leave their attribute or element if written raw.
  const std::string hostile_user = "adm\"in' <x>&amp;\x01\t";
  const std::string hostile_password = "p\"w</param><param name=\"x\">\r\n]]>&";
  auto first = CreateGuacamole({{"port", "3389"},
                                {"hostname", "10.0.0.7"},
                                {"username", hostile_user},
                                {"password", hostile_password}});
  ASSERT_FALSE(first.name().empty());
  const std::string id = tessary::GetResourceID(first);
  EXPECT_EQ(first.username(), "nobody");
  EXPECT_EQ(first.password().size(), 32u);
  EXPECT_EQ(Status(first.conditions(), "Initialized"), "True");
  EXPECT_EQ(Status(first.conditions(), "Active"), "True");
  EXPECT_EQ(Status(first.conditions(), "Ready"), "False");

  // guacd was started for it, and the session's container knows guacd's address.
  auto guacd = Containers("guacd");
  ASSERT_EQ(guacd.size(), 1u);
  json guacdInfo = Inspect(guacd[0]["Id"]);
  std::string guacdIP = guacdInfo["NetworkSettings"]["Networks"]["bridge"]["IPAddress"];
  ASSERT_FALSE(guacdIP.empty());
  json info = Inspect(id);
  ASSERT_TRUE(info.is_object()) << id;
  EXPECT_TRUE(info["State"]["Running"].get<bool>());
  EXPECT_TRUE(info["HostConfig"]["AutoRemove"].get<bool>());
  EXPECT_EQ(info["Config"]["Env"][0], "GUACAMOLE_HOME=/etc/opt");
  EXPECT_EQ(info["Config"]["Env"][1], "GUACD_HOSTNAME=" + guacdIP);
  EXPECT_EQ(info["Config"]["Labels"], json({{"com.vantrel.pellix.module.name", "tessary"},
                                            {"com.vantrel.pellix.module.version", "1.2.3"},
                                            {kOwnerLabel, owner_},
                                            {kTypeLabel, "guacamole"}}));
  std::string ip = info["NetworkSettings"]["Networks"]["bridge"]["IPAddress"];
  EXPECT_EQ(first.url(), "http://" + ip + ":8080/guacamole");

  // The user mapping, read back through the archive API: one file with its fixed header and
  // every value escaped.
  auto back = dockerd_->Request(
      "GET", "/v1.41/containers/" + id + "/archive?path=/etc/opt/user-mapping.xml");
  ASSERT_TRUE(back && back->first == 200);
  auto entries = dockertest::ReadTar(back->second);
  ASSERT_TRUE(entries && entries->size() == 1u);
  const auto& file = entries->front();
  EXPECT_EQ(file.path, "user-mapping.xml");
  EXPECT_EQ(file.mode, 0600);
  EXPECT_EQ(file.uid, 1001);
  EXPECT_EQ(file.gid, 1001);
  EXPECT_EQ(file.mtime, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(file.content, m, std::regex("generate_time=\"([^\"]+)\"")));
  const std::string created =
      tsyremote::protocol::FormatRFC3339Nano(std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(first.create_time().seconds()) +
              std::chrono::nanoseconds(first.create_time().nanos()))));
  EXPECT_EQ(file.content,
            "<user-mapping>\n"
            "\t<authorize username=\"nobody\" password=\"" +
                first.password() +
                "\">\n"
                "\t\t<protocol>rdp</protocol>\n"
                "\t\t<param name=\"hostname\">10.0.0.7</param>\n"
                "\t\t<param name=\"password\">p&#34;w&lt;/param&gt;&lt;param name=&#34;x&#34;&gt;"
                "&#xD;&#xA;]]&gt;&amp;</param>\n"
                "\t\t<param name=\"port\">3389</param>\n"
                "\t\t<param name=\"username\">adm&#34;in&#39; "
                "&lt;x&gt;&amp;amp;\xEF\xBF\xBD&#x9;</param>\n"
                "\t\t<!--name=\"" +
                first.name() + "\" create_time=\"" + created + "\" generate_time=\"" + m[1].str() +
                "\"-->\n"
                "\t</authorize>\n"
                "\t<!--Config generated by Tessary. DO NOT EDIT.-->\n"
                "</user-mapping>");

  tessary::ListGuacamoleSessionsResponse list =
      *Manager().ListGuacamoleSessions(ctx_, tsyremote::protocol::Empty());
  ASSERT_EQ(list.guacamole_sessions_size(), 1);
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(list.guacamole_sessions(0), first));

  // A second session replaces the first and reuses guacd.
  auto second = CreateGuacamole({{"hostname", "10.0.0.8"}});
  ASSERT_FALSE(second.name().empty());
  EXPECT_NE(second.name(), first.name());
  list = *Manager().ListGuacamoleSessions(ctx_, tsyremote::protocol::Empty());
  ASSERT_EQ(list.guacamole_sessions_size(), 1);
  EXPECT_EQ(list.guacamole_sessions(0).name(), second.name());
  EXPECT_TRUE(GuacamoleGone(first.name()));
  EXPECT_TRUE(Eventually([&] { return !Inspect(id).is_object(); })) << "first container stays";
  ASSERT_EQ(Containers("guacd").size(), 1u);
  EXPECT_EQ(Containers("guacd")[0]["Id"], guacd[0]["Id"]);

  tessary::DeleteGuacamoleSessionRequest del;
  del.set_name(second.name());
  ASSERT_TRUE(rpcutil::Await<google::protobuf::Empty>(
      [&](auto done) { Manager().DeleteGuacamoleSession(ctx_, del, std::move(done)); }, 300s));
  EXPECT_TRUE(Eventually([&] { return Containers("guacamole").empty(); }));
  EXPECT_EQ(Manager()
                .ListGuacamoleSessions(ctx_, tsyremote::protocol::Empty())
                ->guacamole_sessions_size(),
            0);
  // guacd goes at the next pass that finds no session.
  EXPECT_TRUE(Eventually([&] {
    Tick();
    return Logged("msg=\"guacd stopped\"");
  })) << AllLogs();
  EXPECT_TRUE(Eventually([&] { return Containers("guacd").empty(); }));

  // Nothing the caller sent, nor the password, reached a log line (debug included). The user
  // is looked for whole, XML-escaped and logfmt-quoted: a bare "adm" is found in container names
  // the engine makes up ("admiring_...").
  std::string all = AllLogs();
  for (const std::string& secret :
       {first.password(), second.password(), hostile_password, std::string("10.0.0.7"),
        hostile_user, std::string("adm&#34;in"), std::string("adm\\\"in")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " logged:\n" << all;
  }
}

TEST_F(SessionsTest, WebTerminalSessionsShareOneContainer) {
  auto a = CreateSshttyd("10.1.0.1");
  auto b = CreateSshttyd("10.1.0.1");
  ASSERT_FALSE(a.name().empty());
  ASSERT_FALSE(b.name().empty());
  EXPECT_NE(a.name(), b.name());
  EXPECT_EQ(a.url(), b.url());
  EXPECT_TRUE(std::regex_match(
      a.name(), std::regex("sshttyd_sessions/r[0-9a-f]{8}(_[0-9a-f]{4}){3}_[0-9a-f]{12}")))
      << a.name();
  auto daemon = Containers("sshttyd");
  ASSERT_EQ(daemon.size(), 1u);
  EXPECT_EQ(daemon[0]["Names"][0], "/sshttyd");
  json info = Inspect("sshttyd");
  std::string ip = info["NetworkSettings"]["Networks"]["bridge"]["IPAddress"];
  EXPECT_EQ(a.url(), "http://" + ip + ":7681");
  EXPECT_TRUE(info["Config"]["Env"].is_null() ||
              info["Config"]["Env"].size() <= 1u);  // the image's PATH at most

  auto list = *Manager().ListSshttydSessions(ctx_, tsyremote::protocol::Empty());
  ASSERT_EQ(list.sshttyd_sessions_size(), 2);

  // A status pass makes them ready: the shared container runs.
  EXPECT_TRUE(Eventually([&] {
    Tick();
    auto s = GetSshttyd(a.name());
    return s && Status(s->conditions(), "Ready") == "True";
  })) << AllLogs();

  for (const auto& s : {a, b}) {
    tessary::DeleteSshttydSessionRequest del;
    del.set_name(s.name());
    ASSERT_TRUE(rpcutil::Await<google::protobuf::Empty>(
        [&](auto done) { Manager().DeleteSshttydSession(ctx_, del, std::move(done)); }, 300s));
  }
  EXPECT_TRUE(Eventually([&] {
    Tick();
    return Logged("msg=\"sshttyd stopped\"");
  })) << AllLogs();
  EXPECT_TRUE(Eventually([&] { return Containers("sshttyd").empty(); }));
}

TEST_F(SessionsTest, StatusTasksHoldNoThreadOfTheirOwn) {
  ASSERT_FALSE(CreateSshttyd("10.2.0.0").name().empty());
  Tick();
  const size_t before = asyncio::ThreadCount();
  for (int i = 1; i < 30; ++i)
    ASSERT_FALSE(CreateSshttyd("10.2.0." + std::to_string(i)).name().empty());
  for (int i = 0; i < 3; ++i) Tick();  // every task checks its containers
  // Short-lived threads (a publication, the notifier's clean-up) may come and go.
  EXPECT_TRUE(Eventually([&] { return asyncio::ThreadCount() <= before + 4; }))
      << before << " threads with one session, " << asyncio::ThreadCount() << " with 30";
  EXPECT_EQ(
      Manager().ListSshttydSessions(ctx_, tsyremote::protocol::Empty())->sshttyd_sessions_size(),
      30);
}

TEST_F(SessionsTest, LeftoversOfAnEarlierRunAreRemovedAtStartAndTheOwnersAtStop) {
  std::set<std::string> mine = {Leftover(owner_, "guacamole"), Leftover(owner_, "guacd"),
                                Leftover(owner_, "sshttyd")};
  std::string other = Leftover(owner_ + "-other", "guacd");
  std::string untyped = Leftover(owner_, "something-else");
  Manager().Init();
  EXPECT_TRUE(Eventually([&] { return CountLogged("msg=\"remove containers success\"") == 3; }))
      << AllLogs();
  for (const auto& id : mine) EXPECT_FALSE(Inspect(id).is_object()) << id;
  EXPECT_TRUE(Inspect(other).is_object());
  EXPECT_TRUE(Inspect(untyped).is_object());

  // The owner's containers made in this run go at stop.
  auto g = CreateGuacamole({});
  auto s = CreateSshttyd("10.1.0.2");
  EXPECT_EQ(Containers("guacamole").size(), 1u);
  EXPECT_EQ(Containers("guacd").size(), 1u);
  EXPECT_EQ(Containers("sshttyd").size(), 1u);
  ASSERT_TRUE(Manager().Close());
  for (const char* type : {"guacamole", "guacd", "sshttyd"}) {
    EXPECT_TRUE(Containers(type).empty()) << type;
  }
  EXPECT_TRUE(Inspect(untyped).is_object());
  (void)dockerd_->Request("DELETE", "/v1.41/containers/" + other + "?force=1");
  // Requests after the stop are refused.
  auto late = rpcutil::Await<tessary::SshttydSession>(
      [&](auto done) {
        Manager().CreateSshttydSession(ctx_, tessary::CreateSshttydSessionRequest(),
                                       std::move(done));
      },
      300s);
  ASSERT_FALSE(late);
  EXPECT_EQ(CodeOf(late.error()), "1");
  EXPECT_EQ(late.error().Text(), "service stopped");
}

TEST_F(SessionsTest, ContainersRemovedFromOutsideEndTheirSessions) {
  auto g = CreateGuacamole({{"hostname", "10.0.0.9"}});
  ASSERT_FALSE(g.name().empty());
  auto s1 = CreateSshttyd("10.1.0.3");
  auto s2 = CreateSshttyd("10.1.0.4");
  ASSERT_TRUE(
      dockerd_->Request("DELETE", "/v1.41/containers/" + tessary::GetResourceID(g) + "?force=1"));
  EXPECT_TRUE(Eventually([&] {
    Tick();
    return GuacamoleGone(g.name());
  })) << AllLogs();
  EXPECT_TRUE(Logged("msg=\"deleting resource\" name=" + g.name() + " reason=status")) << AllLogs();

  ASSERT_TRUE(dockerd_->Request("DELETE", "/v1.41/containers/sshttyd?force=1"));
  EXPECT_TRUE(Eventually([&] {
    Tick();
    return SshttydGone(s1.name()) && SshttydGone(s2.name());
  })) << AllLogs();
  // The sessions may see their container gone before the daemon's own check does: its warning
  // can come after they ended.
  EXPECT_TRUE(Eventually([&] {
    Tick();
    return Logged("msg=\"sshttyd unexpectedly removed\"");
  })) << AllLogs();
  // The next creation starts a new web-terminal container.
  auto s3 = CreateSshttyd("10.1.0.5");
  EXPECT_FALSE(s3.name().empty());
  EXPECT_EQ(Containers("sshttyd").size(), 1u);
}

TEST_F(SessionsTest, IdleSessionsExpireAndHeartbeatsKeepThemAlive) {
  auto idle = CreateSshttyd("10.1.0.6");
  ASSERT_FALSE(idle.name().empty());
  const std::string host = idle.url().substr(7, idle.url().rfind(':') - 7);
  const auto created = idle.create_time().seconds();
  // Heartbeats every 30 s keep the sessions active with their first transition time.
  // Each heartbeat is taken before the clock moves on: on a busy machine a heartbeat still
  // on its way while the ticks run would be stamped late, and the gap to the next one could
  // reach the inactivity limit.
  for (int i = 0; i < 4; ++i) {
    const int64_t sent =
        std::chrono::duration_cast<std::chrono::seconds>(time_.WallNow().time_since_epoch())
            .count();
    Manager().PublishHostnameHeartbeat(host);
    ASSERT_TRUE(Eventually([&] {
      auto s = GetSshttyd(idle.name());
      return s &&
             tessary::GetCondition(s->conditions(), "Active").last_heartbeat_time().seconds() >=
                 std::max(sent, created + 30 * i);
    })) << i
        << AllLogs();
    for (int k = 0; k < 6; ++k) Tick();
  }
  auto alive = GetSshttyd(idle.name());
  ASSERT_TRUE(alive);
  tessary::Condition active = tessary::GetCondition(alive->conditions(), "Active");
  EXPECT_EQ(active.status(), "True");
  EXPECT_EQ(active.last_transition_time().seconds(), created);

  // Without heartbeats: inactive after 60 s, deleted 30 s later.
  const int64_t last = active.last_heartbeat_time().seconds();
  while (time_.WallNow() < std::chrono::system_clock::time_point(std::chrono::seconds(last + 55)))
    Tick();
  ASSERT_TRUE(Eventually([&] {
    Tick();
    auto s = GetSshttyd(idle.name());
    return s && Status(s->conditions(), "Active") == "False";
  })) << AllLogs();
  EXPECT_TRUE(Eventually([&] {
    Tick();
    return SshttydGone(idle.name());
  })) << AllLogs();
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(time_.WallNow().time_since_epoch()).count();
  EXPECT_GE(now, last + 90);
}

}  // namespace
