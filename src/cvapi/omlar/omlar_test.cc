// Requests of the main-API client as the appliance receives them, written out by hand for
// representative operations of every group (the generated wire tests cover every form of every
// operation), and the points where a call departs from the common pattern.
#include <gtest/gtest.h>

#include <cmath>

#include "cvapi/omlar/omlar.gen.h"
#include "fakes/rest_wire.h"

namespace {

const base::Context kCtx = base::Background();
constexpr char kJSON[] = "application/json";

const fakes::HandCases Case{"/api/v3.7/"};
using fakes::Bytes;

class OmlarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rec = fakes::RestRecorder::Start();
    ASSERT_TRUE(rec) << rec.error().Text();
    rec_ = std::move(*rec);
    auto c = omlar::NewClient(rec_->URL() + "/api/v3.7/", {omlar::WithDoer(rec_->Doer())});
    ASSERT_TRUE(c) << c.error().Text();
    c_ = *c;
  }

  std::unique_ptr<fakes::RestRecorder> rec_;
  std::shared_ptr<omlar::Client> c_;
};

TEST_F(OmlarTest, RepresentativeOperations) {
  auto& c = *c_;
  using J = nlohmann::json;
  omlar::PutTemplatePushIdStageJSONRequestBody stage;
  stage.TemplatePush.NodeIds = std::vector<std::string>{};
  stage.TemplatePush.Stage = "go";
  std::vector<fakes::WireCase> cases = {
      // Actions, auth, bundles, entities, groups.
      Case(
          "PutActionsConfigurations",
          [&](auto& e) { return fakes::Drain(c.PutActionsConfigurations(kCtx, e)); }, "PUT",
          "actions/configurations"),
      Case(
          "PostActionsSubscriptions",
          [&](auto& e) { return fakes::Drain(c.PostActionsSubscriptions(kCtx, e)); }, "POST",
          "actions/subscriptions"),
      Case(
          "GetBundles", [&](auto& e) { return fakes::Drain(c.GetBundles(kCtx, {}, e)); }, "GET",
          "bundles"),
      Case(
          "GetBundles",
          [&](auto& e) { return fakes::Drain(c.GetBundles(kCtx, {.PerPage = 50, .Page = 2}, e)); },
          "GET", "bundles?page=2&per_page=50"),
      Case(
          "GetBundlesId", [&](auto& e) { return fakes::Drain(c.GetBundlesId(kCtx, "b1", {}, e)); },
          "GET", "bundles/b1", "", std::nullopt, ""),
      Case(
          "DeleteBundlesIdAutomaticTagsTagValueId",
          [&](auto& e) {
            return fakes::Drain(c.DeleteBundlesIdAutomaticTagsTagValueId(kCtx, "a b", "c/d", e));
          },
          "DELETE", "bundles/a%20b/automatic_tags/c%2Fd"),
      Case(
          "PutAuth", [&](auto& e) { return fakes::Drain(c.PutAuth(kCtx, J(), e)); }, "PUT", "auth",
          "null", kJSON),
      Case(
          "PostGroups", [&](auto& e) { return fakes::Drain(c.PostGroups(kCtx, J(), e)); }, "POST",
          "groups", "null", kJSON),
      Case(
          "PutGroupsId",
          [&](auto& e) { return fakes::Drain(c.PutGroupsId(kCtx, "", J::object(), e)); }, "PUT",
          "groups/", "{}", kJSON),
      Case(
          "GetGroupsId", [&](auto& e) { return fakes::Drain(c.GetGroupsId(kCtx, "..", e)); }, "GET",
          "groups/%2E%2E"),
      // Interfaces, jobs, managed devices, multiple instance, modules, permissions.
      Case(
          "GetJobsId", [&](auto& e) { return fakes::Drain(c.GetJobsId(kCtx, "42", {.Id = 7}, e)); },
          "GET", "jobs/42?id=7"),
      Case(
          "GetJobsId", [&](auto& e) { return fakes::Drain(c.GetJobsId(kCtx, "42", {.Id = 0}, e)); },
          "GET", "jobs/42?id=0"),
      Case(
          "GetJobs", [&](auto& e) { return fakes::Drain(c.GetJobs(kCtx, {}, e)); }, "GET",
          "jobs?duration_operator=&job_state="),
      Case(
          "GetJobs",
          [&](auto& e) {
            return fakes::Drain(
                c.GetJobs(kCtx, {.Duration = 0, .DurationOperator = "gt", .JobState = "a b"}, e));
          },
          "GET", "jobs?duration=0&duration_operator=gt&job_state=a+b"),
      Case(
          "GetManagedDevices",
          [&](auto& e) {
            return fakes::Drain(c.GetManagedDevices(kCtx, {.PerPage = 50, .Desc = "true"}, e));
          },
          "GET", "managed_devices?desc=true&per_page=50"),
      Case(
          "DeletePellixModulesIdNodesNodeId",
          [&](auto& e) {
            return fakes::Drain(c.DeletePellixModulesIdNodesNodeId(kCtx, "b", "a", e));
          },
          "DELETE", "pellix/modules/b/nodes/a"),
      Case(
          "PutPellixModulesId",
          [&](auto& e) { return fakes::Drain(c.PutPellixModulesId(kCtx, "m", J(), e)); }, "PUT",
          "pellix/modules/m", "null", kJSON),
      // Nodes.
      Case(
          "GetNodesIds", [&](auto& e) { return fakes::Drain(c.GetNodesIds(kCtx, {}, e)); }, "GET",
          "nodes/ids", "", std::nullopt, ""),
      Case(
          "GetNodesIds",
          [&](auto& e) {
            return fakes::Drain(c.GetNodesIds(
                kCtx, {.PerPage = 50, .Page = 2, .Desc = "true", .Authorization = "t"}, e));
          },
          "GET", "nodes/ids?desc=true&page=2&per_page=50", "", std::nullopt, "t"),
      Case(
          "GetNodesIdPortLogs",
          [&](auto& e) {
            return fakes::Drain(
                c.GetNodesIdPortLogs(kCtx, "7", {.PortId = 0, .Contains = "a b:c"}, e));
          },
          "GET", "nodes/7/port_logs?contains=a+b%3Ac&port_id=0"),
      Case(
          "GetNodesIdTagsTagValueId",
          [&](auto& e) { return fakes::Drain(c.GetNodesIdTagsTagValueId(kCtx, "7", "a/b", e)); },
          "GET", "nodes/7/tags/a%2Fb"),
      Case(
          "PostNodes", [&](auto& e) { return fakes::Drain(c.PostNodes(kCtx, J::object(), e)); },
          "POST", "nodes", "{}", kJSON),
      Case(
          "PostNodesSmartgroups",
          [&](auto& e) { return fakes::Drain(c.PostNodesSmartgroups(kCtx, J(), e)); }, "POST",
          "nodes/smartgroups", "null", kJSON),
      Case(
          "PutNodesIdWithBody",
          [&](auto& e) {
            return fakes::Drain(c.PutNodesIdWithBody(kCtx, "n", "text/csv", Bytes("a,b\n"), e));
          },
          "PUT", "nodes/n", "a,b\n", "text/csv"),
      // Permissions, port logs, ports, roles, search, services.
      Case(
          "GetSearchNodes",
          [&](auto& e) {
            return fakes::Drain(c.GetSearchNodes(kCtx,
                                                 {.Json = "a",
                                                  .Jb64 = "b",
                                                  .Searchparameters = "s",
                                                  .Operator = "o",
                                                  .OrderBy = "ob",
                                                  .Desc = "d"},
                                                 e));
          },
          "GET", "search/nodes?desc=d&jb64=b&json=a&operator=o&order_by=ob&searchparameters=s"),
      Case(
          "GetSearchManaged",
          [&](auto& e) { return fakes::Drain(c.GetSearchManaged(kCtx, {.Json = ""}, e)); }, "GET",
          "search/managed?json="),
      Case(
          "GetSearchPorts",
          [&](auto& e) {
            return fakes::Drain(c.GetSearchPorts(kCtx, {.Searchparameters = "a b&c=d"}, e));
          },
          "GET", "search/ports?searchparameters=a+b%26c%3Dd"),
      Case(
          "DeletePortLogs",
          [&](auto& e) {
            return fakes::Drain(c.DeletePortLogs(kCtx, J{{"b", 1}, {"a", "<x>"}}, e));
          },
          "DELETE", "port_logs", R"({"a":"\u003cx\u003e","b":1})", kJSON),
      Case(
          "PostRoles", [&](auto& e) { return fakes::Drain(c.PostRoles(kCtx, {}, e)); }, "POST",
          "roles", R"({"role":null})", kJSON),
      Case(
          "PutRolesId",
          [&](auto& e) {
            return fakes::Drain(c.PutRolesId(kCtx, "a/b", {.Role = J::object()}, e));
          },
          "PUT", "roles/a%2Fb", R"({"role":{}})", kJSON),
      Case(
          "PutServicesCellhealth",
          [&](auto& e) { return fakes::Drain(c.PutServicesCellhealth(kCtx, J("on"), e)); }, "PUT",
          "services/cellhealth", R"("on")", kJSON),
      Case(
          "PutServicesConsoleGateway",
          [&](auto& e) {
            return fakes::Drain(c.PutServicesConsoleGateway(kCtx, J::array({1, "x"}), e));
          },
          "PUT", "services/console_gateway", R"([1,"x"])", kJSON),
      // Network services, sessions, statistics, system settings.
      Case(
          "GetServicesHttps",
          [&](auto& e) { return fakes::Drain(c.GetServicesHttps(kCtx, {}, e)); }, "GET",
          "services/https"),
      Case(
          "GetServicesHttps",
          [&](auto& e) { return fakes::Drain(c.GetServicesHttps(kCtx, {.Zip = false}, e)); }, "GET",
          "services/https?zip=false"),
      Case(
          "PutServicesCvvpn",
          [&](auto& e) { return fakes::Drain(c.PutServicesCvvpn(kCtx, {}, e)); }, "PUT",
          "services/cvvpn", R"({"cvvpn":null})", kJSON),
      Case(
          "PutServicesSnmpManager",
          [&](auto& e) {
            return fakes::Drain(c.PutServicesSnmpManager(kCtx, {.SnmpManager = J::object()}, e));
          },
          "PUT", "services/snmp_manager", R"({"snmp_manager":{}})", kJSON),
      Case(
          "DeleteServicesSyslogSyslogServerId",
          [&](auto& e) { return fakes::Drain(c.DeleteServicesSyslogSyslogServerId(kCtx, "", e)); },
          "DELETE", "services/syslog/"),
      Case(
          "PutSessionsSessionUid",
          [&](auto& e) { return fakes::Drain(c.PutSessionsSessionUid(kCtx, "u/1", J(), e)); },
          "PUT", "sessions/u%2F1", "null", kJSON),
      // System configuration and settings.
      Case(
          "GetSystemConfigBackupWithBody",
          [&](auto& e) {
            return fakes::Drain(c.GetSystemConfigBackupWithBody(kCtx, {.Id = "a b&c="},
                                                                "text/plain", Bytes("x"), e));
          },
          "GET", "system/config_backup?id=a+b%26c%3D", "x", "text/plain"),
      Case(
          "GetSystemConfigBackupWithBody",
          [&](auto& e) {
            return fakes::Drain(
                c.GetSystemConfigBackupWithBody(kCtx, {}, "application/octet-stream", nullptr, e));
          },
          "GET", "system/config_backup?id=", "", "application/octet-stream"),
      Case(
          "PutSystemLogging", [&](auto& e) { return fakes::Drain(c.PutSystemLogging(kCtx, e)); },
          "PUT", "system/logging"),
      Case(
          "PostSystemConfigBackup",
          [&](auto& e) { return fakes::Drain(c.PostSystemConfigBackup(kCtx, {}, e)); }, "POST",
          "system/config_backup", "{}", kJSON),
      Case(
          "PostSystemConfigBackup",
          [&](auto& e) {
            return fakes::Drain(
                c.PostSystemConfigBackup(kCtx, {.UserFiles = std::vector<std::string>{}}, e));
          },
          "POST", "system/config_backup", R"({"user_files":[]})", kJSON),
      Case(
          "PostSystemConfigBackup",
          [&](auto& e) {
            return fakes::Drain(c.PostSystemConfigBackup(kCtx, {.Password = ""}, e));
          },
          "POST", "system/config_backup", R"({"password":""})", kJSON),
      Case(
          "PostSystemConfigRestore",
          [&](auto& e) { return fakes::Drain(c.PostSystemConfigRestore(kCtx, {}, e)); }, "POST",
          "system/config_restore", R"({"id":""})", kJSON),
      Case(
          "PostSystemFirmwareUpgradeWithBody",
          [&](auto& e) {
            return fakes::Drain(
                c.PostSystemFirmwareUpgradeWithBody(kCtx, "", Bytes(std::string("\0\1", 2)), e));
          },
          "POST", "system/firmware_upgrade", std::string("\0\1", 2), ""),
      Case(
          "PutSystemWebuiSessionTimeout",
          [&](auto& e) {
            return fakes::Drain(c.PutSystemWebuiSessionTimeout(kCtx, J{{"timeout", 30}}, e));
          },
          "PUT", "system/webui_session_timeout", R"({"timeout":30})", kJSON),
      // Node tags, template pushes, templates, users.
      Case(
          "GetTagsNodeTags",
          [&](auto& e) {
            return fakes::Drain(c.GetTagsNodeTags(kCtx, {.PerPage = 50, .Page = 2}, e));
          },
          "GET", "tags/node_tags?page=2&per_page=50"),
      Case(
          "GetTagsNodeTags",
          [&](auto& e) { return fakes::Drain(c.GetTagsNodeTags(kCtx, {.PerPage = -1}, e)); }, "GET",
          "tags/node_tags?per_page=-1"),
      Case(
          "DeleteTagsNodeTagsTagValueId",
          [&](auto& e) { return fakes::Drain(c.DeleteTagsNodeTagsTagValueId(kCtx, "a/b?%", e)); },
          "DELETE", "tags/node_tags/a%2Fb%3F%25"),
      Case(
          "PutTemplatePushIdStage",
          [&](auto& e) { return fakes::Drain(c.PutTemplatePushIdStage(kCtx, "p", {}, e)); }, "PUT",
          "template_push/p/stage", R"({"template_push":{"node_ids":null,"stage":""}})", kJSON),
      Case(
          "PutTemplatePushIdStage",
          [&](auto& e) { return fakes::Drain(c.PutTemplatePushIdStage(kCtx, "p", stage, e)); },
          "PUT", "template_push/p/stage", R"({"template_push":{"node_ids":[],"stage":"go"}})",
          kJSON),
      Case(
          "PutUsersPasswordReset",
          [&](auto& e) { return fakes::Drain(c.PutUsersPasswordReset(kCtx, {}, e)); }, "PUT",
          "users/password_reset", R"({"current_password":"","new_password":""})", kJSON),
      Case(
          "PostUsers", [&](auto& e) { return fakes::Drain(c.PostUsers(kCtx, {}, e)); }, "POST",
          "users", R"({"user":null})", kJSON),
      Case(
          "PostTagsNodeTags",
          [&](auto& e) { return fakes::Drain(c.PostTagsNodeTags(kCtx, J(), e)); }, "POST",
          "tags/node_tags", "null", kJSON),
      Case(
          "PutUsersIdWithBody",
          [&](auto& e) {
            return fakes::Drain(c.PutUsersIdWithBody(kCtx, "u", "text/x", Bytes("not json"), e));
          },
          "PUT", "users/u", "not json", "text/x"),
  };
  fakes::CheckWire(*rec_, cases);
}

