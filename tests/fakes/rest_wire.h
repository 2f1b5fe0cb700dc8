// Test support of the generated REST clients (tools/restgen): a recording server, the wire
// cases that the generated tests list (one per call form of an operation, with what the server
// must receive), and the typed-answer cases of a package with typed answers.
//
//   auto rec = fakes::RestRecorder::Start();   // the fake appliance, which logs each request
//   auto c = omlar::NewClient((*rec)->URL() + "/api/v3.7/", {omlar::WithDoer((*rec)->Doer())});
//   fakes::CheckWire(**rec, cases);            // sends every case, then compares each request
//
// Link the CMake target pellix_rest_wire.
//
// Thread safety: for one test thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cvapi/restclient/restclient.h"
#include "fakes/fake_appliance.h"
#include "httputil/http.h"

namespace fakes {

// One request as the server received it.
struct Received {
  std::string method;
  std::string target;  // the raw request target: path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The values of a header, its name in any letter case, in the order received.
  std::vector<std::string> Values(std::string_view name) const;
};

// The fake appliance as a recording server, and a platform HTTP client that reaches it with the
// fake's certificates.
class RestRecorder {
 public:
  static base::Result<std::unique_ptr<RestRecorder>> Start();

  // "https://127.0.0.1:<port>"
  std::string URL() const { return fa_->URL(); }
  std::shared_ptr<httputil::Doer> Doer() const { return doer_; }
  // Every request received since the start, in the order received.
  base::Result<std::vector<Received>> Requests();

 private:
  std::unique_ptr<FakeAppliance> fa_;
  std::shared_ptr<httputil::Doer> doer_;
};

// One call form of one operation, called once, and the request that the server must receive.
struct WireCase {
  std::string op;    // the operation
  std::string form;  // which form: "call", "raw call", "builder", ...
  // Makes the call with these editors (a builder's case runs them on the built request itself)
  // and reads and closes the answer.
  std::function<base::Status(const restclient::Editors&)> send;
  std::string method;
  std::string target;  // the raw request target
  // Headers that must arrive with exactly this one value, or (nullopt) not at all.
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  std::string body;  // the body bytes (sent with their length when not empty)
};

// The wire cases that a test writes out by hand, for an API whose operations' targets are given
// below its base path:
//   const fakes::HandCases Case{"/api/v3.7/"};
//   Case("PutX", [&](auto& e) { return fakes::Drain(c.PutX(kCtx, body, e)); }, "PUT", "x",
//        R"({"a":1})", "application/json")
// Content-Type and Authorization must arrive with the given values, or not at all.
struct HandCases {
  std::string base;
  WireCase operator()(std::string op, std::function<base::Status(const restclient::Editors&)> send,
                      std::string method, std::string target, std::string body = "",
                      std::optional<std::string> content_type = std::nullopt,
                      std::optional<std::string> authorization = std::nullopt) const;
};

// A request body of these bytes.
std::shared_ptr<base::Reader> Bytes(std::string s);

// Sends the cases in order, each marked by an editor that sets "X-Wire-Case" to its index, then
// checks what the server received for each (a failure names the operation and the form).
void CheckWire(RestRecorder& rec, const std::vector<WireCase>& cases);

// The send functions of the generated cases: an answer read to its end and closed, a built
// request bound to the background scope, edited and sent through the recorder's doer, a typed
// answer taken as it is.
base::Status Drain(base::Result<httputil::Response> rsp);
base::Status SendBuilt(RestRecorder& rec, base::Result<httputil::Request> req,
                       const restclient::Editors& editors);
template <typename T>
base::Status Typed(const base::Result<T>& r) {
  if (!r) return base::Err(r.error());
  return base::Ok();
}

// A typed answer record reduced to what the answer cases compare.
struct Parsed {
  std::string body;
  bool has_response = false;
  int status_code = 0;
  std::string status;
  std::map<int, nlohmann::json> fields;  // the decoded JSON<code> fields that are present
};

// The parser of one operation with its typed answers, in the table's order.
struct AnswerCase {
  std::string op;
  std::vector<std::pair<int, restclient::AnswerKind>> answers;
  std::function<base::Result<Parsed>(httputil::Response)> parse;
};

// Reduces a record; fields names each JSON<code> field of the record's type.
Parsed Summary(const restclient::TypedResponse& r,
               std::initializer_list<std::pair<int, const std::optional<nlohmann::json>*>> fields);

}  // namespace fakes
