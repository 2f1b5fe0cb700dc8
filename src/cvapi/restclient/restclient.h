// The hand-written runtime of the generated REST clients (cvapi/zem, zemtsy, zemkal, zemmirn,
// omlar, vesk): the client record and its construction, parameter styling, URL resolution
// below the server, the query in ascending name order, request creation, header parameters,
// JSON bodies, the editor run and the reading of typed answers. tools/restgen writes each
// package's operations on top of it.
//
// Thread safety: a ClientBase is not changed after construction and may be used by any number
// of threads; editors and the doer must be safe for that too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "httputil/http.h"

namespace restclient {

// The deepest nesting of arrays and objects that the runtime parses, copies or writes; a deeper
// value is refused with an error, so that no walk over a value can exhaust the stack.
inline constexpr size_t kMaxJSONDepth = 512;

// Changes a request (a header, as a rule) or refuses it with an error.
using RequestEditorFn = std::function<base::Status(const base::Context&, httputil::Request&)>;
using Editors = std::vector<RequestEditorFn>;
using HttpRequestDoer = httputil::Doer;

// The three fields every generated client has, with the construction steps they share.
class ClientBase {
 public:
  // The base URL; after construction it ends in "/".
  const std::string& Server() const { return server_; }
  const std::shared_ptr<HttpRequestDoer>& Doer() const { return client_; }
  const Editors& RequestEditors() const { return request_editors_; }

  // Used by the options while the client is built.
  void SetServer(std::string s) { server_ = std::move(s); }
  void SetDoer(std::shared_ptr<HttpRequestDoer> d) { client_ = std::move(d); }
  void AddEditor(RequestEditorFn e) { request_editors_.push_back(std::move(e)); }
  // Parses the text as a URL and keeps its canonical form.
  base::Status SetBaseURL(std::string_view url);

  // Send without waiting, for a request made by an operation's builder (New<Op>Request with
  // Server()): the same steps, then the doer's DoAsync; done runs on the shared executor, with
  // the builder's or an editor's error too. The caller decodes the answer.
  void SendAsync(const base::Context& ctx, base::Result<httputil::Request> built,
                 const Editors& call_editors, httputil::ResponseCallback done) const;

 protected:
  // The steps after the options: a final "/" and the default doer.
  void FinishConstruction();
  // Binds a built request to the caller's scope, runs the client's editors and then the
  // call's, and sends it through the doer.
  base::Result<httputil::Response> Send(const base::Context& ctx,
                                        base::Result<httputil::Request> built,
                                        const Editors& call_editors) const;
  // The editors in their order; the first error ends the run.
  base::Status applyEditors(const base::Context& ctx, httputil::Request& req,
                            const Editors& call_editors) const;

 private:
  // Send's steps before the doer.
  base::Result<httputil::Request> Prepare(const base::Context& ctx,
                                          base::Result<httputil::Request> built,
                                          const Editors& call_editors) const;

  std::string server_;
  std::shared_ptr<HttpRequestDoer> client_;
  Editors request_editors_;
};

// The runtime of a generated client behind its interface (omlar::ClientInterface, ...), for
// SendAsync; nullptr when the interface is implemented otherwise.
template <typename Interface>
const ClientBase* BaseOf(const Interface& client) {
  return dynamic_cast<const ClientBase*>(&client);
}

// Text forms of single parameter values.
inline std::string Text(const std::string& s) { return s; }
inline std::string Text(std::string_view s) { return std::string(s); }
inline std::string Text(bool b) { return b ? "true" : "false"; }
inline std::string Text(int64_t v) { return std::to_string(v); }
inline std::string Text(int32_t v) { return std::to_string(v); }

// "simple" style in the path: the text escaped as one segment; a segment that is exactly "."
// or ".." has its dots escaped too, so that it is never taken for a dot segment.
std::string StylePath(std::string_view text);

// Resolves an operation's formatted path (beginning with "/") below the server URL.
base::Result<httputil::URL> ResolveOperation(std::string_view server, std::string_view path);

// The query of an operation: pairs written in ascending byte order of their names, the values
// of one name in the order added, names and values escaped as query components.
class Query {
 public:
  void Add(std::string_view name, std::string value);
  bool empty() const { return pairs_.empty(); }
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> pairs_;
};

// Creates the request of an operation; body may be nullptr.
base::Result<httputil::Request> NewRequest(std::string_view method, const httputil::URL& url,
                                           std::shared_ptr<base::Reader> body);

// Sets a header parameter, or adds the raw body's content type. A name or value holding CR,
// LF, NUL or another control character is refused, so nothing is sent.
base::Status SetHeader(httputil::Request& req, std::string_view name, std::string value);
base::Status AddContentType(httputil::Request& req, std::string_view content_type);

// Compact JSON as the appliance receives it: object members of free-form values in ascending
// byte order, "<", ">", "&", U+2028 and U+2029 written as \u escapes, invalid UTF-8 as U+FFFD,
// and non-finite numbers and values nested deeper than kMaxJSONDepth refused.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Bool(bool b);
  void Int(int64_t v);
  void Float(double v, int bits);
  void Null();
  void Value(const nlohmann::json& v);
  // The text, or the first encoding error.
  base::Result<std::string> Finish();

 private:
  void Separate();
  void Quote(std::string_view s);
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
  std::optional<base::Error> error_;
};

// Encodes a free-form JSON value (absent: null).
base::Result<std::string> EncodeValue(const std::optional<nlohmann::json>& v);

