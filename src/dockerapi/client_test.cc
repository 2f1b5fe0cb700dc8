#include "dockerapi/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "asyncio/executor.h"
#include "asyncio/procstat.h"
#include "base/io.h"
#include "fakes/fake_appliance.h"
#include "fakes/fake_engine.h"
#include "httputil/async_testutil.h"

namespace dockerapi {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fe = fakes::FakeEngine::Start();
    ASSERT_TRUE(fe) << fe.error().Text();
    fe_ = std::move(*fe);
  }

  std::unique_ptr<Client> NewClient(ClientOptions o = {}) {
    o.Host = fe_->Host();
    auto c = Client::New(o);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  void Script(const std::string& method, const std::string& path, json responses,
              bool repeat = false) {
    auto st = fe_->Script(
        {{"method", method}, {"path", path}, {"responses", responses}, {"repeat", repeat}});
    ASSERT_TRUE(st) << st.error().Text();
  }

  json Log() {
    auto log = fe_->Requests();
    EXPECT_TRUE(log) << log.error().Text();
    return log ? *log : json::array();
  }

  // The logged requests other than pings.
  json Calls() {
    json out = json::array();
    for (const auto& e : Log()) {
      if (e["path"] != "/_ping") out.push_back(e);
    }
    return out;
  }

  int Pings() {
    int n = 0;
    for (const auto& e : Log()) n += e["path"] == "/_ping";
    return n;
  }

  // Waits (bounded) until the fake has logged a request for path.
  bool WaitLogged(const std::string& path, bool client_closed = false) {
    for (int i = 0; i < 1500; ++i) {
      for (const auto& e : Log()) {
        if (e["path"] == path && (!client_closed || e["client_closed"] == true)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  base::Context ctx_ = base::Background();
  std::unique_ptr<fakes::FakeEngine> fe_;
};

TEST(OptionsFromEnv, ReadsTheEngineVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    ClientOptions want;
  };
  const Case cases[] = {
      {{}, {"unix:///var/run/docker.sock", "", "", false}},
      {{{"DOCKER_HOST", ""}, {"DOCKER_TLS_VERIFY", ""}},
       {"unix:///var/run/docker.sock", "", "", false}},
      {{{"DOCKER_HOST", "tcp://10.0.0.1:2376"},
        {"DOCKER_API_VERSION", "1.40"},
        {"DOCKER_CERT_PATH", "/certs"},
        {"DOCKER_TLS_VERIFY", "0"}},
       {"tcp://10.0.0.1:2376", "1.40", "/certs", true}},
  };
  for (const auto& c : cases) {
    auto o = OptionsFromEnv([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(o.Host, c.want.Host);
    EXPECT_EQ(o.Version, c.want.Version);
    EXPECT_EQ(o.CertPath, c.want.CertPath);
    EXPECT_EQ(o.TLSVerify, c.want.TLSVerify);
  }
}

TEST(ClientNew, ChecksHostVersionAndCertificates) {
  struct Case {
    ClientOptions o;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"unix:///run/engine.sock", "", "", false}, ""},
      {{"tcp://127.0.0.1:2375", "", "", false}, ""},
      {{"tcp://engine.local:2375/base/", "", "", false}, ""},
      {{"tcp://[::1]:2375", "v1.40", "", false}, ""},
      {{"unix://", "", "", false}, "dockerapi: unable to parse docker host \"unix://\""},
      {{"tcp://", "", "", false}, "dockerapi: unable to parse docker host \"tcp://\""},
      {{"ssh://engine", "", "", false}, "dockerapi: unable to parse docker host \"ssh://engine\""},
      {{"/var/run/docker.sock", "", "", false},
       "dockerapi: unable to parse docker host \"/var/run/docker.sock\""},
      {{"tcp://user:pw@h:1", "", "", false},
       "dockerapi: unable to parse docker host \"tcp://user:pw@h:1\""},
      {{"tcp://h:1/a b", "", "", false},
       "dockerapi: unable to parse docker host \"tcp://h:1/a b\""},
      {{"tcp://h:1/?x=1", "", "", false},
       "dockerapi: unable to parse docker host \"tcp://h:1/?x=1\""},
      {{"unix:///x", "1.4x", "", false}, "dockerapi: invalid API version \"1.4x\""},
      {{"unix:///x", "1.41/../x", "", false}, "dockerapi: invalid API version \"1.41/../x\""},
      {{"unix:///x", "", "/nonexistent-certs", false},
       "dockerapi: cannot read /nonexistent-certs/ca.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = Client::New(c.o);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.o.Host << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.o.Host;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  auto pinned = Client::New({"unix:///x", "v1.30", "", false});
  ASSERT_TRUE(pinned);
  EXPECT_EQ((*pinned)->ClientVersion(), "1.30");
}

TEST_F(ClientTest, NegotiatesTheVersionOnceAndCapsIt) {
  struct Case {
    json ping_headers;   // null: the fake's default
    std::string pinned;  // DOCKER_API_VERSION
    std::string want;
    int pings;
  };
  const Case cases[] = {
      {{{"API-Version", "1.40"}}, "", "1.40", 1},
      {{{"API-Version", "1.45"}}, "", "1.41", 1},
      {{{"API-Version", "1.9"}}, "", "1.9", 1},
      {json::object(), "", "1.24", 1},  // an engine that names no version
      {{{"API-Version", "1.45"}}, "1.30", "1.30", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fe_->Reset());
    Script("GET", "/_ping",
           json::array({{{"status", 200}, {"body", "OK"}, {"headers", c.ping_headers}}}), true);
    Script("GET", "/containers/abc/json", json::array({{{"json", {{"Id", "abc"}}}}}), true);
    ClientOptions o;
    o.Version = c.pinned;
    auto client = NewClient(o);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->ContainerInspect(ctx_, "abc"));
    ASSERT_TRUE(client->ContainerInspect(ctx_, "abc"));
    EXPECT_EQ(client->ClientVersion(), c.want);
    EXPECT_EQ(Pings(), c.pings) << c.want;
    for (const auto& e : Calls()) EXPECT_EQ(e["version"], c.want);
  }
}

TEST_F(ClientTest, FailedNegotiationKeepsTheVersionAndIsTriedAgain) {
  Script("GET", "/_ping", json::array({{{"status", 500}, {"body", "down"}}}));
  auto client = NewClient();
  auto st = client->NegotiateAPIVersion(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "dockerapi.Client ping: the engine answered the ping with status 500");
  EXPECT_FALSE(st.error().Is(base::ErrorKind::kNotFound));
  EXPECT_EQ(client->ClientVersion(), "1.41");

  // The next request asks again (the fake's default ping answers 1.41 now).
  Script("GET", "/_ping", json::array({{{"status", 200}, {"headers", {{"API-Version", "1.38"}}}}}));
  Script("POST", "/containers/abc/start", json::array({{{"status", 204}}}));
  ASSERT_TRUE(client->ContainerStart(ctx_, "abc"));
  EXPECT_EQ(client->ClientVersion(), "1.38");
  EXPECT_EQ(Pings(), 2);
  EXPECT_TRUE(client->NegotiateAPIVersion(ctx_));
  EXPECT_EQ(Pings(), 2);
}

TEST_F(ClientTest, AMalformedVersionNeverReachesAPath) {
  Script("GET", "/_ping", json::array({{{"headers", {{"API-Version", "1.41/../../x"}}}}}), true);
  auto client = NewClient();
  auto r = client->ContainerInspect(ctx_, "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "dockerapi.Client ContainerInspect: invalid API version \"1.41/../../x\" in the "
            "engine's ping answer");
  EXPECT_EQ(Calls().size(), 0u);
}

TEST_F(ClientTest, CreateSendsTheSettings) {
  Script("POST", "/containers/create",
         json::array({{{"status", 201}, {"json", {{"Id", "abc"}, {"Warnings", {"low memory"}}}}}}));
  auto client = NewClient();
  ContainerConfig config;
  config.Image = "guac:1";
  config.Env = {"GUACAMOLE_HOME=/etc/opt", "GUACD_HOSTNAME=172.17.0.3"};
  config.Labels = {{"com.vantrel.pellix.config.type", "guacamole"}};
  HostConfig host;
  host.NetworkMode = "bridge";
  host.AutoRemove = true;
  host.Memory = 256 << 20;
  host.NanoCpus = 1500000000;
  host.Tmpfs = {{"/tmp", "size=16m"}};
  auto r = client->ContainerCreate(ctx_, config, host, {}, Platform{"linux", "amd64", ""},
                                   "my session&x=1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Id, "abc");
  EXPECT_EQ(r->Warnings, std::vector<std::string>{"low memory"});

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& e = calls[0];
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["query"],
            json::parse(R"({"name": ["my session&x=1"], "platform": ["linux/amd64"]})"));
  EXPECT_EQ(e["headers"]["content-type"], "application/json");
  EXPECT_EQ(json::parse(e["body"].get<std::string>()),
            json::parse(EncodeCreateBody(config, host, {})));
}

TEST_F(ClientTest, EngineErrorsCarryTheEngineMessage) {
  struct Case {
    json answer;
    std::string text;
    bool not_found;
  };
  const Case cases[] = {
      {{{"status", 409},
        {"json", {{"message", "Conflict. The container name \"/sshttyd\" is already in use"}}}},
       "Error response from daemon: Conflict. The container name \"/sshttyd\" is already in use",
       false},
      {{{"status", 404}, {"json", {{"message", "No such image: guac:1"}}}},
       "Error response from daemon: No such image: guac:1",
       true},
      {{{"status", 400}, {"json", {{"message", "Invalid container name (-x)"}}}},
       "Error response from daemon: Invalid container name (-x)",
       false},
      {{{"status", 404}, {"json", {{"message", "network nope not found"}}}},
       "Error response from daemon: network nope not found",
       true},
      {{{"status", 500}, {"body", "  boom\n"}}, "Error response from daemon: boom", false},
      {{{"status", 500}, {"body", "{\"message\": 7}"}},
       "Error response from daemon: {\"message\": 7}",
       false},
      {{{"status", 503}},
       "Error response from daemon: dockerapi.Client ContainerCreate: the engine answered status "
       "503 without a message",
       false},
      {{{"status", 201}, {"body", "{\"Id\": "}},
       "dockerapi: invalid create answer: not JSON",
       false},
      {{{"status", 201}, {"json", {{"Id", 5}}}},
       "dockerapi: invalid create answer: Id: want a string, got number",
       false},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    Script("POST", "/containers/create", json::array({c.answer}));
    auto r = client->ContainerCreate(ctx_, {}, {}, {}, std::nullopt, "");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(IsErrNotFound(r.error()), c.not_found) << c.text;
    EXPECT_EQ(r.error().Is(base::ErrorKind::kNotFound), c.not_found) << c.text;
    if (c.answer["status"].get<int>() >= 400) {
      const auto* detail = r.error().As<EngineError>();
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->StatusCode, c.answer["status"].get<int>());
    }
  }
}

TEST_F(ClientTest, ContainerNamesStayOnePathSegment) {
  Script("GET", "/containers/..%2Fimages/json", json::array({{{"json", {{"Id", "x"}}}}}));
  Script("GET", "/containers/%2E%2E/json", json::array({{{"json", {{"Id", "y"}}}}}));
  auto client = NewClient();
  auto a = client->ContainerInspect(ctx_, "../images");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Base->Id, "x");
  auto b = client->ContainerInspect(ctx_, "..");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Base->Id, "y");

  auto empty = client->ContainerInspect(ctx_, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(base::ErrorKind::kInvalidArgument));
  EXPECT_FALSE(empty.error().Is(base::ErrorKind::kNotFound));
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(ClientTest, InspectNotFound) {
  Script("GET", "/containers/nope/json",
         json::array({{{"status", 404}, {"json", {{"message", "No such container: nope"}}}}}));
  auto client = NewClient();
  auto r = client->ContainerInspect(ctx_, "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Error response from daemon: No such container: nope");
  EXPECT_TRUE(IsErrNotFound(r.error()));
}

TEST_F(ClientTest, InspectWithoutWaitingAnswersAsTheBlockingFormDoes) {
  struct Case {
    json answer;
    std::string id;     // of a good answer
    std::string error;  // else
    bool not_found;
  };
  const Case cases[] = {
      {{{"json", {{"Id", "abc"}}}}, "abc", "", false},
      {{{"status", 404}, {"json", {{"message", "No such container: abc"}}}},
       "",
       "Error response from daemon: No such container: abc",
       true},
      {{{"status", 200}, {"body", "[1, 2"}},
       "",
       "dockerapi: invalid inspect answer: not JSON",
       false},
      {{{"endless", true}},
       "",
       "dockerapi.Client ContainerInspect: the engine's answer is larger than 32 MiB",
       false},
  };
  Script("GET", "/_ping", json::array({{{"headers", {{"API-Version", "1.40"}}}}}), true);
  auto client = NewClient();
  for (const auto& c : cases) {
    for (bool async : {false, true}) {
      Script("GET", "/containers/abc/json", json::array({c.answer}));
      base::Result<ContainerJSON> r = base::Err("no answer");
      httputil::testutil::Pending<base::Result<ContainerJSON>> pending;
      if (async) {
        client->ContainerInspectAsync(ctx_, "abc", pending.Callback());
        auto got = pending.Wait();
        ASSERT_TRUE(got) << c.answer.dump();
        EXPECT_TRUE(pending.OnExecutor());
        r = std::move(*got);
      } else {
        r = client->ContainerInspect(ctx_, "abc");
      }
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(r->Base->Id, c.id);
      } else {
        ASSERT_FALSE(r) << c.answer.dump();
        EXPECT_EQ(r.error().Text(), c.error) << async;
        EXPECT_EQ(IsErrNotFound(r.error()), c.not_found) << c.error;
      }
    }
  }
  // The first request agreed the version; both forms used it.
  EXPECT_EQ(Pings(), 1);
  for (const auto& e : Calls()) EXPECT_EQ(e["version"], "1.40");
}

TEST_F(ClientTest, InspectionsWithoutWaitingHoldNoThreadAndEndWithTheirScope) {
  constexpr int kHeld = 32;
  Script("GET", "/containers/abc/json", json::array({{{"hang", true}}}), true);
  auto client = NewClient();
  ASSERT_TRUE(client->NegotiateAPIVersion(ctx_));
  const size_t before = asyncio::ThreadCount();
  auto [scope, cancel] = base::WithCancel(ctx_);
  std::vector<httputil::testutil::Pending<base::Result<ContainerJSON>>> pending(kHeld);
  for (auto& p : pending) client->ContainerInspectAsync(scope, "abc", p.Callback());
  bool held = false;
  for (int i = 0; i < 1500 && !held; ++i) {
    held = Calls().size() == kHeld;
    if (!held) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(held);
  // The shared executor and the HTTP client's one transfer thread, however many wait.
  EXPECT_LE(asyncio::ThreadCount(), before + asyncio::Shared().threads() + 2);
  for (auto& p : pending) EXPECT_FALSE(p.Ready());
  cancel();
  for (auto& p : pending) {
    auto got = p.Wait();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().Text(), "dockerapi.Client ContainerInspect: context canceled");
  }
}

TEST_F(ClientTest, ListSendsFilters) {
  Script("GET", "/containers/json",
         json::array({{{"json", json::array({{{"Id", "a"}, {"Labels", {{"t", "guacd"}}}}})}}}));
  auto client = NewClient();
  ContainerListOptions o;
  o.All = true;
  o.Filters = {
      {"label", {"com.vantrel.pellix.config.owner=tsy", "com.vantrel.pellix.config.type=guacd"}}};
  auto r = client->ContainerList(ctx_, o);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Labels.at("t"), "guacd");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["query"]["all"], json::array({"1"}));
  EXPECT_EQ(json::parse(calls[0]["query"]["filters"][0].get<std::string>()),
            json::parse(R"({"label": {"com.vantrel.pellix.config.owner=tsy": true,
                                       "com.vantrel.pellix.config.type=guacd": true}})"));

  Script("GET", "/containers/json", json::array({{{"json", json::array()}}}));
  ASSERT_TRUE(client->ContainerList(ctx_, {}));
  calls = Calls();
  EXPECT_EQ(calls[1]["query"], json::object());
}

