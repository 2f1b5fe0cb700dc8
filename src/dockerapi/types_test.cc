#include "dockerapi/types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dockerapi {
namespace {

using json = nlohmann::json;

// An inspection as the engine writes it (trimmed to the fields that are read).
constexpr std::string_view kInspect = R"({
  "Id": "f326a7e5760e",
  "Created": "2026-12-15T15:06:47.572659223Z",
  "Path": "/bin/sleep",
  "Args": ["1000"],
  "State": {"Status": "running", "Running": true, "Pid": 28731, "ExitCode": 0,
            "StartedAt": "2026-12-15T15:06:51.127560257Z",
            "Health": {"Status": "healthy", "FailingStreak": 0,
                       "Log": [{"Start": "s", "End": "e", "ExitCode": 0, "Output": ""}]}},
  "Image": "sha256:3397",
  "Name": "/priceless_tu",
  "RestartCount": 0,
  "Driver": "vfs",
  "Platform": "linux",
  "HostConfig": {"NetworkMode": "bridge", "AutoRemove": true, "Memory": 67108864,
                 "NanoCpus": 500000000, "PidsLimit": null, "Tmpfs": {"/run": "size=1m"},
                 "Mounts": null, "Binds": null},
  "Mounts": [{"Type": "volume", "Name": "v1", "Destination": "/data", "RW": true}],
  "Config": {"Hostname": "f326a7e5760e", "Env": null, "Cmd": ["/bin/sleep", "1000"],
             "Image": "pellix-test:1", "Labels": {"a": "b"}, "Volumes": {"/data": {}},
             "Healthcheck": {"Test": ["CMD", "/bin/true"], "Interval": 100000000}},
  "NetworkSettings": {"IPAddress": "172.17.0.2", "Gateway": "172.17.0.1",
                      "Networks": {"bridge": {"NetworkID": "d31d", "IPAddress": "172.17.0.2",
                                              "IPPrefixLen": 16, "Aliases": null},
                                   "gone": null}}
})";

TEST(ParseContainerJSON, ReadsTheEngineAnswer) {
  auto r = ParseContainerJSON(kInspect);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->Base);
  const auto& b = *r->Base;
  EXPECT_EQ(b.Id, "f326a7e5760e");
  EXPECT_EQ(b.Created, "2026-12-15T15:06:47.572659223Z");
  EXPECT_EQ(b.Name, "/priceless_tu");
  EXPECT_EQ(b.Args, std::vector<std::string>{"1000"});
  ASSERT_TRUE(b.State);
  EXPECT_EQ(b.State->Status, "running");
  EXPECT_TRUE(b.State->Running);
  EXPECT_EQ(b.State->Pid, 28731);
  ASSERT_TRUE(b.State->Health);
  EXPECT_EQ(b.State->Health->Status, "healthy");
  ASSERT_EQ(b.State->Health->Log.size(), 1u);
  ASSERT_TRUE(b.HostConfig);
  EXPECT_EQ(b.HostConfig->Memory, 67108864);
  EXPECT_EQ(b.HostConfig->NanoCpus, 500000000);
  EXPECT_FALSE(b.HostConfig->PidsLimit);
  EXPECT_TRUE(b.HostConfig->AutoRemove);
  EXPECT_EQ(b.HostConfig->Tmpfs.at("/run"), "size=1m");
  ASSERT_EQ(r->Mounts.size(), 1u);
  EXPECT_EQ(r->Mounts[0].Destination, "/data");
  ASSERT_TRUE(r->Config);
  EXPECT_EQ(r->Config->Labels.at("a"), "b");
  EXPECT_TRUE(r->Config->Env.empty());
  EXPECT_EQ(r->Config->Volumes, std::set<std::string>{"/data"});
  ASSERT_TRUE(r->Config->Healthcheck);
  EXPECT_EQ(r->Config->Healthcheck->Interval, std::chrono::milliseconds(100));
  ASSERT_TRUE(r->NetworkSettings);
  EXPECT_EQ(r->NetworkSettings->Networks.at("bridge").IPAddress, "172.17.0.2");
  EXPECT_EQ(r->NetworkSettings->Networks.at("bridge").IPPrefixLen, 16);
  // An endpoint without settings is no endpoint.
  EXPECT_EQ(r->NetworkSettings->Networks.count("gone"), 0u);
}

