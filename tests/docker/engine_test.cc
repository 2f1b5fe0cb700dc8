// The engine client and its wrapper against a real engine started by the test itself (see
// dockerd.h), with a busybox image imported from a tar file made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "docker/dockerd.h"
#include "docker/dockerd_suite.h"
#include "dockerapi/client.h"
#include "dockerapi/engine.h"
#include "netutil/netutil.h"

namespace {

using namespace std::chrono_literals;
using dockerapi::ContainerCreateRequest;
using dockerapi::ContainerInspectResponse;
using json = nlohmann::json;

constexpr const char* kImage = "pellix-busybox:1";
constexpr const char* kOwnerLabel = "com.vantrel.pellix.config.owner";
constexpr const char* kTypeLabel = "com.vantrel.pellix.config.type";

std::string Text(const std::optional<base::Error>& e) { return e ? e->Text() : ""; }

class EngineTest : public dockertest::DockerdSuite<EngineTest> {
 protected:
  static void SetUpTestSuite() {
    StartEngine("the engine tests",
                [](dockertest::Dockerd& d) { return std::vector{d.ImportBusybox(kImage)}; });
  }

  void SetUp() override {
    DockerdSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client_.ContainerAPI = api_;
  }

  void TearDown() override {
    for (const auto& id : created_) {
      (void)api_->ContainerRemove(ctx_, id, {.RemoveVolumes = true, .Force = true});
    }
  }

  // A request for a container of the busybox image that sleeps, labelled with this test's
  // owner and the type.
  ContainerCreateRequest Request(const std::string& type) const {
    ContainerCreateRequest req;
    req.Config.Image = kImage;
    req.Config.Cmd = {"/bin/sleep", "600"};
    req.Config.Labels = {{kOwnerLabel, owner_}, {kTypeLabel, type}};
    req.HostConfig.NetworkMode = "bridge";
    return req;
  }

  std::string Create(const ContainerCreateRequest& req) {
    auto r = client_.ContainerCreate(ctx_, req);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return "";
    created_.push_back(r->ID);
    return r->ID;
  }

  std::string CreateStarted(const ContainerCreateRequest& req) {
    std::string id = Create(req);
    auto st = api_->ContainerStart(ctx_, id);
    EXPECT_TRUE(st) << st.error().Text();
    return id;
  }

  ContainerInspectResponse Inspect(const std::string& container) {
    auto r = client_.ContainerInspect(ctx_, {container});
    EXPECT_FALSE(r.error) << r.error->Text();
    return r.value;
  }