TEST_F(ClientTest, RemoveAndStart) {
  auto client = NewClient();
  Script("DELETE", "/containers/abc", json::array({{{"status", 204}}}));
  ASSERT_TRUE(client->ContainerRemove(ctx_, "abc", {.RemoveVolumes = true, .Force = true}));
  EXPECT_EQ(Calls().back()["query"], json::parse(R"({"v": ["1"], "force": ["1"]})"));

  Script("DELETE", "/containers/abc",
         json::array({{{"status", 404}, {"json", {{"message", "No such container: abc"}}}}}));
  auto gone = client->ContainerRemove(ctx_, "abc", {.RemoveVolumes = true, .Force = true});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsErrNotFound(gone.error()));

  Script(
      "POST", "/containers/abc/start",
      json::array({{{"status", 304}},
                   {{"status", 500},
                    {"json", {{"message", "driver failed programming external connectivity"}}}}}));
  EXPECT_TRUE(client->ContainerStart(ctx_, "abc"));  // already started
  auto failed = client->ContainerStart(ctx_, "abc");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "Error response from daemon: driver failed programming external connectivity");
}

// Reads its data, then fails.
class FailingReader : public base::Reader {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (sent_) return base::Err("tar writer failed");
    sent_ = true;
    size_t k = std::min<size_t>(n, 3);
    std::memcpy(buf, "abc", k);
    return k;
  }

 private:
  bool sent_ = false;
};