TEST(ParseContainerJSON, AbsentParts) {
  struct Case {
    std::string body;
    bool base, state, health, settings;
  };
  const Case cases[] = {
      {"{}", false, false, false, false},
      {R"({"Mounts": [], "Config": null, "NetworkSettings": null})", false, false, false, false},
      {R"({"Id": "x", "State": null})", true, false, false, false},
      {R"({"Name": "/x", "State": {"Status": "created", "Health": null}})", true, true, false,
       false},
      {R"({"Id": "x", "NetworkSettings": {"Networks": null}})", true, false, false, true},
  };
  for (const auto& c : cases) {
    auto r = ParseContainerJSON(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().Text();
    EXPECT_EQ(r->Base.has_value(), c.base) << c.body;
    EXPECT_EQ(r->Base && r->Base->State, c.state) << c.body;
    EXPECT_EQ(r->Base && r->Base->State && r->Base->State->Health, c.health) << c.body;
    EXPECT_EQ(r->NetworkSettings.has_value(), c.settings) << c.body;
  }
}

TEST(ParseAnswers, MalformedAnswersAreErrors) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"inspect", "", "dockerapi: invalid inspect answer: not JSON"},
      {"inspect", "{\"Id\": ", "dockerapi: invalid inspect answer: not JSON"},
      {"inspect", "[]", "dockerapi: invalid inspect answer: want an object, got array"},
      {"inspect", R"({"Name": 5})",
       "dockerapi: invalid inspect answer: Name: want a string, got number"},
      {"inspect", R"({"State": {"Status": ["x"]}})",
       "dockerapi: invalid inspect answer: State.Status: want a string, got array"},
      {"inspect", R"({"State": "running"})",
       "dockerapi: invalid inspect answer: State: want an object, got string"},
      {"inspect", R"({"State": {"Pid": 1.5}})",
       "dockerapi: invalid inspect answer: State.Pid: want an integer, got number"},
      {"inspect", R"({"RestartCount": 18446744073709551615})",
       "dockerapi: invalid inspect answer: RestartCount: want a 64-bit integer, got number"},
      {"inspect", R"({"NetworkSettings": {"Networks": {"bridge": "1.2.3.4"}}})",
       "dockerapi: invalid inspect answer: NetworkSettings.Networks.bridge: want an object, got "
       "string"},
      {"inspect", R"({"Config": {"Labels": {"a": 1}}})",
       "dockerapi: invalid inspect answer: Config.Labels.a: want a string, got number"},
      {"inspect", R"({"Mounts": [1]})",
       "dockerapi: invalid inspect answer: Mounts[]: want an object, got number"},
      {"list", "{}", "dockerapi: invalid list answer: want an array, got object"},
      {"list", R"([{"Id": "a"}, 7])",
       "dockerapi: invalid list answer: []: want an object, got number"},
      {"list", R"([{"Created": "yesterday"}])",
       "dockerapi: invalid list answer: [].Created: want an integer, got string"},
      {"create", R"({"Id": 5})", "dockerapi: invalid create answer: Id: want a string, got number"},
      {"create", R"({"Warnings": []})", "dockerapi: invalid create answer: no container id"},
      {"create", "\xff", "dockerapi: invalid create answer: not JSON"},
  };
  for (const auto& c : cases) {
    std::optional<base::Error> err;
    std::string what = c.what;
    if (what == "inspect") {
      if (auto r = ParseContainerJSON(c.body); !r) err = r.error();
    } else if (what == "list") {
      if (auto r = ParseContainerList(c.body); !r) err = r.error();
    } else {
      if (auto r = ParseCreateResponse(c.body); !r) err = r.error();
    }
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err->Text(), c.error) << c.body;
  }
}

