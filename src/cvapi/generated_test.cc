// Request building of the generated clients: what reaches the doer for each client's edge
// cases (escaping, empty parameters, trailing slashes, query order, headers, bodies).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cvapi/omlar/omlar.gen.h"
#include "cvapi/vesk/vesk.gen.h"
#include "cvapi/zem/zem.gen.h"
#include "cvapi/zemkal/zemkal.gen.h"
#include "cvapi/zemmirn/zemmirn.gen.h"
#include "cvapi/zemtsy/zemtsy.gen.h"

namespace {

// Records what it is asked to send and answers with a fixed status.
class RecordingDoer : public httputil::Doer {
 public:
  base::Result<httputil::Response> Do(const httputil::Request& req) override {
    Sent s;
    s.method = req.method;
    s.url = req.url.String();
    s.header = req.header;
    s.has_body = req.body != nullptr;
    s.content_length = req.content_length;
    if (req.body) {
      auto all = base::ReadAll(*req.body);
      s.body = all ? *all : "<read error>";
    }
    sent.push_back(std::move(s));
    httputil::Response r;
    r.status_code = status;
    r.status = std::to_string(status);
    r.body = httputil::NoBody();
    return r;
  }
  struct Sent {
    std::string method, url, body;
    httputil::Header header;
    bool has_body = false;
    int64_t content_length = 0;
  };
  std::vector<Sent> sent;
  int status = 200;
};

const base::Context kCtx = base::Background();

template <typename C>
std::shared_ptr<C> Make(base::Result<std::shared_ptr<C>> r) {
  EXPECT_TRUE(r) << r.error().Text();
  return *r;
}

class GeneratedTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingDoer> doer_ = std::make_shared<RecordingDoer>();
  const RecordingDoer::Sent& Last() { return doer_->sent.back(); }
};

TEST_F(GeneratedTest, ZemServerAndPaths) {
  // A server without the final "/" gets one; the empty server becomes "/".
  auto c = Make(zem::NewClient("https://h/api/v3/zem/modules", {zem::WithDoer(doer_)}));
  EXPECT_EQ(c->Server(), "https://h/api/v3/zem/modules/");
  ASSERT_TRUE(c->GetState(kCtx));
  EXPECT_EQ(Last().url, "https://h/api/v3/zem/modules/state");
  ASSERT_TRUE(c->Get(kCtx));
  EXPECT_EQ(Last().url, "https://h/api/v3/zem/modules/");
  EXPECT_EQ(Make(zem::NewClient("", {zem::WithDoer(doer_)}))->Server(), "/");

  // A bad base URL fails construction and later options are not applied.
  bool later = false;
  auto bad = zem::NewClient("", {zem::WithBaseURL("http://a b/"), [&](zem::Client&) {
                                   later = true;
                                   return base::Ok();
                                 }});
  EXPECT_FALSE(bad);
  EXPECT_FALSE(later);

  // Without a doer the client makes a platform client of its own.
  EXPECT_NE(Make(zem::NewClient("https://h/"))->Doer(), nullptr);
}

TEST_F(GeneratedTest, ZemBodies) {
  auto c = Make(zem::NewClient("https://h/b/", {zem::WithDoer(doer_)}));
  ASSERT_TRUE(c->PostDeploy(kCtx, zem::PostDeployJSONRequestBody{.Module = "tsy"}));
  EXPECT_EQ(Last().body, R"({"module":"tsy","nodes":null})");
  EXPECT_EQ(Last().header.Get("Content-Type"), "application/json");
  EXPECT_EQ(Last().content_length, static_cast<int64_t>(Last().body.size()));
  zem::PostDeployJSONRequestBody full{
      .DeployCentral = false, .Module = "<a&b>", .Nodes = std::vector<std::string>{}};
  ASSERT_TRUE(c->PostDeploy(kCtx, full));
  EXPECT_EQ(Last().body, R"({"deploy_central":false,"module":"\u003ca\u0026b\u003e","nodes":[]})");

  ASSERT_TRUE(
      c->PostDeployWithBody(kCtx, "text/x-raw", std::make_shared<base::StringReader>("raw bytes")));
  EXPECT_EQ(Last().body, "raw bytes");
  EXPECT_EQ(Last().header.Get("Content-Type"), "text/x-raw");

  ASSERT_TRUE(c->PostCleanup(kCtx));
  EXPECT_EQ(Last().method, "POST");
  EXPECT_FALSE(Last().has_body);
  EXPECT_FALSE(Last().header.Has("Content-Type"));
}

