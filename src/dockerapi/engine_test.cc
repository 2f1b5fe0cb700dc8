#include "dockerapi/engine.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "asyncio/executor.h"

namespace dockerapi {
namespace {

// Answers create and inspect from what the test put in; the other operations are not used.
class StubAPI : public ContainerAPI {
 public:
  base::Result<CreateResponse> create;
  base::Result<ContainerJSON> inspect = ContainerJSON{};
  std::string inspected;
  std::string created_name;

  base::Result<CreateResponse> ContainerCreate(const base::Context&, const ContainerConfig&,
                                               const HostConfig&, const NetworkingConfig&,
                                               const std::optional<Platform>&,
                                               std::string_view name) override {
    created_name = name;
    return create;
  }
  base::Result<ContainerJSON> ContainerInspect(const base::Context&,
                                               std::string_view container) override {
    inspected = container;
    return inspect;
  }
  void ContainerInspectAsync(const base::Context& ctx, std::string_view container,
                             std::function<void(base::Result<ContainerJSON>)> done) override {
    asyncio::Shared().Post([r = ContainerInspect(ctx, container), done] { done(r); });
  }
  base::Result<std::vector<Container>> ContainerList(const base::Context&,
                                                     const ContainerListOptions&) override {
    return base::Err("unused");
  }
  base::Status ContainerRemove(const base::Context&, std::string_view,
                               const ContainerRemoveOptions&) override {
    return base::Err("unused");
  }
  base::Status ContainerStart(const base::Context&, std::string_view) override {
    return base::Err("unused");
  }
  base::Status CopyToContainer(const base::Context&, std::string_view, std::string_view,
                               base::Reader&, const CopyToContainerOptions&) override {
    return base::Err("unused");
  }
};

// An engine answer of this status and message, as the engine client makes it.
base::Error EngineAnswer(long status, std::string message) {
  auto d = std::make_shared<EngineError>();
  d->StatusCode = status;
  d->Message = message;
  return base::Error::WithDetail(
      d, "Error response from daemon: " + message,
      status == 404 ? base::ErrorKind::kNotFound : base::ErrorKind::kUnknown);
}

ContainerInspectResponse Inspection(const std::string& container, const std::string& body) {
  auto j = ParseContainerJSON(body);
  EXPECT_TRUE(j) << j.error().Text();
  return {j ? *j : ContainerJSON{}, {container}};
}

std::string ErrorText(const std::optional<base::Error>& e) { return e ? e->Text() : ""; }

// The blocking form, or the one without waiting, awaited.
Checked<ContainerInspectResponse> Inspect(const Engine& engine, const std::string& container,
                                          bool async) {
  if (!async) return engine.ContainerInspect(base::Background(), {container});
  std::promise<Checked<ContainerInspectResponse>> answer;
  engine.ContainerInspectAsync(base::Background(), {container},
                               [&](Checked<ContainerInspectResponse> r) { answer.set_value(r); });
  return answer.get_future().get();
}

TEST(Engine, InspectMarksNotFoundAndNamesTheContainer) {
  for (bool async : {false, true}) {
    auto api = std::make_shared<StubAPI>();
    Engine engine{api};
    api->inspect = base::Err(EngineAnswer(404, "No such container: 4f1c"));
    auto r = Inspect(engine, "4f1c", async);
    EXPECT_EQ(api->inspected, "4f1c");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(),
              "container \"4f1c\" error: Error response from daemon: No such container: 4f1c");
    EXPECT_TRUE(IsNotFound(*r.error));
    // The response names the container even so.
    EXPECT_EQ(r.value.Request.Container, "4f1c");
    EXPECT_EQ(ErrorText(r.value.Status().error),
              "container \"4f1c\" error: missing container state");

    api->inspect = base::Err(EngineAnswer(500, "driver failed"));
    r = Inspect(engine, "4f1c", async);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(),
              "container \"4f1c\" error: Error response from daemon: driver failed");
    EXPECT_FALSE(IsNotFound(*r.error));
  }
}

TEST(Engine, CreateMarksNotFoundOnly) {
  auto api = std::make_shared<StubAPI>();
  Engine client{api};
  ContainerCreateRequest req;
  req.Name = "sshttyd";
  api->create = base::Err(EngineAnswer(404, "No such image: sshttyd:1"));
  auto r = client.ContainerCreate(base::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(api->created_name, "sshttyd");
  EXPECT_EQ(r.error().Text(), "Error response from daemon: No such image: sshttyd:1");
  EXPECT_TRUE(IsNotFound(r.error()));

  api->create = base::Err(EngineAnswer(409, "Conflict"));
  r = client.ContainerCreate(base::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Error response from daemon: Conflict");
  EXPECT_FALSE(IsNotFound(r.error()));

  api->create = CreateResponse{"abc", {"w1", "w2"}};
  r = client.ContainerCreate(base::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "abc");
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{"w1", "w2"}));
}