TEST(ParseAnswers, ListAndCreate) {
  auto list = ParseContainerList(R"([
    {"Id": "a1", "Names": ["/one"], "Image": "img", "Created": 1797347207,
     "Labels": {"k": "v"}, "State": "running", "Status": "Up 3 seconds",
     "NetworkSettings": {"Networks": {"bridge": {"IPAddress": "172.17.0.2"}}}},
    null,
    {"Id": "b2", "Labels": null}])");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Names, std::vector<std::string>{"/one"});
  EXPECT_EQ((*list)[0].Created, 1797347207);
  EXPECT_EQ((*list)[0].NetworkSettings->Networks.at("bridge").IPAddress, "172.17.0.2");
  EXPECT_EQ((*list)[1].Id, "b2");
  EXPECT_TRUE((*list)[1].Labels.empty());

  auto created = ParseCreateResponse(R"({"Id": "abc", "Warnings": null})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Id, "abc");
  EXPECT_TRUE(created->Warnings.empty());
}

TEST(Encode, CreateBody) {
  ContainerConfig c;
  c.Image = "img:1";
  c.Env = {"A=1"};
  c.Labels = {{"k", "v"}};
  c.Volumes = {"/data"};
  c.Healthcheck = HealthConfig{{"CMD", "/bin/true"}, std::chrono::seconds(2), {}, {}, 3};
  HostConfig h;
  h.NetworkMode = "bridge";
  h.AutoRemove = true;
  h.Memory = 1 << 26;
  h.PidsLimit = 0;
  h.Tmpfs = {{"/run", "size=1m"}};
  h.Mounts = {{"volume", "", "/cache", true}};
  NetworkingConfig n;
  n.EndpointsConfig["bridge"].Aliases = {"web"};
  json got = json::parse(EncodeCreateBody(c, h, n));
  json want = json::parse(R"({
    "Image": "img:1", "Env": ["A=1"], "Labels": {"k": "v"}, "Volumes": {"/data": {}},
    "Healthcheck": {"Test": ["CMD", "/bin/true"], "Interval": 2000000000, "Retries": 3},
    "HostConfig": {"NetworkMode": "bridge", "AutoRemove": true, "Memory": 67108864,
                   "PidsLimit": 0, "Tmpfs": {"/run": "size=1m"},
                   "Mounts": [{"Type": "volume", "Target": "/cache", "ReadOnly": true}]},
    "NetworkingConfig": {"EndpointsConfig": {"bridge": {"Aliases": ["web"]}}}})");
  EXPECT_EQ(got, want) << got.dump(1);
}

TEST(Encode, TextsThatAreNotUTF8AreSentReplaced) {
  ContainerConfig c;
  c.Image = "img";
  c.Labels = {{"bad\xff", "v\xfe"}};
  json got = json::parse(EncodeCreateBody(c, {}, {}));
  EXPECT_EQ(got["Labels"], json::parse(R"({"bad\ufffd": "v\ufffd"})"));
}

TEST(Encode, FiltersAndPlatform) {
  EXPECT_EQ(json::parse(EncodeFilters({{"label", {"a=b", "c"}}, {"status", {"running"}}})),
            json::parse(R"({"label": {"a=b": true, "c": true}, "status": {"running": true}})"));
  EXPECT_EQ(EncodeFilters({}), "{}");
  struct Case {
    Platform p;
    std::string want;
  };
  const Case cases[] = {{{"linux", "amd64", ""}, "linux/amd64"},
                        {{"linux", "arm", "v7"}, "linux/arm/v7"},
                        {{"linux", "", ""}, "linux"},
                        {{"", "", ""}, ""}};
  for (const auto& c : cases) EXPECT_EQ(FormatPlatform(c.p), c.want);
}

}  // namespace
}  // namespace dockerapi