TEST_F(GeneratedTest, ZemtsyPathAndQuery) {
  auto c = Make(zemtsy::NewClient("https://h/api/v3/zem/tsy/", {zemtsy::WithDoer(doer_)}));
  struct Case {
    std::string id, url;
  } cases[] = {
      {"a/b", "https://h/api/v3/zem/tsy/devices/a%2Fb"},
      {"a b", "https://h/api/v3/zem/tsy/devices/a%20b"},
      {"x;y,z?", "https://h/api/v3/zem/tsy/devices/x%3By%2Cz%3F"},
      {"$&+:=@-._~", "https://h/api/v3/zem/tsy/devices/$&+:=@-._~"},
      {"", "https://h/api/v3/zem/tsy/devices/"},
      {".", "https://h/api/v3/zem/tsy/devices/%2E"},
      {"..", "https://h/api/v3/zem/tsy/devices/%2E%2E"},
      {"...", "https://h/api/v3/zem/tsy/devices/..."},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(c->GetDevicesDeviceId(kCtx, tc.id));
    EXPECT_EQ(Last().url, tc.url) << tc.id;
  }
  ASSERT_TRUE(c->HeadDevicesDeviceId(kCtx, "d"));
  EXPECT_EQ(Last().method, "HEAD");

  ASSERT_TRUE(c->GetDevices(kCtx, {}));
  EXPECT_EQ(Last().url, "https://h/api/v3/zem/tsy/devices");
  zemtsy::GetDevicesParams p;
  p.Mac = "aa:bb";
  p.Limit = 10;
  ASSERT_TRUE(c->GetDevices(kCtx, p));
  EXPECT_EQ(Last().url, "https://h/api/v3/zem/tsy/devices?limit=10&mac=aa%3Abb");
  p = {};
  p.Device = "x y&z";
  p.Offset = "";
  ASSERT_TRUE(c->GetDevices(kCtx, p));
  EXPECT_EQ(Last().url, "https://h/api/v3/zem/tsy/devices?device=x+y%26z&offset=");

  ASSERT_TRUE(c->PutManualNmapScan(kCtx));
  EXPECT_FALSE(Last().has_body);
  EXPECT_FALSE(Last().header.Has("Content-Type"));

  zemtsy::PutDevicesNamesJSONRequestBody names;
  names.DevicesNames = std::vector<zemtsy::DeviceName>{{.Mac = "m", .Name = ""}};
  ASSERT_TRUE(c->PutDevicesNames(kCtx, names));
  EXPECT_EQ(Last().body, R"({"devices_names":[{"mac":"m","name":""}]})");
  ASSERT_TRUE(c->PostAuthTokens(kCtx, {.RequestType = "proxy", .Url = "http://x/?a=1&b=2"}));
  EXPECT_EQ(Last().body, R"({"request_type":"proxy","url":"http://x/?a=1\u0026b=2"})");
}

TEST_F(GeneratedTest, EditorsRunInOrderAndStopTheCall) {
  std::vector<std::string> order;
  auto editor = [&](std::string name, bool fail) {
    return [&order, name, fail](const base::Context&, httputil::Request& r) -> base::Status {
      order.push_back(name);
      r.header.Set("X-Editor", name);
      if (fail) return base::Err(base::Error("editor " + name + " refused"));
      return base::Ok();
    };
  };
  auto ok = Make(zemtsy::NewClient(
      "https://h/", {zemtsy::WithDoer(doer_), zemtsy::WithEditor(editor("client", false))}));
  ASSERT_TRUE(ok->GetRoutes(kCtx, {editor("call", false)}));
  EXPECT_EQ(order, (std::vector<std::string>{"client", "call"}));
  EXPECT_EQ(Last().header.Get("X-Editor"), "call");

  order.clear();
  doer_->sent.clear();
  auto failing = Make(zemtsy::NewClient(
      "https://h/", {zemtsy::WithDoer(doer_), zemtsy::WithEditor(editor("client", true))}));
  auto r = failing->GetRoutes(kCtx, {editor("call", false)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "editor client refused");
  EXPECT_EQ(order, (std::vector<std::string>{"client"}));
  EXPECT_TRUE(doer_->sent.empty());

  // Any status comes back as a response.
  doer_->status = 500;
  auto resp = ok->GetRoutes(kCtx);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 500);
}

TEST_F(GeneratedTest, ZemkalSendsNoBodies) {
  auto c = Make(zemkal::NewClient("https://h/api/v3/zem/kal/", {zemkal::WithDoer(doer_)}));
  ASSERT_TRUE(c->PutConfig(kCtx));
  ASSERT_TRUE(c->PostPush(kCtx));
  ASSERT_TRUE(c->PutKeysKey(kCtx, "k/1"));
  for (const auto& s : doer_->sent) {
    EXPECT_FALSE(s.has_body) << s.url;
    EXPECT_FALSE(s.header.Has("Content-Type")) << s.url;
  }
  EXPECT_EQ(doer_->sent[0].url, "https://h/api/v3/zem/kal/config");
  EXPECT_EQ(doer_->sent[2].url, "https://h/api/v3/zem/kal/keys/k%2F1");
  ASSERT_TRUE(c->GetDeviceResourcesName(kCtx, ""));
  ASSERT_TRUE(c->GetDeviceResources(kCtx));
  EXPECT_EQ(doer_->sent[3].url, "https://h/api/v3/zem/kal/device_resources/");
  EXPECT_EQ(doer_->sent[4].url, "https://h/api/v3/zem/kal/device_resources");
}

TEST_F(GeneratedTest, ZemmirnBodies) {
  auto c = Make(zemmirn::NewClient("https://h/api/v3/zem/mirn/", {zemmirn::WithDoer(doer_)}));
  struct Case {
    std::function<base::Result<httputil::Response>()> call;
    std::string body;
  } cases[] = {
      {[&] { return c->PutDellwyn(kCtx, {}); }, "{}"},
      {[&] { return c->PutDellwyn(kCtx, {.RouteMetric = 0}); }, R"({"route_metric":0})"},
      {[&] { return c->PostCerts(kCtx, {}); }, R"({"name":""})"},
      {[&] { return c->PostCerts(kCtx, {.CommonName = "cn", .Name = "n"}); },
       R"({"common_name":"cn","name":"n"})"},
      {[&] { return c->PutCertsConfig(kCtx, {}); },
       R"({"client_cert_days":0,"client_cert_default_cn":"","client_cert_size":0})"},
      {[&] { return c->PutPolicies(kCtx, {}); }, R"({"policies":null})"},
      {[&] {
         return c->PutPolicies(
             kCtx,
             {.Policies = std::vector<zemmirn::Policy>{{.Zones = std::vector<std::string>{"z"}}}});
       },
       R"({"policies":[{"groups":null,"zones":["z"]}]})"},
      {[&] { return c->PutNodesActions(kCtx, {}); }, "{}"},
      {[&] { return c->PutNodesActions(kCtx, {.NodeIds = std::vector<std::string>{}}); },
       R"({"node_ids":[]})"},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(tc.call());
    EXPECT_EQ(Last().body, tc.body);
    EXPECT_EQ(Last().header.Get("Content-Type"), "application/json");
  }
  ASSERT_TRUE(c->GetCertsSerial(kCtx, "config"));
  std::string serial_url = Last().url;
  ASSERT_TRUE(c->GetCertsConfig(kCtx));
  EXPECT_EQ(serial_url, Last().url);
  ASSERT_TRUE(c->GetCertsSerialExport(kCtx, ""));
  EXPECT_EQ(Last().url, "https://h/api/v3/zem/mirn/certs//export");

  // An empty content type is sent as a present, empty header.
  ASSERT_TRUE(c->PutDellwynWithBody(kCtx, "", std::make_shared<base::StringReader>("x")));
  ASSERT_TRUE(Last().header.Has("Content-Type"));
  EXPECT_EQ(Last().header.Get("Content-Type"), "");
}

TEST_F(GeneratedTest, OmlarInUse) {
  auto c = Make(omlar::NewClient("https://h/api/v3.7/", {omlar::WithDoer(doer_)}));
  ASSERT_TRUE(c->GetNodes(kCtx, {}));
  EXPECT_EQ(Last().url, "https://h/api/v3.7/nodes");
  ASSERT_TRUE(c->GetNodes(kCtx, {.PerPage = 50, .Page = 2, .Desc = "true"}));
  EXPECT_EQ(Last().url, "https://h/api/v3.7/nodes?desc=true&page=2&per_page=50");
  ASSERT_TRUE(c->GetSessionsSessionUid(kCtx, "self"));
  EXPECT_EQ(Last().url, "https://h/api/v3.7/sessions/self");
  ASSERT_TRUE(c->GetSystemWebuiSessionTimeout(kCtx));
  EXPECT_EQ(Last().url, "https://h/api/v3.7/system/webui_session_timeout");

  // The required header is set even when empty; an editor that sets it wins.
  ASSERT_TRUE(c->GetNodesId(kCtx, "nodes-1", {}));
  ASSERT_NE(Last().header.Values("Authorization"), nullptr);
  EXPECT_EQ(Last().header.Get("Authorization"), "");
  auto token = [](const base::Context&, httputil::Request& r) {
    r.header.Set("Authorization", "Token s3");
    return base::Ok();
  };
  ASSERT_TRUE(c->GetNodesId(kCtx, "nodes-1", {}, {token}));
  EXPECT_EQ(*Last().header.Values("Authorization"), std::vector<std::string>{"Token s3"});

  // A header value that could end the header line is a build error; nothing is sent.
  size_t before = doer_->sent.size();
  for (std::string bad :
       {std::string("x\r\nX-Injected: 1"), std::string("x\ny"), std::string("x\0y", 3)}) {
    auto r = c->GetNodesId(kCtx, "n", {.Authorization = bad});
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(doer_->sent.size(), before);
}

TEST_F(GeneratedTest, VeskServerText) {
  // The node's server text without its final slash, or with a query and fragment.
  for (const char* server : {"https://10.0.0.1/api/v2.2", "https://10.0.0.1/api/v2.2/?x=1#f"}) {
    auto c = Make(vesk::NewClient(server, {vesk::WithDoer(doer_)}));
    ASSERT_TRUE(c->GetFirewallZones(kCtx));
    EXPECT_EQ(Last().url, "https://10.0.0.1/api/v2.2/firewall/zones") << server;
  }
  // A server text that is no URL is accepted and fails each request.
  auto c = Make(vesk::NewClient("http://a b/", {vesk::WithDoer(doer_)}));
  EXPECT_FALSE(c->GetConns(kCtx));
}

TEST(JsonTest, FreeFormValuesAndNumbers) {
  struct Case {
    nlohmann::json v;
    std::string out;
  } cases[] = {
      {nlohmann::json::parse(R"({"b":1,"a":[true,null],"A":"x"})"),
       R"({"A":"x","a":[true,null],"b":1})"},
      {nlohmann::json(nullptr), "null"},
      {nlohmann::json::object(), "{}"},
      {nlohmann::json(1.5), "1.5"},
      {nlohmann::json(1e21), "1e+21"},
      {nlohmann::json(1e-7), "1e-7"},
      {nlohmann::json(100.0), "100"},
      {nlohmann::json("\u2028<\x01\"\\"), R"("\u2028\u003c\u0001\"\\")"},
      {nlohmann::json(std::string("\xff")), R"("\ufffd")"},
  };
  for (const auto& tc : cases) {
    auto s = restclient::EncodeValue(tc.v);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, tc.out);
  }
  EXPECT_FALSE(restclient::EncodeValue(nlohmann::json(std::nan(""))));
  EXPECT_FALSE(restclient::EncodeValue(nlohmann::json(std::numeric_limits<double>::infinity())));
  EXPECT_EQ(*restclient::EncodeValue(std::nullopt), "null");
}

TEST(DecodeTest, AnswerRecords) {
  auto conns = restclient::DecodeBody<vesk::GetConnList>(R"({"conns":null,"other":1})");
  ASSERT_TRUE(conns);
  EXPECT_FALSE(conns->Conns);
  conns = restclient::DecodeBody<vesk::GetConnList>(
      R"({"conns":[{"name":"lan","physif":"eth0","ipv4_static_settings":{"address":"10.0.0.1","netmask":"255.0.0.0"}}]})");
  ASSERT_TRUE(conns) << conns.error().Text();
  ASSERT_EQ(conns->Conns->size(), 1u);
  const auto& conn = (*conns->Conns)[0];
  EXPECT_EQ(conn.Physif, "eth0");
  EXPECT_FALSE(conn.RuntimeStatus);
  EXPECT_FALSE(conn.Id);
  EXPECT_EQ(conn.Ipv4StaticSettings->Address, "10.0.0.1");

  auto node = restclient::DecodeBody<omlar::FindNodeByIDResponse>(
      R"({"node":{"cvvpn_address":"10.8.0.2","rights":{"pellix":true},"etags":[{"version":{"x":[1]}}]}})");
  ASSERT_TRUE(node) << node.error().Text();
  EXPECT_EQ(node->Node.CvvpnAddress, "10.8.0.2");
  EXPECT_TRUE(node->Node.Rights.Pellix);
  EXPECT_FALSE(node->Node.Rights.Create);
  EXPECT_FALSE(node->Node.Rights.Delete);
  EXPECT_EQ((*node->Node.Etags)[0].Version["x"][0], 1);

  auto timeout = restclient::DecodeBody<omlar::WebSessionTimeout>(
      R"({"system_webui_session_timeout":{"timeout":30}})");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->SystemWebuiSessionTimeout.Timeout, 30);

  for (const char* bad : {R"({"node":{"approved":"yes"}})", "", "[1]", R"({"node":{"id":1}})"}) {
    EXPECT_FALSE(restclient::DecodeBody<omlar::FindNodeByIDResponse>(bad)) << bad;
  }
  auto session = restclient::DecodeBody<omlar::GetSessionResponse>(R"({"state":"authenticated"})");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->State, "authenticated");
  EXPECT_FALSE(session->User);
}