TEST(ErrNotFound, MatchesMarkedErrorsThroughWraps) {
  EXPECT_EQ(ErrNotFound().Text(), "not found");
  EXPECT_TRUE(IsNotFound(ErrNotFound()));
  EXPECT_TRUE(IsNotFound(ErrNotFound().Wrap("removeContainer")));
  EXPECT_FALSE(IsNotFound(base::Error("No such container: x")));
}

TEST(Inspection, IPAddress) {
  struct Case {
    std::string settings;  // the NetworkSettings value
    std::string network;
    std::string want;  // address, or error text
  };
  const Case cases[] = {
      {R"({"Networks": {"bridge": {"IPAddress": "172.17.0.2"}}})", "bridge", "172.17.0.2"},
      {R"({"Networks": {"v6": {"IPAddress": "2001:DB8:0:0::1"}}})", "v6", "2001:db8::1"},
      {R"({"Networks": {"m": {"IPAddress": "::ffff:10.0.0.7"}}})", "m", "10.0.0.7"},
      {R"({"Networks": {"bridge": {"IPAddress": "172.17.0.2"}}})", "host",
       "container \"c1\" error: missing network \"host\""},
      {R"({"Networks": {"bridge": null}})", "bridge",
       "container \"c1\" error: missing network \"bridge\""},
      {"null", "bridge", "container \"c1\" error: missing network \"bridge\""},
      {R"({"Networks": {"none": {"IPAddress": ""}}})", "none",
       "container \"c1\" error: network \"none\" invalid ip address \"\""},
      {R"({"Networks": {"bridge": {"IPAddress": "172.17.0.2/16"}}})", "bridge",
       "container \"c1\" error: network \"bridge\" invalid ip address \"172.17.0.2/16\""},
      {R"({"Networks": {"bridge": {"IPAddress": "fe80::1%eth0"}}})", "bridge",
       "container \"c1\" error: network \"bridge\" invalid ip address \"fe80::1%eth0\""},
  };
  for (const auto& c : cases) {
    auto r = Inspection("c1", R"({"Id": "c1", "NetworkSettings": )" + c.settings + "}")
                 .IPAddress(c.network);
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.settings;
  }
}

TEST(Inspection, Name) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"Name": "/festive_hopper"})", "festive_hopper"},
      {R"({"Name": "/a1"})", "a1"},
      {R"({"Name": "/sshttyd.v2-x"})", "sshttyd.v2-x"},
      {R"({"Name": "/x"})", "container \"c1\" error: invalid name \"/x\""},
      {R"({"Name": "festive_hopper"})", "container \"c1\" error: invalid name \"festive_hopper\""},
      {R"({"Name": "/_hidden"})", "container \"c1\" error: invalid name \"/_hidden\""},
      {R"({"Name": "/a/b"})", "container \"c1\" error: invalid name \"/a/b\""},
      {R"({"Name": "/"})", "container \"c1\" error: invalid name \"/\""},
      {R"({"Name": ""})", "container \"c1\" error: missing name"},
      {"{}", "container \"c1\" error: missing name"},
  };
  for (const auto& c : cases) {
    auto r = Inspection("c1", c.body).Name();
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.body;
  }
}

