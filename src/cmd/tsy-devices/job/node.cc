#include "cmd/tsy-devices/job/node.h"

#include "cvapi/client.h"
#include "cvapi/restclient/restclient.h"

namespace tsydevices::job {

namespace {

// The node list grows with the estate (a few KiB a node), so its bound is its own: far above
// any estate's list, far below what a faulty peer could make the process hold.
constexpr size_t kMaxNodeListBytes = 64 << 20;

base::Status TypeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return base::Err("json: cannot unmarshal " + std::string(v.type_name()) + " into field " +
                   std::string(key) + " of type " + std::string(want));
}

base::Status Text(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return TypeError(key, *it, "string");
  out = it->get<std::string>();
  return base::Ok();
}

}  // namespace

base::Result<CorvathNode> DecodeNode(const nlohmann::json& j) {
  CorvathNode n;
  if (j.is_null()) return n;
  if (!j.is_object()) return base::Err(TypeError("nodes", j, "main.CorvathNode").error());
  if (auto it = j.find("approved"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Err(TypeError("approved", *it, "bool").error());
    n.Approved = it->get<bool>();
  }
  for (auto [key, field] : {std::pair{"id", &n.ID},
                            {"cvvpn_address", &n.CvvpnAddress},
                            {"mac_address", &n.MacAddress},
                            {"model", &n.Model},
                            {"name", &n.Name}}) {
    if (auto st = Text(j, key, *field); !st) return base::Err(st.error());
  }
  if (auto it = j.find("zem_modules"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Err(TypeError("zem_modules", *it, "[]struct").error());
    for (const auto& m : *it) {
      if (m.is_null()) {
        n.Modules.emplace_back(nullptr);
        continue;
      }
      if (!m.is_object()) return base::Err(TypeError("zem_modules", m, "struct").error());
      auto name = m.find("name");
      n.Modules.push_back(name == m.end() ? nlohmann::json(nullptr) : *name);
    }
  }
  return n;
}

base::Result<std::vector<CorvathNode>> DecodeNodeList(std::string_view body) {
  auto j = restclient::ParseJSON(body);
  if (!j) return base::Err(j.error());
  std::vector<CorvathNode> out;
  if (j->is_null()) return out;
  if (!j->is_object()) return base::Err(TypeError("body", *j, "main.CorvathNodes").error());
  auto it = j->find("nodes");
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_array()) return base::Err(TypeError("nodes", *it, "[]main.CorvathNode").error());
  for (const auto& e : *it) {
    auto n = DecodeNode(e);
    if (!n) return base::Err(n.error());
    out.push_back(std::move(*n));
  }
  return out;
}

NodesFunc NodeSource(std::shared_ptr<cvapi::Client> conn) {
  return [conn](const base::Context& ctx) -> base::Result<std::vector<CorvathNode>> {
    auto api = conn->OMLAR();
    if (!api) return base::Err(base::Canceled());
    auto resp = api->GetNodes(ctx, {});
    if (!resp) return base::Err(resp.error());
    auto body = restclient::ReadAnswerBody(*resp->body, kMaxNodeListBytes);
    httputil::DrainAndClose(*resp);
    if (resp->status_code != 200) return base::Err("could not retrieve node data");
    if (!body) return base::Err(body.error());
    return DecodeNodeList(*body);
  };
}

}  // namespace tsydevices::job
