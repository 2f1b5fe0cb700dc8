#include "fakes/rest_wire.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "fakes/appliance_suite.h"
#include "httputil/client.h"
#include "httputil/header.h"

namespace fakes {
namespace {

std::string Base64Decode(std::string_view in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    auto pos = kAlphabet.find(c);
    if (pos == std::string::npos) continue;
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string Show(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", \"" : "\"") + values[i] + "\"";
  return out + "]";
}

}  // namespace

std::vector<std::string> Received::Values(std::string_view name) const {
  std::vector<std::string> out;
  std::string want = httputil::CanonicalHeaderKey(name);
  for (const auto& [k, v] : headers) {
    if (httputil::CanonicalHeaderKey(k) == want) out.push_back(v);
  }
  return out;
}

base::Result<std::unique_ptr<RestRecorder>> RestRecorder::Start() {
  auto fa = FakeAppliance::Start();
  if (!fa) return base::Err(fa.error());
  std::unique_ptr<RestRecorder> rec(new RestRecorder());
  rec->fa_ = std::move(*fa);
  rec->doer_ = std::make_shared<httputil::Client>(ClientSettings(*rec->fa_));
  return rec;
}

base::Result<std::vector<Received>> RestRecorder::Requests() {
  auto log = fa_->Requests();
  if (!log) return base::Err(log.error());
  std::vector<Received> out;
  for (const auto& e : *log) {
    if (!e.contains("method")) continue;  // a failed handshake
    Received r;
    r.method = e.value("method", "");
    r.target = e.value("target", "");
    for (const auto& h : e.value("headers", nlohmann::json::array())) {
      r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    }
    r.body = Base64Decode(e.value("body_b64", ""));
    out.push_back(std::move(r));
  }
  return out;
}

void CheckWire(RestRecorder& rec, const std::vector<WireCase>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string mark = std::to_string(i);
    restclient::Editors editors{[mark](const base::Context&, httputil::Request& r) {
      r.header.Set("X-Wire-Case", mark);
      return base::Ok();
    }};
    auto st = cases[i].send(editors);
    EXPECT_TRUE(st) << cases[i].op << " " << cases[i].form << ": " << st.error().Text();
  }
  auto received = rec.Requests();
  ASSERT_TRUE(received) << received.error().Text();
  std::map<std::string, std::vector<const Received*>> by_case;
  for (const auto& r : *received) {
    auto mark = r.Values("X-Wire-Case");
    ASSERT_EQ(mark.size(), 1u) << r.method << " " << r.target;
    by_case[mark[0]].push_back(&r);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.op + " " + c.form);
    const auto& got = by_case[std::to_string(i)];
    ASSERT_EQ(got.size(), 1u);
    const Received& r = *got[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    for (const auto& [name, want] : c.headers) {
      auto values = r.Values(name);
      if (want) {
        EXPECT_EQ(values, std::vector<std::string>{*want}) << name << ": " << Show(values);
      } else {
        EXPECT_TRUE(values.empty()) << name << ": " << Show(values);
      }
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.Values("Content-Length"),
                std::vector<std::string>{std::to_string(c.body.size())});
    }
  }
}

WireCase HandCases::operator()(std::string op,
                               std::function<base::Status(const restclient::Editors&)> send,
                               std::string method, std::string target, std::string body,
                               std::optional<std::string> content_type,
                               std::optional<std::string> authorization) const {
  return {std::move(op),
          "hand-written",
          std::move(send),
          std::move(method),
          base + target,
          {{"Content-Type", std::move(content_type)}, {"Authorization", std::move(authorization)}},
          std::move(body)};
}

std::shared_ptr<base::Reader> Bytes(std::string s) {
  return std::make_shared<base::StringReader>(std::move(s));
}

base::Status Drain(base::Result<httputil::Response> rsp) {
  if (!rsp) return base::Err(rsp.error());
  httputil::DrainAndClose(*rsp);
  return base::Ok();
}

base::Status SendBuilt(RestRecorder& rec, base::Result<httputil::Request> req,
                       const restclient::Editors& editors) {
  if (!req) return base::Err(req.error());
  base::Context ctx = base::Background();
  httputil::Request bound = req->WithContext(ctx);
  for (const auto& e : editors) {
    if (auto st = e(ctx, bound); !st) return st;
  }
  return Drain(rec.Doer()->Do(bound));
}

Parsed Summary(const restclient::TypedResponse& r,
               std::initializer_list<std::pair<int, const std::optional<nlohmann::json>*>> fields) {
  Parsed p;
  p.body = r.Body;
  p.has_response = r.HTTPResponse.has_value();
  p.status_code = r.StatusCode();
  p.status = r.Status();
  for (const auto& [code, field] : fields) {
    if (*field) p.fields.emplace(code, **field);
  }
  return p;
}

}  // namespace fakes