  // Inspects the container until the condition holds (at most 60 s).
  bool WaitFor(const std::string& id,
               const std::function<bool(const ContainerInspectResponse&)>& ok) {
    for (int i = 0; i < 600; ++i) {
      if (ok(Inspect(id))) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::set<std::string> ListIDs(bool all, const dockerapi::Filters& filters) {
    auto r = api_->ContainerList(ctx_, {.All = all, .Filters = filters});
    EXPECT_TRUE(r) << r.error().Text();
    std::set<std::string> ids;
    if (r) {
      for (const auto& c : *r) ids.insert(c.Id);
    }
    return ids;
  }

  std::set<std::string> VolumeNames() {
    auto r = dockerd_->Request("GET", "/v1.41/volumes");
    EXPECT_TRUE(r && r->first == 200);
    std::set<std::string> names;
    if (!r) return names;
    auto j = json::parse(r->second, nullptr, false);
    if (j.is_object() && j["Volumes"].is_array()) {
      for (const auto& v : j["Volumes"]) names.insert(v["Name"].get<std::string>());
    }
    return names;
  }

  base::Status Copy(const std::string& id, const std::string& path,
                    const std::vector<dockertest::TarEntry>& entries,
                    dockerapi::CopyToContainerOptions options = {}) {
    auto tar = dockertest::BuildTar(entries);
    if (!tar) return base::Err(tar.error());
    base::StringReader content(*tar);
    return api_->CopyToContainer(ctx_, id, path, content, options);
  }

  // The entries of the archive the engine gives for path.
  std::vector<dockertest::TarEntry> ReadBack(const std::string& id, const std::string& path) {
    auto r = dockerd_->Request("GET", "/v1.41/containers/" + id + "/archive?path=" + path);
    EXPECT_TRUE(r && r->first == 200) << (r ? r->second : r.error().Text());
    if (!r || r->first != 200) return {};
    auto entries = dockertest::ReadTar(r->second);
    EXPECT_TRUE(entries) << entries.error().Text();
    return entries ? *entries : std::vector<dockertest::TarEntry>{};
  }

  base::Context ctx_ = base::Background();
  dockerapi::Engine client_;
  std::vector<std::string> created_;
};

TEST_F(EngineTest, NegotiatesTheEngineVersion) {
  ASSERT_TRUE(api_->NegotiateAPIVersion(ctx_));
  auto v = dockerd_->Request("GET", "/version");
  ASSERT_TRUE(v && v->first == 200);
  std::string engine = json::parse(v->second)["ApiVersion"];
  auto minor = [](const std::string& s) { return std::stoi(s.substr(s.find('.') + 1)); };
  EXPECT_EQ(api_->ClientVersion(), minor(engine) >= 41 ? "1.41" : engine);
}

TEST_F(EngineTest, CreateWithLabelsAndLimitsThenStart) {
  auto before = std::chrono::system_clock::now();
  ContainerCreateRequest req = Request("guacamole");
  req.Name = "pellix-" + owner_;
  req.Config.Env = {"GUACAMOLE_HOME=/etc/opt"};
  req.HostConfig.Memory = 64 << 20;
  req.HostConfig.NanoCpus = 500000000;
  req.HostConfig.PidsLimit = 64;
  req.HostConfig.Tmpfs = {{"/scratch", "size=1m"}};
  std::string id = Create(req);
  ASSERT_EQ(id.size(), 64u);

  auto created = Inspect(id);
  auto name = created.Name();
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, req.Name);
  auto t = created.CreateTime();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_GT(*t, before - 5min);
  EXPECT_LT(*t, std::chrono::system_clock::now() + 5min);
  EXPECT_EQ(created.Status().value, "created");
  EXPECT_EQ(created.Ready().error().Text(), "container \"" + id + "\" error: status created");
  EXPECT_EQ(created.IPAddress("bridge").error().Text(),
            "container \"" + id + "\" error: network \"bridge\" invalid ip address \"\"");
  const auto& host = *created.ContainerJSON.Base->HostConfig;
  EXPECT_EQ(host.Memory, 64 << 20);
  EXPECT_EQ(host.NanoCpus, 500000000);
  EXPECT_EQ(host.PidsLimit, 64);
  EXPECT_EQ(host.Tmpfs, req.HostConfig.Tmpfs);
  EXPECT_EQ(host.NetworkMode, "bridge");
  EXPECT_EQ(created.ContainerJSON.Config->Labels, req.Config.Labels);
  const auto& env = created.ContainerJSON.Config->Env;
  EXPECT_NE(std::find(env.begin(), env.end(), "GUACAMOLE_HOME=/etc/opt"), env.end());

  ASSERT_TRUE(api_->ContainerStart(ctx_, id));
  EXPECT_TRUE(api_->ContainerStart(ctx_, id));  // already started
  auto running = Inspect(req.Name);             // by name this time
  EXPECT_EQ(running.ContainerJSON.Base->Id, id);
  EXPECT_EQ(Text(running.Status().error), "");
  EXPECT_EQ(running.Status().value, "running");
  EXPECT_EQ(running.Health().value, "none");
  EXPECT_TRUE(running.Ready());
  auto ip = running.IPAddress("bridge");
  ASSERT_TRUE(ip) << ip.error().Text();
  auto parsed = netutil::ParseIP(*ip);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 4u);
  EXPECT_EQ(running.IPAddress("host").error().Text(),
            "container \"" + req.Name + "\" error: missing network \"host\"");
}

TEST_F(EngineTest, HealthDecidesReadiness) {
  // Healthy once /tmp/ready exists; until then the check fails inside its start period.
  ContainerCreateRequest waiting = Request("sshttyd");
  waiting.Config.Healthcheck =
      dockerapi::HealthConfig{{"CMD", "/bin/test", "-e", "/tmp/ready"}, 200ms, 10s, 10min, 1};
  std::string a = CreateStarted(waiting);
  auto starting = Inspect(a);
  EXPECT_EQ(starting.Health().value, "starting");
  EXPECT_EQ(starting.Ready().error().Text(), "container \"" + a + "\" error: status starting");
  ASSERT_TRUE(Copy(a, "/tmp", {{.path = "ready", .content = "yes\n"}}));
  EXPECT_TRUE(WaitFor(a, [](const auto& in) { return in.Health().value == "healthy"; }));
  EXPECT_TRUE(Inspect(a).Ready());

  ContainerCreateRequest failing = Request("sshttyd");
  failing.Config.Healthcheck = dockerapi::HealthConfig{{"CMD", "/bin/false"}, 200ms, 10s, {}, 1};
  std::string b = CreateStarted(failing);
  EXPECT_TRUE(WaitFor(b, [](const auto& in) { return in.Health().value == "unhealthy"; }));
  EXPECT_EQ(Inspect(b).Ready().error().Text(), "container \"" + b + "\" error: status unhealthy");

  ContainerCreateRequest done = Request("sshttyd");
  done.Config.Cmd = {"/bin/true"};
  std::string c = CreateStarted(done);
  EXPECT_TRUE(WaitFor(c, [](const auto& in) { return in.Status().value == "exited"; }));
  EXPECT_EQ(Inspect(c).Ready().error().Text(), "container \"" + c + "\" error: status exited");
}

TEST_F(EngineTest, ListsByLabels) {
  std::string running = CreateStarted(Request("guacamole"));
  std::string stopped = Create(Request("guacamole"));
  std::string daemon = Create(Request("guacd"));
  ContainerCreateRequest other = Request("guacamole");
  other.Config.Labels[kOwnerLabel] = owner_ + "-other";
  Create(other);

  std::string owner = std::string(kOwnerLabel) + "=" + owner_;
  std::string type = std::string(kTypeLabel) + "=guacamole";
  EXPECT_EQ(ListIDs(true, {{"label", {owner, type}}}), (std::set<std::string>{running, stopped}));
  EXPECT_EQ(ListIDs(false, {{"label", {owner, type}}}), (std::set<std::string>{running}));
  EXPECT_EQ(ListIDs(true, {{"label", {owner}}}), (std::set<std::string>{running, stopped, daemon}));

  auto list = api_->ContainerList(ctx_, {.All = true, .Filters = {{"label", {owner, type}}}});
  ASSERT_TRUE(list);
  for (const auto& c : *list) {
    EXPECT_EQ(c.Labels.at(kTypeLabel), "guacamole");
    EXPECT_EQ(c.Image, kImage);
  }
}

TEST_F(EngineTest, CopiesAnArchiveIn) {
  std::string id = Create(Request("guacamole"));
  const std::string xml = "<user-mapping>\n\t<authorize username=\"nobody\"/>\n</user-mapping>";
  auto tar = dockertest::BuildTar({{.path = "user-mapping.xml",
                                    .content = xml,
                                    .mode = 0600,
                                    .uid = 1001,
                                    .gid = 1001,
                                    .mtime = 0}});
  ASSERT_TRUE(tar);
  // Streamed from a pipe that a writer task fills, as a session does.
  auto [reader, writer] = base::Pipe();
  std::thread write([w = writer, &tar] {
    if (auto n = w->Write(tar->data(), tar->size()); !n) return;
    (void)w->Close();
  });
  auto st = api_->CopyToContainer(ctx_, id, "/etc/opt", *reader, {});
  (void)reader->Close();
  write.join();
  ASSERT_TRUE(st) << st.error().Text();

  auto back = ReadBack(id, "/etc/opt/user-mapping.xml");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].path, "user-mapping.xml");
  EXPECT_EQ(back[0].content, xml);
  EXPECT_EQ(back[0].mode, 0600);
  EXPECT_EQ(back[0].uid, 1001);
  EXPECT_EQ(back[0].gid, 1001);

  // A file may not replace a directory unless asked.
  st = Copy(id, "/etc", {{.path = "opt", .content = "x"}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("cannot overwrite directory"), std::string::npos)
      << st.error().Text();
  EXPECT_FALSE(dockerapi::IsNotFound(st.error()));
  EXPECT_EQ(ReadBack(id, "/etc/opt/user-mapping.xml").size(), 1u);

  st = Copy(id, "/nonexistent", {{.path = "f", .content = "x"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(dockerapi::IsErrNotFound(st.error())) << st.error().Text();
  EXPECT_TRUE(st.error().Text().starts_with(
      "Error response from daemon: Could not find the file /nonexistent"))
      << st.error().Text();
}

TEST_F(EngineTest, RemovesWithForceAndVolumes) {
  ContainerCreateRequest req = Request("guacd");
  req.Config.Volumes = {"/data"};
  std::string with = CreateStarted(req);
  std::string without = CreateStarted(req);
  auto volume = [&](const std::string& id) {
    auto in = Inspect(id);
    return in.ContainerJSON.Mounts.empty() ? std::string() : in.ContainerJSON.Mounts[0].Name;
  };
  std::string v1 = volume(with), v2 = volume(without);
  ASSERT_FALSE(v1.empty());
  ASSERT_FALSE(v2.empty());
  ASSERT_TRUE(VolumeNames().count(v1));

  ASSERT_TRUE(api_->ContainerRemove(ctx_, with, {.RemoveVolumes = true, .Force = true}));
  ASSERT_TRUE(api_->ContainerRemove(ctx_, without, {.Force = true}));
  auto volumes = VolumeNames();
  EXPECT_EQ(volumes.count(v1), 0u);
  EXPECT_EQ(volumes.count(v2), 1u);
  (void)dockerd_->Request("DELETE", "/v1.41/volumes/" + v2);

  auto gone = client_.ContainerInspect(ctx_, {with});
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(
      gone.error->Text(),
      "container \"" + with + "\" error: Error response from daemon: No such container: " + with);
  EXPECT_TRUE(dockerapi::IsNotFound(*gone.error));
  EXPECT_EQ(gone.value.Request.Container, with);
  auto again = api_->ContainerRemove(ctx_, with, {.RemoveVolumes = true, .Force = true});
  ASSERT_FALSE(again);
  EXPECT_TRUE(dockerapi::IsErrNotFound(again.error()));
  auto start = api_->ContainerStart(ctx_, with);
  ASSERT_FALSE(start);
  EXPECT_TRUE(dockerapi::IsErrNotFound(start.error()));
}

TEST_F(EngineTest, EngineRefusals) {
  ContainerCreateRequest missing = Request("guacamole");
  missing.Config.Image = "pellix-missing:1";
  auto r = client_.ContainerCreate(ctx_, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Error response from daemon: No such image: pellix-missing:1");
  EXPECT_TRUE(dockerapi::IsNotFound(r.error()));

  ContainerCreateRequest bad = Request("guacamole");
  bad.Name = "-bad";
  r = client_.ContainerCreate(ctx_, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().Text().starts_with("Error response from daemon: Invalid container name (-bad)"))
      << r.error().Text();
  EXPECT_FALSE(dockerapi::IsNotFound(r.error()));

  ContainerCreateRequest named = Request("sshttyd");
  named.Name = "sshttyd-" + owner_;
  Create(named);
  r = client_.ContainerCreate(ctx_, named);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Error response from daemon: Conflict."))
      << r.error().Text();
  EXPECT_FALSE(dockerapi::IsNotFound(r.error()));

  // The engine accepts a missing network at create and refuses it at start.
  ContainerCreateRequest net = Request("guacamole");
  net.HostConfig.NetworkMode = "pellix-missing-" + owner_;
  std::string id = Create(net);
  auto st = api_->ContainerStart(ctx_, id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Error response from daemon: network " + net.HostConfig.NetworkMode + " not found");
  EXPECT_EQ(Inspect(id).IPAddress("bridge").error().Text(),
            "container \"" + id + "\" error: missing network \"bridge\"");
}

}  // namespace
