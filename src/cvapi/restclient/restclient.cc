#include "cvapi/restclient/restclient.h"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "base/json_string.h"
#include "httputil/client.h"

namespace restclient {

namespace {

base::Error TooDeep() {
  return base::Error("json: exceeded max depth of " + std::to_string(kMaxJSONDepth),
                     base::ErrorKind::kInvalidArgument);
}

// Refuses a text whose arrays and objects nest deeper than the cap, before any parser walks it.
base::Status CheckTextDepth(std::string_view s) {
  if (base::JSONNestsDeeperThan(s, kMaxJSONDepth)) return base::Err(TooDeep());
  return base::Ok();
}

// Refuses a value whose arrays and objects nest deeper than the cap; walks it without recursion.
base::Status CheckValueDepth(const nlohmann::json& v) {
  if (!v.is_structured()) return base::Ok();
  std::vector<std::pair<const nlohmann::json*, size_t>> stack{{&v, 1}};
  while (!stack.empty()) {
    auto [cur, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxJSONDepth) return base::Err(TooDeep());
    for (const auto& e : *cur) {
      if (e.is_structured()) stack.emplace_back(&e, depth + 1);
    }
  }
  return base::Ok();
}

// The error of an answer's read: a body past the bound (limit bytes) says so.
base::Error AnswerReadError(const base::Error& err, size_t limit) {
  if (!err.As<httputil::BodyTooLong>()) return err;
  return err.WrapAs("restclient: answer body longer than " + std::to_string(limit >> 20) +
                    " MiB (" + std::to_string(limit) + " bytes)");
}

}  // namespace

base::Status ClientBase::SetBaseURL(std::string_view url) {
  auto u = httputil::URL::Parse(url);
  if (!u) return base::Err(u.error());
  server_ = u->String();
  return base::Ok();
}

void ClientBase::FinishConstruction() {
  if (server_.empty() || server_.back() != '/') server_ += '/';
  if (!client_) client_ = std::make_shared<httputil::Client>();
}

base::Status ClientBase::applyEditors(const base::Context& ctx, httputil::Request& req,
                                      const Editors& call_editors) const {
  for (const auto& e : request_editors_) {
    if (auto st = e(ctx, req); !st) return st;
  }
  for (const auto& e : call_editors) {
    if (auto st = e(ctx, req); !st) return st;
  }
  return base::Ok();
}

base::Result<httputil::Request> ClientBase::Prepare(const base::Context& ctx,
                                                    base::Result<httputil::Request> built,
                                                    const Editors& call_editors) const {
  if (!built) return base::Err(built.error());
  httputil::Request req = built->WithContext(ctx);
  if (auto st = applyEditors(ctx, req, call_editors); !st) return base::Err(st.error());
  return req;
}

base::Result<httputil::Response> ClientBase::Send(const base::Context& ctx,
                                                  base::Result<httputil::Request> built,
                                                  const Editors& call_editors) const {
  auto req = Prepare(ctx, std::move(built), call_editors);
  if (!req) return base::Err(req.error());
  return client_->Do(*req);
}

void ClientBase::SendAsync(const base::Context& ctx, base::Result<httputil::Request> built,
                           const Editors& call_editors, httputil::ResponseCallback done) const {
  auto req = Prepare(ctx, std::move(built), call_editors);
  if (!req) return httputil::DeliverAsync(std::move(done), base::Err(req.error()));
  client_->DoAsync(*req, std::move(done));
}

std::string StylePath(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return httputil::PathEscape(text);
}

base::Result<httputil::URL> ResolveOperation(std::string_view server, std::string_view path) {
  auto base = httputil::URL::Parse(server);
  if (!base) return base::Err(base.error());
  std::string rel(path);
  if (rel.starts_with("/")) rel.insert(0, ".");
  auto ref = httputil::URL::Parse(rel);
  if (!ref) return base::Err(ref.error());
  return base->ResolveReference(*ref);
}

void Query::Add(std::string_view name, std::string value) {
  pairs_[std::string(name)].push_back(std::move(value));
}

std::string Query::Encode() const {
  std::string out;
  for (const auto& [name, values] : pairs_) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += httputil::QueryEscape(name);
      out += '=';
      out += httputil::QueryEscape(v);
    }
  }
  return out;
}

base::Result<httputil::Request> NewRequest(std::string_view method, const httputil::URL& url,
                                           std::shared_ptr<base::Reader> body) {
  return httputil::NewRequest(method, url.String(), std::move(body));
}

base::Status SetHeader(httputil::Request& req, std::string_view name, std::string value) {
  if (auto st = httputil::CheckHeaderField(name, value); !st) return st;
  req.header.Set(name, std::move(value));
  return base::Ok();
}

base::Status AddContentType(httputil::Request& req, std::string_view content_type) {
  if (auto st = httputil::CheckHeaderField("Content-Type", content_type); !st) return st;
  req.header.Add("Content-Type", std::string(content_type));
  return base::Ok();
}

// JSON ------------------------------------------------------------------------------------

void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  Quote(key);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  Quote(s);
}

void JsonWriter::Quote(std::string_view s) { base::AppendJSONString(out_, s, true); }

void JsonWriter::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
}

void JsonWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
}