TEST(Inspection, CreateTime) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string created;
    int64_t want_ns;    // since the epoch, when accepted
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"2026-12-15T15:06:47.572659223Z", 1797347207572659223, ""},
      {"2026-12-15T15:06:47Z", 1797347207000000000, ""},
      {"2026-12-15T15:06:47.5Z", 1797347207500000000, ""},
      {"2026-12-15T16:36:47.5+01:30", 1797347207500000000, ""},
      {"2026-12-15T13:06:47-02:00", 1797347207000000000, ""},
      {"1970-01-01T00:00:00Z", 0, ""},
      {"2024-02-29T00:00:00Z", 1709164800000000000, ""},
      {"", 0, "container \"c1\" error: missing create time"},
      {"2026-12-15 15:06:47Z", 0,
       "container \"c1\" error: parsing time \"2026-12-15 15:06:47Z\": not an RFC 3339 time"},
      {"2026-12-15T15:06:47", 0,
       "container \"c1\" error: parsing time \"2026-12-15T15:06:47\": not an RFC 3339 time"},
      {"2026-12-15T15:06:47.Z", 0,
       "container \"c1\" error: parsing time \"2026-12-15T15:06:47.Z\": not an RFC 3339 time"},
      {"2026-12-15T15:06:47.1234567891Z", 0,
       "container \"c1\" error: parsing time \"2026-12-15T15:06:47.1234567891Z\": more than nine "
       "digits of fractional seconds"},
      {"2025-02-29T00:00:00Z", 0,
       "container \"c1\" error: parsing time \"2025-02-29T00:00:00Z\": day out of range"},
      {"2026-13-01T00:00:00Z", 0,
       "container \"c1\" error: parsing time \"2026-13-01T00:00:00Z\": month out of range"},
      {"2026-12-15T24:00:00Z", 0,
       "container \"c1\" error: parsing time \"2026-12-15T24:00:00Z\": hour out of range"},
      {"2026-12-15T15:06:60Z", 0,
       "container \"c1\" error: parsing time \"2026-12-15T15:06:60Z\": second out of range"},
      {"2026-12-15T15:06:47+24:00", 0,
       "container \"c1\" error: parsing time \"2026-12-15T15:06:47+24:00\": time zone offset out "
       "of range"},
      {"2026-12-15T15:06:47Zjunk", 0,
       "container \"c1\" error: parsing time \"2026-12-15T15:06:47Zjunk\": extra text after the "
       "time"},
      // The engine's zero time, and times past what the clock can hold.
      {"0001-01-01T00:00:00Z", 0,
       "container \"c1\" error: parsing time \"0001-01-01T00:00:00Z\": outside the representable "
       "range"},
      {"9999-12-31T23:59:59Z", 0,
       "container \"c1\" error: parsing time \"9999-12-31T23:59:59Z\": outside the representable "
       "range"},
  };
  for (const auto& c : cases) {
    nlohmann::json body = {{"Id", "c1"}, {"Created", c.created}};
    auto r = Inspection("c1", body.dump()).CreateTime();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.created << ": " << r.error().Text();
      EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(r->time_since_epoch()).count(), c.want_ns)
          << c.created;
    } else {
      ASSERT_FALSE(r) << c.created;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  EXPECT_EQ(Inspection("c1", "{}").CreateTime().error().Text(),
            "container \"c1\" error: missing create time");
}

TEST(Inspection, StatusHealthAndReadiness) {
  struct Case {
    std::string state;  // the State value, or "" for none
    std::string status, status_error;
    std::string health, health_error;
    std::string ready;  // Ready's error text, empty when ready
  };
  const std::string missing = "container \"c1\" error: missing container state";
  const Case cases[] = {
      {R"({"Status": "running"})", "running", "", "none", "", ""},
      {R"({"Status": "running", "Health": {"Status": "healthy"}})", "running", "", "healthy", "",
       ""},
      {R"({"Status": "running", "Health": {"Status": "none"}})", "running", "", "none", "", ""},
      {R"({"Status": "running", "Health": {"Status": "starting"}})", "running", "", "starting", "",
       "container \"c1\" error: status starting"},
      {R"({"Status": "running", "Health": {"Status": "unhealthy"}})", "running", "", "unhealthy",
       "", "container \"c1\" error: status unhealthy"},
      {R"({"Status": "running", "Health": {"Status": "sick"}})", "running", "", "sick",
       "container \"c1\" error: invalid container health \"sick\"",
       "container \"c1\" error: invalid container health \"sick\""},
      {R"({"Status": "created"})", "created", "", "none", "",
       "container \"c1\" error: status created"},
      {R"({"Status": "exited", "Health": {"Status": "healthy"}})", "exited", "", "healthy", "",
       "container \"c1\" error: status exited"},
      {R"({"Status": "paused"})", "paused", "", "none", "",
       "container \"c1\" error: status paused"},
      {R"({"Status": "zombie"})", "zombie",
       "container \"c1\" error: invalid container status \"zombie\"", "none", "",
       "container \"c1\" error: invalid container status \"zombie\""},
      {R"({})", "", "container \"c1\" error: invalid container status \"\"", "none", "",
       "container \"c1\" error: invalid container status \"\""},
      {"", "", missing, "", missing, missing},
  };
  for (const auto& c : cases) {
    std::string body =
        c.state.empty() ? R"({"Id": "c1"})" : R"({"Id": "c1", "State": )" + c.state + "}";
    auto in = Inspection("c1", body);
    auto status = in.Status();
    EXPECT_EQ(status.value, c.status) << body;
    EXPECT_EQ(ErrorText(status.error), c.status_error) << body;
    auto health = in.Health();
    EXPECT_EQ(health.value, c.health) << body;
    EXPECT_EQ(ErrorText(health.error), c.health_error) << body;
    auto ready = in.Ready();
    EXPECT_EQ(ready ? "" : ready.error().Text(), c.ready) << body;
  }
  EXPECT_EQ(ErrorText(Inspection("c1", "{}").Status().error), missing);
}

}  // namespace
}  // namespace dockerapi