TEST_F(ClientTest, CopyStreamsTheArchive) {
  auto client = NewClient();
  Script("PUT", "/containers/abc/archive", json::array({{{"status", 200}}}), true);

  std::string tar(100000, 'x');
  for (size_t i = 0; i < tar.size(); ++i) tar[i] = static_cast<char>(i * 7);
  base::StringReader content(tar);
  ASSERT_TRUE(client->CopyToContainer(ctx_, "abc", "/etc/opt", content, {}));
  // From a pipe, as a writer task fills it.
  auto [r, w] = base::Pipe();
  std::thread writer([w = w, &tar] {
    (void)w->Write(tar.data(), tar.size());
    (void)w->Close();
  });
  auto st = client->CopyToContainer(ctx_, "abc", "/etc/opt", *r,
                                    {.AllowOverwriteDirWithFile = true, .CopyUIDGID = true});
  (void)r->Close();
  writer.join();
  ASSERT_TRUE(st) << st.error().Text();

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& e : calls) {
    EXPECT_EQ(e["method"], "PUT");
    EXPECT_EQ(e["headers"]["content-type"], "application/x-tar");
    EXPECT_TRUE(e["chunked"].get<bool>());
    EXPECT_EQ(e["body_b64"].get<std::string>().size(), (tar.size() + 2) / 3 * 4);
  }
  EXPECT_EQ(calls[0]["query"],
            json::parse(R"({"path": ["/etc/opt"], "noOverwriteDirNonDir": ["true"]})"));
  EXPECT_EQ(calls[1]["query"], json::parse(R"({"path": ["/etc/opt"], "copyUIDGID": ["true"]})"));
  EXPECT_EQ(calls[0]["body_b64"], calls[1]["body_b64"]);
}