// Decoding helpers of the generated records: each reads the member key of obj when it is
// present and not null, and fails on a value of the wrong kind (a free-form value also when it
// nests deeper than kMaxJSONDepth).
base::Status DecodeError(const nlohmann::json& got, std::string_view where, std::string_view type);
base::Status Decode(const nlohmann::json& v, std::string& out, std::string_view where);
base::Status Decode(const nlohmann::json& v, bool& out, std::string_view where);
base::Status Decode(const nlohmann::json& v, int64_t& out, std::string_view where);
base::Status Decode(const nlohmann::json& v, int32_t& out, std::string_view where);
base::Status Decode(const nlohmann::json& v, float& out, std::string_view where);
base::Status Decode(const nlohmann::json& v, double& out, std::string_view where);
base::Status Decode(const nlohmann::json& v, nlohmann::json& out, std::string_view where);

template <typename T>
base::Status Decode(const nlohmann::json& v, std::optional<T>& out, std::string_view where);
template <typename T>
base::Status Decode(const nlohmann::json& v, std::vector<T>& out, std::string_view where);

template <typename T>
base::Status Decode(const nlohmann::json& v, std::optional<T>& out, std::string_view where) {
  if (v.is_null()) {
    out.reset();
    return base::Ok();
  }
  T t{};
  if (auto st = Decode(v, t, where); !st) return st;
  out = std::move(t);
  return base::Ok();
}

template <typename T>
base::Status Decode(const nlohmann::json& v, std::vector<T>& out, std::string_view where) {
  out.clear();
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return DecodeError(v, where, "array");
  for (const auto& e : v) {
    T t{};
    if (auto st = Decode(e, t, where); !st) return st;
    out.push_back(std::move(t));
  }
  return base::Ok();
}

// Reads member key of obj into out when it is there and not null.
template <typename T>
base::Status DecodeMember(const nlohmann::json& obj, const char* key, T& out,
                          std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  return Decode(*it, out, where);
}

// Encoders of the field types; records get theirs from the generated code.
inline void Encode(JsonWriter& w, const std::string& v) { w.String(v); }
inline void Encode(JsonWriter& w, bool v) { w.Bool(v); }
inline void Encode(JsonWriter& w, int64_t v) { w.Int(v); }
inline void Encode(JsonWriter& w, int32_t v) { w.Int(v); }
inline void Encode(JsonWriter& w, float v) { w.Float(v, 32); }
inline void Encode(JsonWriter& w, double v) { w.Float(v, 64); }
inline void Encode(JsonWriter& w, const nlohmann::json& v) { w.Value(v); }
template <typename T>
void Encode(JsonWriter& w, const std::optional<T>& v);
template <typename T>
void Encode(JsonWriter& w, const std::vector<T>& v);
template <typename T>
void Encode(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    Encode(w, *v);
  } else {
    w.Null();
  }
}
template <typename T>
void Encode(JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) Encode(w, e);
  w.EndArray();
}

// Parses a whole body as one JSON value; nesting deeper than kMaxJSONDepth is refused.
base::Result<nlohmann::json> ParseJSON(std::string_view body);

// Decodes a whole answer body into a generated record: a JSON object (or null, which leaves
// every field at its zero value); members the record does not name are ignored.
template <typename T>
base::Result<T> DecodeBody(std::string_view body) {
  auto j = ParseJSON(body);
  if (!j) return base::Err(j.error());
  T out{};
  if (j->is_null()) return out;
  if (auto st = Decode(*j, out, "body"); !st) return base::Err(st.error());
  return out;
}

// Answers read to be decoded ----------------------------------------------------------------

// The most bytes of an answer body that is read whole to be decoded. The appliance's and the
// nodes' JSON answers are a few KiB, so a longer body is a fault of the peer: its read stops
// there and the exchange is ended, not drained, with the error "restclient: answer body longer
// than 4 MiB (4194304 bytes)", which carries httputil::BodyTooLong. Content that may be long
// (a file store's objects) streams through the raw forms, read by the caller's own rules.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;

// Reads an answer body whole, at most kMaxAnswerBytes, without waiting, and closes it: done, on
// the shared executor, gets the bytes, the read's error or the error above. Like every read of
// a body, it ends with the request's scope.
void ReadAnswerAsync(httputil::Response rsp, httputil::BytesCallback done);
// The same read of a body, blocking, with the bound limit (and its text in the error); the
// caller closes the body.
base::Result<std::string> ReadAnswerBody(base::ReadCloser& body, size_t limit = kMaxAnswerBytes);

// Typed answers -----------------------------------------------------------------------------

// What every typed answer record holds before its decoded fields: every byte of the body (at
// most kMaxAnswerBytes), and the response it was read from (its body read to the end and
// closed).
struct TypedResponse {
  std::string Body;
  std::optional<httputil::Response> HTTPResponse;

  // The status line's text as received ("404 Not Found"), or "" without a response.
  std::string Status() const;
  // The status code, or 0 without a response.
  int StatusCode() const;
};

// Reads the answer's body to its end (at most kMaxAnswerBytes, as above) and closes it on
// every way out (an error of the close is ignored); then the record holds the bytes and the
// response. A read error is returned.
base::Status ReadAnswer(httputil::Response rsp, TypedResponse& out);

// True when the answer has this status code and the first value of its "Content-Type" holds
// "json", compared as written (application/problem+json does, Application/JSON does not).
bool IsJSONAnswer(const TypedResponse& r, int code);

// How a typed answer is decoded: exactly one JSON object or null (kObject), or one JSON value
// of any kind (kValue), with nothing but white space after it.
enum class AnswerKind { kObject, kValue };
base::Status DecodeAnswer(std::string_view body, AnswerKind kind,
                          std::optional<nlohmann::json>& out);

}  // namespace restclient