TEST_F(OmlarTest, EditorsRunAfterTheHeaderParameter) {
  auto set = [](std::string v) {
    return [v](const base::Context&, httputil::Request& r) {
      r.header.Set("Authorization", v);
      return base::Ok();
    };
  };
  auto c = omlar::NewClient(rec_->URL() + "/api/v3.7/", {omlar::WithDoer(rec_->Doer()),
                                                         omlar::WithEditor(set("Token client"))});
  ASSERT_TRUE(c);
  auto& cl = **c;
  std::vector<fakes::WireCase> cases = {
      Case(
          "GetNodesFields",
          [&](auto& e) { return fakes::Drain(cl.GetNodesFields(kCtx, {.Authorization = "x"}, e)); },
          "GET", "nodes/fields", "", std::nullopt, "Token client"),
      Case(
          "GetBundlesId",
          [&](auto& e) {
            restclient::Editors all = e;
            all.push_back(set("Token call"));
            return fakes::Drain(cl.GetBundlesId(kCtx, "b", {.Authorization = "x"}, all));
          },
          "GET", "bundles/b", "", std::nullopt, "Token call"),
  };
  fakes::CheckWire(*rec_, cases);
}

TEST_F(OmlarTest, FailedBuildsAndEditorsSendNothing) {
  // A body that JSON cannot express, a server that is no URL, an editor that refuses.
  EXPECT_FALSE(c_->PutAuth(kCtx, nlohmann::json(std::nan(""))));
  EXPECT_FALSE(omlar::NewPostBundlesRequest("http://a b/", nlohmann::json()));
  bool later = false;
  auto r = c_->GetEntities(kCtx, {[](const base::Context&, httputil::Request&) -> base::Status {
                                    return base::Err(base::Error("refused"));
                                  },
                                  [&](const base::Context&, httputil::Request&) {
                                    later = true;
                                    return base::Ok();
                                  }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refused");
  EXPECT_FALSE(later);
  auto received = rec_->Requests();
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->empty());

  // Any status is an answer, not an error.
  auto rsp = c_->GetEntities(kCtx);
  ASSERT_TRUE(rsp) << rsp.error().Text();
  EXPECT_EQ(rsp->status_code, 404);
  httputil::DrainAndClose(*rsp);
}

}  // namespace