TEST_F(ClientTest, CopyFailures) {
  auto client = NewClient();
  // Another container, so that the engine's end of the broken request takes no answer below.
  FailingReader failing;
  auto st = client->CopyToContainer(ctx_, "broken", "/etc/opt", failing, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "dockerapi.Client CopyToContainer: tar writer failed");

  Script(
      "PUT", "/containers/abc/archive",
      json::array({{{"status", 404},
                    {"json", {{"message", "Could not find the file /etc/opt in container abc"}}}},
                   {{"status", 204}}}));
  base::StringReader a("tar");
  st = client->CopyToContainer(ctx_, "abc", "/etc/opt", a, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErrNotFound(st.error()));
  base::StringReader b("tar");
  st = client->CopyToContainer(ctx_, "abc", "/etc/opt", b, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "dockerapi.Client CopyToContainer: unexpected status 204 from the engine");
}

TEST_F(ClientTest, AHangingEngineEndsWithTheCallersScope) {
  auto client = NewClient();
  ASSERT_TRUE(client->NegotiateAPIVersion(ctx_));
  Script("GET", "/containers/abc/json", json::array({{{"hang", true}}}), true);

  auto [timed, cancel_timed] = base::WithTimeout(ctx_, 300ms);
  auto r = client->ContainerInspect(timed, "abc");
  cancel_timed();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(r.error().Text(), "dockerapi.Client ContainerInspect: context deadline exceeded");
  EXPECT_TRUE(WaitLogged("/containers/abc/json", /*client_closed=*/true));

  // Cancelled from another thread once the request is at the engine.
  ASSERT_TRUE(fe_->Reset());
  Script("GET", "/containers/abc/json", json::array({{{"hang", true}}}), true);
  auto [cancellable, cancel] = base::WithCancel(ctx_);
  std::optional<base::Result<ContainerJSON>> result;
  std::thread call([&, c = cancellable] { result = client->ContainerInspect(c, "abc"); });
  ASSERT_TRUE(WaitLogged("/containers/abc/json"));
  cancel();
  call.join();
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(base::ErrorKind::kCanceled));

  // A scope that has already ended sends nothing.
  ASSERT_TRUE(fe_->Reset());
  EXPECT_FALSE(client->ContainerStart(cancellable, "abc"));
  EXPECT_EQ(Log().size(), 0u);
}