void JsonWriter::Float(double v, int bits) {
  Separate();
  if (!std::isfinite(v)) {
    if (!error_) {
      std::string what = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
      error_ = base::Error("json: unsupported value: " + what, base::ErrorKind::kInvalidArgument);
    }
    out_ += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool exp = false;
  if (a != 0) {
    if (bits == 64) {
      exp = a < 1e-6 || a >= 1e21;
    } else {
      float f = static_cast<float>(a);
      exp = f < 1e-6f || f >= 1e21f;
    }
  }
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  auto res = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                        : std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string s(buf, res.ptr);
  if (exp) {
    // e-07 is written e-7.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out_ += s;
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

void JsonWriter::Value(const nlohmann::json& v) {
  if (v.is_structured() && first_.size() >= kMaxJSONDepth) {
    if (!error_) error_ = TooDeep();
    Null();
    return;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      Null();
      break;
    case nlohmann::json::value_t::boolean:
      Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      Int(v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      Separate();
      out_ += std::to_string(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      Float(v.get<double>(), 64);
      break;
    case nlohmann::json::value_t::string:
      String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      EndArray();
      break;
    case nlohmann::json::value_t::object:
      // nlohmann keeps members in a std::map: ascending byte order.
      BeginObject();
      for (const auto& [k, e] : v.items()) {
        Key(k);
        Value(e);
      }
      EndObject();
      break;
    case nlohmann::json::value_t::binary:
      Null();
      break;
  }
}

base::Result<std::string> JsonWriter::Finish() {
  if (error_) return base::Err(*error_);
  return std::move(out_);
}

base::Result<std::string> EncodeValue(const std::optional<nlohmann::json>& v) {
  JsonWriter w;
  if (v) {
    w.Value(*v);
  } else {
    w.Null();
  }
  return w.Finish();
}

namespace {
const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "null";
  }
}
}  // namespace

base::Status DecodeError(const nlohmann::json& got, std::string_view where, std::string_view type) {
  return base::Err("json: cannot unmarshal " + std::string(KindName(got)) + " into field " +
                       std::string(where) + " of type " + std::string(type),
                   base::ErrorKind::kInvalidArgument);
}

base::Status Decode(const nlohmann::json& v, std::string& out, std::string_view where) {
  if (!v.is_string()) return DecodeError(v, where, "string");
  out = v.get<std::string>();
  return base::Ok();
}

base::Status Decode(const nlohmann::json& v, bool& out, std::string_view where) {
  if (!v.is_boolean()) return DecodeError(v, where, "bool");
  out = v.get<bool>();
  return base::Ok();
}

base::Status Decode(const nlohmann::json& v, int64_t& out, std::string_view where) {
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return DecodeError(v, where, "int64");
  }
  if (!v.is_number_integer()) return DecodeError(v, where, "int64");
  out = v.get<int64_t>();
  return base::Ok();
}

base::Status Decode(const nlohmann::json& v, int32_t& out, std::string_view where) {
  int64_t w = 0;
  if (auto st = Decode(v, w, where); !st) return DecodeError(v, where, "int32");
  if (w < INT32_MIN || w > INT32_MAX) return DecodeError(v, where, "int32");
  out = static_cast<int32_t>(w);
  return base::Ok();
}

base::Status Decode(const nlohmann::json& v, float& out, std::string_view where) {
  if (!v.is_number()) return DecodeError(v, where, "float32");
  out = v.get<float>();
  return base::Ok();
}

base::Status Decode(const nlohmann::json& v, double& out, std::string_view where) {
  if (!v.is_number()) return DecodeError(v, where, "float64");
  out = v.get<double>();
  return base::Ok();
}

base::Status Decode(const nlohmann::json& v, nlohmann::json& out, std::string_view) {
  // The copy recurses into the value.
  if (auto st = CheckValueDepth(v); !st) return st;
  out = v;
  return base::Ok();
}

base::Result<nlohmann::json> ParseJSON(std::string_view body) {
  if (auto st = CheckTextDepth(body); !st) return base::Err(st.error());
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return base::Err(body.empty() ? "unexpected end of JSON input" : "invalid JSON input",
                     base::ErrorKind::kInvalidArgument);
  }
  return j;
}

// Typed answers -------------------------------------------------------------------------------

std::string TypedResponse::Status() const { return HTTPResponse ? HTTPResponse->status : ""; }

int TypedResponse::StatusCode() const { return HTTPResponse ? HTTPResponse->status_code : 0; }

void ReadAnswerAsync(httputil::Response rsp, httputil::BytesCallback done) {
  httputil::ReadAllAsync(std::move(rsp), kMaxAnswerBytes,
                         [done = std::move(done)](base::Result<std::string> body) {
                           if (!body) {
                             return done(base::Err(AnswerReadError(body.error(), kMaxAnswerBytes)));
                           }
                           done(std::move(body));
                         });
}

base::Result<std::string> ReadAnswerBody(base::ReadCloser& body, size_t limit) {
  auto all = httputil::ReadAll(body, limit);
  if (!all) return base::Err(AnswerReadError(all.error(), limit));
  return all;
}

base::Status ReadAnswer(httputil::Response rsp, TypedResponse& out) {
  std::string body;
  if (rsp.body) {
    auto all = ReadAnswerBody(*rsp.body);
    (void)rsp.body->Close();
    if (!all) return base::Err(all.error());
    body = std::move(*all);
  }
  out.Body = std::move(body);
  out.HTTPResponse = std::move(rsp);
  return base::Ok();
}

bool IsJSONAnswer(const TypedResponse& r, int code) {
  if (!r.HTTPResponse || r.HTTPResponse->status_code != code) return false;
  return r.HTTPResponse->header.Get("Content-Type").find("json") != std::string::npos;
}

base::Status DecodeAnswer(std::string_view body, AnswerKind kind,
                          std::optional<nlohmann::json>& out) {
  auto j = ParseJSON(body);
  if (!j) return base::Err(j.error());
  if (kind == AnswerKind::kObject && !j->is_object() && !j->is_null()) {
    return DecodeError(*j, "answer", "object");
  }
  out = std::move(*j);
  return base::Ok();
}

}  // namespace restclient
