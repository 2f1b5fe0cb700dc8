// CorvathNode: one node of the appliance's node list as the scan job and scan-target selection
// read it, the decoding of the list's JSON body, and the node source that reads the list from
// the appliance's main API.
//
// Thread safety: values; the node source may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace cvapi {
class Client;
}

namespace tsydevices::job {

struct CorvathNode {
  bool Approved = false;     // "approved"
  std::string ID;            // "id"
  std::string CvvpnAddress;  // "cvvpn_address"
  std::string MacAddress;    // "mac_address"
  std::string Model;         // "model"
  std::string Name;          // "name"
  // "zem_modules": the value of each module's "name" key, of any JSON type (null when absent).
  std::vector<nlohmann::json> Modules;
};

// Decodes one node object: a member of another JSON type than its field fails; null and absent
// members leave the field at its zero value; other keys are ignored.
base::Result<CorvathNode> DecodeNode(const nlohmann::json& j);
// Decodes a node-list body: an object whose key "nodes" holds the list.
base::Result<std::vector<CorvathNode>> DecodeNodeList(std::string_view body);

using NodesFunc = std::function<base::Result<std::vector<CorvathNode>>(const base::Context&)>;

// The node source over the appliance connection: GET of the main API's node list without query
// parameters, through the connection's current state at each call. Any status other than 200
// is "could not retrieve node data"; a transport or decoding error is returned unchanged.
NodesFunc NodeSource(std::shared_ptr<cvapi::Client> conn);

}  // namespace tsydevices::job