TEST_F(ClientTest, AHangingPingEndsWithTheCallersScope) {
  Script("GET", "/_ping", json::array({{{"hang", true}}}), true);
  auto client = NewClient();
  auto [timed, cancel] = base::WithTimeout(ctx_, 300ms);
  auto st = client->ContainerStart(timed, "abc");
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(Calls().size(), 0u);
}

TEST_F(ClientTest, BrokenAnswersAreErrors) {
  struct Case {
    json answer;
    std::string contains;
  };
  const Case cases[] = {
      {{{"raw", "HELLO\r\n\r\n"}}, "dockerapi.Client ContainerInspect: "},
      {{{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"Id\":"}},
       "dockerapi.Client ContainerInspect: "},
      {{{"close", true}}, "dockerapi.Client ContainerInspect: "},
      {{{"endless", true}},
       "dockerapi.Client ContainerInspect: the engine's answer is larger than 32 MiB"},
      {{{"status", 200}, {"body", "[1, 2"}}, "dockerapi: invalid inspect answer: not JSON"},
  };
  auto client = NewClient();
  ASSERT_TRUE(client->NegotiateAPIVersion(ctx_));
  for (const auto& c : cases) {
    Script("GET", "/containers/abc/json", json::array({c.answer}));
    auto r = client->ContainerInspect(ctx_, "abc");
    ASSERT_FALSE(r) << c.answer.dump();
    EXPECT_NE(r.error().Text().find(c.contains), std::string::npos) << r.error().Text();
    EXPECT_FALSE(IsErrNotFound(r.error()));
  }
}