// Nesting as deep as a hostile node or appliance may send: refused with an error, never a
// recursion that runs out of stack.
std::string Nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

std::string DeepObject(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
  return s + "1" + std::string(depth, '}');
}

TEST(JsonTest, NestingIsCappedWhenParsedCopiedAndWritten) {
  constexpr size_t kDeep = 300'000;
  const std::string deep = Nested(kDeep);
  const std::string conns =
      R"({"conns":[{"runtime_status":{"status":"running","addresses":)" + deep + "}}]}";
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  } cases[] = {
      {"deep array", deep, false},
      {"deep object", DeepObject(kDeep), false},
      {"deep free-form member", conns, false},
      {"at the cap", Nested(restclient::kMaxJSONDepth), true},
      {"one past the cap", Nested(restclient::kMaxJSONDepth + 1), false},
      {"brackets inside strings do not nest", "[\"" + std::string(1000, '[') + "\"]", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto j = restclient::ParseJSON(tc.body);
    EXPECT_EQ(j.has_value(), tc.ok);
    if (!tc.ok) {
      EXPECT_EQ(j.error().Text(), "json: exceeded max depth of 512");
    }
    std::optional<nlohmann::json> out;
    EXPECT_EQ(restclient::DecodeAnswer(tc.body, restclient::AnswerKind::kValue, out).has_value(),
              tc.ok);
  }
  auto list = restclient::DecodeBody<vesk::GetConnList>(conns);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "json: exceeded max depth of 512");

  // A free-form value built in memory is neither copied nor written past the cap.
  nlohmann::json built = nlohmann::json::array();
  nlohmann::json* inner = &built;
  for (size_t i = 1; i < kDeep; ++i) inner = &inner->emplace_back(nlohmann::json::array());
  restclient::JsonWriter w;  // EncodeValue would take a copy
  w.Value(built);
  auto written = w.Finish();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "json: exceeded max depth of 512");
  nlohmann::json copy;
  auto st = restclient::Decode(built, copy, "addresses");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: exceeded max depth of 512");
  nlohmann::json shallow = nlohmann::json::parse(Nested(restclient::kMaxJSONDepth));
  EXPECT_TRUE(restclient::EncodeValue(shallow));
  EXPECT_TRUE(restclient::Decode(shallow, copy, "addresses"));
  EXPECT_EQ(copy, shallow);
}

}  // namespace
