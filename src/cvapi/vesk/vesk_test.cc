// The node API client: requests of representative operations of every group written out by
// hand (the generated wire tests cover every form of every operation), the typed answers of
// every operation against a matrix of answers, and hand-written answer expectations.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cvapi/vesk/vesk.gen.h"
#include "fakes/rest_wire.h"

namespace vesk_test {
std::vector<fakes::AnswerCase> AnswerCases();
}  // namespace vesk_test

namespace {

const base::Context kCtx = base::Background();
constexpr char kJSON[] = "application/json";
using J = nlohmann::json;
const fakes::HandCases Case{"/api/v2.2/"};
using fakes::Bytes;

TEST(VeskTest, RepresentativeOperations) {
  auto started = fakes::RestRecorder::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& rec = **started;
  // A server text with a query and a fragment: neither reaches the requests.
  auto made = vesk::NewClient(rec.URL() + "/api/v2.2/?x=1#f", {vesk::WithDoer(rec.Doer())});
  ASSERT_TRUE(made);
  auto& c = **made;
  vesk::ClientWithResponses w;
  w.ClientInterface = *made;
  std::vector<fakes::WireCase> cases = {
      Case(
          "GetFirewallZones",
          [&](auto& e) { return fakes::Typed(w.GetFirewallZonesWithResponse(kCtx, e)); }, "GET",
          "firewall/zones"),
      // Alerts, authentication settings, beacons.
      Case(
          "PutAlertsSystem",
          [&](auto& e) {
            return fakes::Drain(c.PutAlertsSystem(kCtx, J{{"on", true}}, e));
          },
          "PUT", "alerts/system", R"({"on":true})", kJSON),
      Case(
          "PutAlertsSystemWithBody",
          [&](auto& e) {
            return fakes::Drain(c.PutAlertsSystemWithBody(kCtx, "text/yaml", Bytes("on: 1"), e));
          },
          "PUT", "alerts/system", "on: 1", "text/yaml"),
      Case(
          "DeleteAutoResponseBeacons",
          [&](auto& e) { return fakes::Drain(c.DeleteAutoResponseBeacons(kCtx, J(), e)); },
          "DELETE", "auto_response/beacons", "null", kJSON),
      Case(
          "PutAuth",
          [&](auto& e) { return fakes::Typed(w.PutAuthWithResponse(kCtx, J("a&b"), e)); }, "PUT",
          "auth", R"("a\u0026b")", kJSON),
      Case(
          "GetAutoResponseBeaconsId",
          [&](auto& e) { return fakes::Drain(c.GetAutoResponseBeaconsId(kCtx, "", e)); }, "GET",
          "auto_response/beacons/"),
      // Reactions, cellular, connections, failover.
      Case(
          "DeleteAutoResponseReactionsWithBody",
          [&](auto& e) {
            return fakes::Drain(
                c.DeleteAutoResponseReactionsWithBody(kCtx, "text/plain", Bytes("r1"), e));
          },
          "DELETE", "auto_response/reactions", "r1", "text/plain"),
      Case(
          "DeleteConnsId", [&](auto& e) { return fakes::Drain(c.DeleteConnsId(kCtx, "c 1", e)); },
          "DELETE", "conns/c%201"),
      Case(
          "GetConnsId", [&](auto& e) { return fakes::Drain(c.GetConnsId(kCtx, "", e)); }, "GET",
          "conns/"),
      Case(
          "GetAutoResponseStatusBeaconModules",
          [&](auto& e) { return fakes::Drain(c.GetAutoResponseStatusBeaconModules(kCtx, e)); },
          "GET", "auto_response/status/beacon-modules"),
      // Firewall, groups.
      Case(
          "DeleteFirewallRules",
          [&](auto& e) { return fakes::Drain(c.DeleteFirewallRules(kCtx, J::object(), e)); },
          "DELETE", "firewall/rules", "{}", kJSON),
      Case(
          "DeleteFirewallRulesId",
          [&](auto& e) { return fakes::Drain(c.DeleteFirewallRulesId(kCtx, "12", e)); }, "DELETE",
          "firewall/rules/12"),
      Case(
          "PutGroups",
          [&](auto& e) {
            return fakes::Drain(c.PutGroups(kCtx, J{{"z", 1}, {"a", J::array()}}, e));
          },
          "PUT", "groups", R"({"a":[],"z":1})", kJSON),
      Case(
          "GetGroupsId", [&](auto& e) { return fakes::Drain(c.GetGroupsId(kCtx, "", e)); }, "GET",
          "groups/"),
      // Passthrough, tunnels, enrolments, logs, management ports, LLDP.
      Case(
          "GetLogsSyslog",
          [&](auto& e) { return fakes::Drain(c.GetLogsSyslog(kCtx, {.LogLines = 100}, e)); }, "GET",
          "logs/syslog?logLines=100"),
      Case(
          "GetLogsSyslog", [&](auto& e) { return fakes::Drain(c.GetLogsSyslog(kCtx, {}, e)); },
          "GET", "logs/syslog"),
      Case(
          "GetLogsPortlogId",
          [&](auto& e) { return fakes::Drain(c.GetLogsPortlogId(kCtx, "7", {.LogLines = 0}, e)); },
          "GET", "logs/portlog/7?logLines=0"),
      Case(
          "GetManagementports",
          [&](auto& e) {
            return fakes::Drain(
                c.GetManagementports(kCtx, {.Searchparameters = "name=net 1&x"}, e));
          },
          "GET", "managementports?searchparameters=name%3Dnet+1%26x"),
      // PDUs, physical interfaces, serial ports.
      Case(
          "GetPorts",
          [&](auto& e) { return fakes::Drain(c.GetPorts(kCtx, {.Searchparameters = ""}, e)); },
          "GET", "ports?searchparameters="),
      Case(
          "DeletePortsIdSessions",
          [&](auto& e) {
            return fakes::Drain(c.DeletePortsIdSessions(kCtx, "7", {.Username = "operator"}, e));
          },
          "DELETE", "ports/7/sessions?username=operator"),
      Case(
          "GetPortsFields", [&](auto& e) { return fakes::Drain(c.GetPortsFields(kCtx, {}, e)); },
          "GET", "ports/fields", "", std::nullopt, ""),
      Case(
          "GetPortsIdSessionsPid",
          [&](auto& e) { return fakes::Drain(c.GetPortsIdSessionsPid(kCtx, "7", "a/b", e)); },
          "GET", "ports/7/sessions/a%2Fb"),
      Case(
          "GetPdusId", [&](auto& e) { return fakes::Drain(c.GetPdusId(kCtx, "", e)); }, "GET",
          "pdus/"),
      // Registration, scripts, port search, services.
      Case(
          "GetSearchPorts",
          [&](auto& e) {
            return fakes::Drain(c.GetSearchPorts(
                kCtx, {.Json = "a", .Jb64 = "b", .Searchparameters = "c", .Operator = "d"}, e));
          },
          "GET", "search/ports?jb64=b&json=a&operator=d&searchparameters=c"),
      Case(
          "GetScripts", [&](auto& e) { return fakes::Drain(c.GetScripts(kCtx, {}, e)); }, "GET",
          "scripts?execution_id="),
      Case(
          "GetServicesHttps",
          [&](auto& e) { return fakes::Drain(c.GetServicesHttps(kCtx, {.Zip = true}, e)); }, "GET",
          "services/https?zip=true"),
      Case(
          "PutServicesNtp", [&](auto& e) { return fakes::Drain(c.PutServicesNtp(kCtx, J(3), e)); },
          "PUT", "services/ntp", "3", kJSON),
      Case(
          "PostScriptsWithBody",
          [&](auto& e) {
            return fakes::Typed(
                w.PostScriptsWithBodyWithResponse(kCtx, "text/plain", Bytes("echo 1"), e));
          },
          "POST", "scripts", "echo 1", "text/plain"),
      // Syslog, sessions, routes, system settings.
      Case(
          "PutSystemCliSessionTimeout",
          [&](auto& e) { return fakes::Drain(c.PutSystemCliSessionTimeout(kCtx, J(30), e)); },
          "PUT", "system/cli_session_timeout", "30", kJSON),
      Case(
          "DeleteStaticRoutesId",
          [&](auto& e) { return fakes::Drain(c.DeleteStaticRoutesId(kCtx, "", e)); }, "DELETE",
          "static_routes/"),
      Case(
          "PostSystemFirmwareUpgradeWithBody",
          [&](auto& e) {
            return fakes::Drain(c.PostSystemFirmwareUpgradeWithBody(
                kCtx, "application/octet-stream", Bytes("img"), e));
          },
          "POST", "system/firmware_upgrade", "img", "application/octet-stream"),
      // System information, users.
      Case(
          "DeleteUsersUserIdSshAuthorizedKeysKeyId",
          [&](auto& e) {
            return fakes::Drain(c.DeleteUsersUserIdSshAuthorizedKeysKeyId(kCtx, "u 1", "k/2", e));
          },
          "DELETE", "users/u%201/ssh/authorized_keys/k%2F2"),
      Case(
          "PutSystemWebuiSessionTimeout",
          [&](auto& e) { return fakes::Drain(c.PutSystemWebuiSessionTimeout(kCtx, J(), e)); },
          "PUT", "system/webui_session_timeout", "null", kJSON),
      Case(
          "PostSystemReboot",
          [&](auto& e) { return fakes::Typed(w.PostSystemRebootWithResponse(kCtx, e)); }, "POST",
          "system/reboot"),
      Case(
          "GetUsersUserId", [&](auto& e) { return fakes::Drain(c.GetUsersUserId(kCtx, "", e)); },
          "GET", "users/"),
  };
  fakes::CheckWire(rec, cases);
}

// A doer that answers from a list and records what it was asked.
class ScriptedDoer : public httputil::Doer {
 public:
  base::Result<httputil::Response> Do(const httputil::Request& req) override {
    sent.push_back(req);
    if (fail) return base::Err(base::Error("dial failed"));
    httputil::Response r;
    r.status_code = 404;
    r.status = "404 Not Found";
    r.header.Set("Content-Type", "application/json");
    r.body = std::make_unique<base::StringReader>(R"("gone")");
    return r;
  }
  std::vector<httputil::Request> sent;
  bool fail = false;
};

TEST(VeskTest, EditorsAndTypedForms) {
  auto doer = std::make_shared<ScriptedDoer>();
  auto c = vesk::NewClient("https://n/api/v2.2", {vesk::WithDoer(doer)});
  ASSERT_TRUE(c);
  vesk::ClientWithResponses w;
  w.ClientInterface = *c;

  // An editor sees and may replace what the builder set: the caller's content type and the
  // header parameter.
  auto set = [](std::string name, std::string value) {
    return [name, value](const base::Context&, httputil::Request& r) {
      r.header.Set(name, value);
      return base::Ok();
    };
  };
  ASSERT_TRUE(w.PutPortsIdWithBodyWithResponse(kCtx, "p", "text/plain", Bytes("x"),
                                               {set("Content-Type", "a/b")}));
  EXPECT_EQ(*doer->sent.back().header.Values("Content-Type"), std::vector<std::string>{"a/b"});
  ASSERT_TRUE(c.value()->GetPortsFields(kCtx, {.Authorization = "params"},
                                        {set("Authorization", "editor")}));
  EXPECT_EQ(*doer->sent.back().header.Values("Authorization"), std::vector<std::string>{"editor"});

  // A failing editor ends the call; the editors after it do not run and nothing is sent.
  size_t before = doer->sent.size();
  bool later = false;
  auto r =
      w.GetUsersWithResponse(kCtx, {[](const base::Context&, httputil::Request&) -> base::Status {
                                      return base::Err(base::Error("no"));
                                    },
                                    [&](const base::Context&, httputil::Request&) {
                                      later = true;
                                      return base::Ok();
                                    }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no");
  EXPECT_FALSE(later);
  EXPECT_EQ(doer->sent.size(), before);

  // The typed form parses the raw form's answer; the doer's error comes back unchanged.
  auto typed = w.DeleteConnsIdWithResponse(kCtx, "c");
  ASSERT_TRUE(typed) << typed.error().Text();
  EXPECT_EQ(typed->StatusCode(), 404);
  EXPECT_EQ(typed->Status(), "404 Not Found");
  EXPECT_EQ(typed->JSON404, J("gone"));
  EXPECT_EQ(doer->sent.back().url.String(), "https://n/api/v2.2/conns/c");
  doer->fail = true;
  auto failed = w.GetConnsWithResponse(kCtx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "dial failed");

  // A record made without a response.
  vesk::GetConnsResponse empty;
  EXPECT_EQ(empty.Status(), "");
  EXPECT_EQ(empty.StatusCode(), 0);
}

// An answer body that records its closing and may fail its reads.
class Body : public base::ReadCloser {
 public:
  Body(std::string data, bool fail, std::shared_ptr<bool> closed)
      : r_(std::move(data)), fail_(fail), closed_(std::move(closed)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fail_) return base::Err(base::Error("connection reset"));
    return r_.Read(buf, n);
  }
  base::Status Close() override {
    *closed_ = true;
    return base::Ok();
  }

 private:
  base::StringReader r_;
  bool fail_;
  std::shared_ptr<bool> closed_;
};

struct Answer {
  int status;
  std::optional<std::string> content_type;  // nullopt: no "Content-Type" header
  std::string body;
  bool read_error = false;
};

// Parses the answer with the operation's parser and checks that the body was closed.
base::Result<fakes::Parsed> Parse(const fakes::AnswerCase& c, const Answer& a) {
  httputil::Response rsp;
  rsp.status_code = a.status;
  rsp.status = std::to_string(a.status) + " " + std::string(httputil::StatusText(a.status));
  if (a.content_type) rsp.header.Set("Content-Type", *a.content_type);
  auto closed = std::make_shared<bool>(false);
  rsp.body = std::make_unique<Body>(a.body, a.read_error, closed);
  auto p = c.parse(std::move(rsp));
  EXPECT_TRUE(*closed) << c.op << " " << a.status;
  return p;
}

const std::map<std::string, fakes::AnswerCase>& Cases() {
  static const auto* cases = [] {
    auto* m = new std::map<std::string, fakes::AnswerCase>();
    for (auto& c : vesk_test::AnswerCases()) m->emplace(c.op, std::move(c));
    return m;
  }();
  return *cases;
}

TEST(VeskAnswers, EveryOperationAgainstTheMatrix) {
  ASSERT_EQ(Cases().size(), 164u);
  const std::string object = R"({"k":[1,"v"]})";
  for (const auto& [op, c] : Cases()) {
    SCOPED_TRACE(op);
    std::set<int> listed;
    for (const auto& [code, kind] : c.answers) {
      SCOPED_TRACE(code);
      listed.insert(code);
      bool is_object = kind == restclient::AnswerKind::kObject;
      // Decoded: an object, null, and an array where any value is taken.
      for (const char* ctype : {"application/json", "application/problem+json; charset=utf-8"}) {
        auto p = Parse(c, {code, ctype, object});
        ASSERT_TRUE(p) << p.error().Text();
        EXPECT_EQ(p->fields, (std::map<int, J>{{code, J::parse(object)}}));
        EXPECT_EQ(p->body, object);
        EXPECT_TRUE(p->has_response);
        EXPECT_EQ(p->status_code, code);
        EXPECT_EQ(p->status, std::to_string(code) + " " + std::string(httputil::StatusText(code)));
      }
      auto null = Parse(c, {code, "application/json", " null "});
      ASSERT_TRUE(null);
      EXPECT_EQ(null->fields, (std::map<int, J>{{code, J()}}));
      auto array = Parse(c, {code, "application/json", "[1,2]"});
      EXPECT_EQ(bool(array), !is_object);
      if (array) {
        EXPECT_EQ(array->fields, (std::map<int, J>{{code, J::array({1, 2})}}));
      }
      // Not a JSON answer: kept in Body alone.
      for (std::optional<std::string> ctype :
           {std::optional<std::string>("text/plain"),
            std::optional<std::string>("Application/JSON"), std::optional<std::string>()}) {
        auto p = Parse(c, {code, ctype, "{not json"});
        ASSERT_TRUE(p) << p.error().Text();
        EXPECT_TRUE(p->fields.empty());
        EXPECT_EQ(p->body, "{not json");
      }
      // Not valid JSON, empty, or more than one value: a decode error.
      for (const char* bad : {"{not json", "", "{} {}"}) {
        EXPECT_FALSE(Parse(c, {code, "application/json", bad})) << bad;
      }
    }
    // Codes the operation does not list are never decoded.
    for (int code : {200, 201, 204, 303, 400, 401, 403, 404, 418, 500, 503}) {
      if (listed.count(code)) continue;
      auto p = Parse(c, {code, "application/json", "{not json"});
      ASSERT_TRUE(p) << code << ": " << p.error().Text();
      EXPECT_TRUE(p->fields.empty()) << code;
      EXPECT_EQ(p->status_code, code);
    }
    // A body that cannot be read.
    auto failed = Parse(c, {200, "application/json", "{}", true});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "connection reset");
  }
}

TEST(VeskAnswers, HandWrittenAnswers) {
  // What each operation's typed form makes of one answer: the decoded fields, or a decode error.
  struct Row {
    std::string op;
    Answer answer;
    std::optional<std::map<int, J>> fields;  // nullopt: a decode error
  };
  const std::string obj = R"({"a":1})";
  const J o = J::parse(obj);
  const char* js = "application/json";
  std::vector<Row> rows = {
      {"GetFirewallZones", {400, js, obj}, std::map<int, J>{{400, o}}},
      {"GetConns", {200, "text/plain", obj}, std::map<int, J>{}},
      {"GetConns", {500, js, obj}, std::map<int, J>{}},
      {"GetConns", {200, "application/json; charset=utf-8", obj}, std::map<int, J>{{200, o}}},
      {"GetConns", {200, "APPLICATION/JSON", obj}, std::map<int, J>{}},
      {"GetConns", {200, js, ""}, std::nullopt},
      {"GetConns", {200, js, "[1]"}, std::nullopt},
      {"GetConns", {200, js, "null"}, std::map<int, J>{{200, J()}}},
      // Alerts, authentication settings, beacons.
      {"GetAuth", {200, js, "[1]"}, std::map<int, J>{{200, J::array({1})}}},
      {"GetAlertsAuthentication", {200, js, "[1]"}, std::nullopt},
      {"DeleteAutoResponseBeacons", {404, js, R"("t")"}, std::map<int, J>{{404, J("t")}}},
      {"DeleteAutoResponseBeacons", {400, js, R"("t")"}, std::nullopt},
      {"DeleteAutoResponseBeacons", {200, js, obj}, std::map<int, J>{}},
      {"GetAutoResponseBeacons", {400, js, obj}, std::map<int, J>{{400, o}}},
      {"GetAutoResponseBeaconsId", {400, js, obj}, std::map<int, J>{}},
      // Reactions, cellular, connections.
      {"DeleteAutoResponseReactions", {200, js, obj}, std::map<int, J>{}},
      {"DeleteAutoResponseReactions", {400, js, obj}, std::map<int, J>{{400, o}}},
      {"DeleteConnsId", {404, js, R"("x")"}, std::map<int, J>{{404, J("x")}}},
      {"GetCellmodem", {404, js, R"("x")"}, std::nullopt},
      {"GetAutoResponseReactions", {400, js, obj}, std::map<int, J>{{400, o}}},
      {"GetAutoResponseReactionsId", {400, js, obj}, std::map<int, J>{}},
      // Firewall, groups.
      {"PostGroups", {200, js, obj}, std::map<int, J>{}},
      {"PostGroups", {201, js, obj}, std::map<int, J>{{201, o}}},
      {"PostFirewallRules", {201, js, obj}, std::map<int, J>{}},
      {"GetGroups", {400, js, obj}, std::map<int, J>{}},
      {"GetFirewallServices", {400, js, "[]"}, std::nullopt},
      {"PutGroups", {400, js, "[]"}, std::nullopt},
      {"DeleteFirewallRules", {400, js, "[]"}, std::nullopt},
      {"PutFirewallRulesId", {400, js, "[]"}, std::map<int, J>{{400, J::array()}}},
      {"PutGroupsId", {400, js, "[]"}, std::map<int, J>{{400, J::array()}}},
      {"DeleteGroupsId", {401, js, obj}, std::map<int, J>{}},
      {"PutGroupsId", {401, js, obj}, std::map<int, J>{}},
      {"DeleteFirewallRulesId", {401, js, obj}, std::map<int, J>{{401, o}}},
      {"PutFirewallZonesId", {401, js, obj}, std::map<int, J>{{401, o}}},
      {"DeleteGroupsId", {404, js, "{"}, std::nullopt},
      {"DeleteGroupsId", {200, js, "{"}, std::map<int, J>{}},
      // Enrolments, tunnels, management ports, LLDP.
      {"PostCorvathEnrollments", {200, js, obj}, std::map<int, J>{}},
      {"PostCorvathEnrollments", {201, js, obj}, std::map<int, J>{{201, o}}},
      {"DeleteIpsecTunnelsId", {200, js, obj}, std::map<int, J>{}},
      {"DeleteIpsecTunnelsId", {404, js, R"("t")"}, std::map<int, J>{{404, J("t")}}},
      {"DeleteCorvathEnrollmentsId", {404, js, R"("t")"}, std::nullopt},
      {"GetMonitorLldpNeighbor", {200, js, "[1]"}, std::map<int, J>{{200, J::array({1})}}},
      {"GetManagementportsId", {200, js, "[1]"}, std::nullopt},
      {"GetManagementports", {500, js, obj}, std::map<int, J>{{500, o}}},
      {"GetManagementportsId", {500, js, obj}, std::map<int, J>{}},
      // PDUs, interfaces, ports.
      {"DeletePdusId", {200, js, obj}, std::map<int, J>{}},
      {"DeletePdusId", {404, js, R"("t")"}, std::map<int, J>{{404, J("t")}}},
      {"DeletePhysifsId", {200, js, "no json"}, std::map<int, J>{}},
      {"DeletePortsIdSessionsPid", {200, js, "no json"}, std::map<int, J>{}},
      {"PutPortsIdPower", {200, js, "[1]"}, std::map<int, J>{{200, J::array({1})}}},
      {"PutPortsId", {200, js, "[1]"}, std::nullopt},
      {"GetPorts", {500, js, obj}, std::map<int, J>{{500, o}}},
      {"GetPortsId", {500, js, obj}, std::map<int, J>{}},
      {"GetPorts", {400, "text/html", obj}, std::map<int, J>{}},
      // Registration, services.
      {"PostRegistration", {200, js, obj}, std::map<int, J>{}},
      {"PostRegistration", {201, js, obj}, std::map<int, J>{{201, o}}},
      {"DeleteRegistrationId", {200, js, R"("t")"}, std::map<int, J>{{200, J("t")}}},
      {"DeleteRegistrationId", {400, js, R"("t")"}, std::nullopt},
      {"PutServicesRouting", {400, js, "[1]"}, std::map<int, J>{{400, J::array({1})}}},
      {"PutServicesRouting", {500, js, "[1]"}, std::nullopt},
      {"GetServicesNtp", {200, js, "[1]"}, std::map<int, J>{{200, J::array({1})}}},
      {"GetServicesSsh", {200, js, "[1]"}, std::nullopt},
      {"GetScripts", {500, js, "[1]"}, std::map<int, J>{{500, J::array({1})}}},
      // Syslog, sessions, routes, system.
      {"DeleteServicesSyslogSyslogServerId", {200, js, obj}, std::map<int, J>{}},
      {"GetSessionsSessionUid", {400, js, "[1]"}, std::nullopt},
      {"GetSessionsSessionUid", {404, js, R"("t")"}, std::map<int, J>{{404, J("t")}}},
      {"PostSessions", {303, js, R"("/x")"}, std::map<int, J>{{303, J("/x")}}},
      {"PostSessions", {303, "text/html", R"("/x")"}, std::map<int, J>{}},
      {"PostSessions", {303, js, "{"}, std::nullopt},
      {"DeleteSystemConfig", {500, js, obj}, std::map<int, J>{}},
      {"DeleteStaticRoutes", {200, js, "{"}, std::map<int, J>{}},
      {"GetSystemCliSessionTimeout", {200, js, "30"}, std::map<int, J>{{200, J(30)}}},
      // System information, users.
      {"GetSystemWebuiSessionTimeout", {200, js, "30"}, std::map<int, J>{{200, J(30)}}},
      {"GetSystemHostname", {200, js, "30"}, std::nullopt},
      {"PostSystemReboot", {200, js, "no json"}, std::map<int, J>{}},
      {"PutUsers", {400, js, "[1]"}, std::nullopt},
      {"PostUsers", {400, js, "[1]"}, std::map<int, J>{{400, J::array({1})}}},
      {"PutUsersUserId", {400, js, "[1]"}, std::map<int, J>{{400, J::array({1})}}},
      {"DeleteUsersUserId", {200, js, obj}, std::map<int, J>{}},
      {"DeleteUsersUserId", {404, js, "{"}, std::nullopt},
      {"DeleteUsersUserIdSshAuthorizedKeysKeyId",
       {403, js, R"("t")"},
       std::map<int, J>{{403, J("t")}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.op + " " + std::to_string(row.answer.status) + " " + row.answer.body);
    auto it = Cases().find(row.op);
    ASSERT_NE(it, Cases().end());
    auto p = Parse(it->second, row.answer);
    ASSERT_EQ(bool(p), bool(row.fields)) << (p ? "decoded" : p.error().Text());
    if (p) {
      EXPECT_EQ(p->fields, *row.fields);
      EXPECT_EQ(p->body, row.answer.body);
    }
  }
}

}  // namespace