// A folder in the engine's layout (ca.pem, cert.pem, key.pem) made of the test certificates.
void CertFolder(const std::string& certs, const std::string& dir, const std::string& ca) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  fs::copy_file(certs + "/" + ca, dir + "/ca.pem");
  fs::copy_file(certs + "/client.crt", dir + "/cert.pem");
  fs::copy_file(certs + "/client.key", dir + "/key.pem");
}

TEST(ClientTLS, CertificatesFromTheCertPath) {
  auto certs = fakes::CertsDir();
  ASSERT_TRUE(certs) << certs.error().Text();
  auto fe = fakes::FakeEngine::Start({.api_version = "1.41", .tls_certs = *certs});
  ASSERT_TRUE(fe) << fe.error().Text();
  std::string good = (*fe)->Dir() + "/good", other = (*fe)->Dir() + "/other";
  CertFolder(*certs, good, "ca.crt");
  CertFolder(*certs, other, "other-ca.crt");
  ASSERT_TRUE((*fe)->Script({{"method", "GET"},
                             {"path", "/containers/abc/json"},
                             {"responses", {{{"json", {{"Id", "abc"}}}}}},
                             {"repeat", true}}));
  struct Case {
    std::string host, cert_path;
    bool verify, ok;
  };
  const Case cases[] = {
      {(*fe)->TLSHost(), good, true, true},
      {(*fe)->TLSHost(), other, true, false},  // the engine's certificate is not trusted
      {(*fe)->TLSHost(), other, false, true},  // not checked without DOCKER_TLS_VERIFY
      // Verification asked for without a certificate folder still means TLS: a plaintext
      // engine is refused.
      {(*fe)->Host(), "", true, false},
  };
  for (const auto& c : cases) {
    auto client = Client::New({c.host, "", c.cert_path, c.verify});
    ASSERT_TRUE(client) << client.error().Text();
    auto r = (*client)->ContainerInspect(base::Background(), "abc");
    EXPECT_EQ(r.has_value(), c.ok)
        << c.host << " " << c.cert_path << " " << (r ? "" : r.error().Text());
  }
  auto log = (*fe)->Requests();
  ASSERT_TRUE(log);
  int inspected = 0;
  for (const auto& e : *log) {
    if (e["path"] != "/containers/abc/json") continue;
    ++inspected;
    EXPECT_EQ(e["client_cert"], "pellix-client");
  }
  EXPECT_EQ(inspected, 2);
}

TEST(ClientNoEngine, NamesTheEngineItCannotReach) {
  auto client = Client::New({"unix:///nonexistent/engine.sock", "1.41", "", false});
  ASSERT_TRUE(client);
  auto r = (*client)->ContainerList(base::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("dockerapi.Client ContainerList: ")) << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(" (engine unix:///nonexistent/engine.sock)"))
      << r.error().Text();
}

}  // namespace
}  // namespace dockerapi
