// Fuzz target: the gate's reading of a browser's request head and of a device's answer head.
// The input's first line is the request target, each further line a header field "Name: value"
// (lines whose name is no token are dropped, as the head parser refuses them; names are
// canonical, values trimmed). The same fields are read as the request (the token lookup, its
// claims, the cookies, the rewriting toward the target) and as the answer (its Set-Cookie
// lines). Besides the sanitizers' faults, these are faults (abort):
//   - a cookie whose name is no token or whose value holds a byte a cookie value may not;
//   - a token taken from elsewhere than the auth header, when there is one, or else the first
//     token cookie; claims other than the token's; an error text other than the two documented;
//   - a checked target that has one of the refused forms;
//   - a rewritten request that still carries the token (the header, or the token's cookie),
//     loses or changes another cookie, keeps a hop-by-hop line or a line its Connection names
//     (but the Connection: Upgrade, Upgrade and Te: trailers it keeps), changes a line it has no
//     rule for, or whose URL is not below the target's, or whose path lost a segment of the
//     request's;
//   - a munged answer with the token's cookie, an HttpOnly cookie, a line that does not read and
//     write back the same, another line changed, or that munging again changes;
//   - a Set-Cookie line read, written and read again that does not write the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/tsy-proxy/rewrite.h"
#include "httputil/header.h"
#include "httputil/wire.h"
#include "pellix/tessary/token/token.h"

namespace {

using tsyproxy::HeaderMap;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

struct Input {
  std::string target;
  HeaderMap header;
};

Input Read(std::string_view text) {
  Input in;
  size_t nl = text.find('\n');
  in.target = std::string(Trim(text.substr(0, nl)));
  while (nl != std::string_view::npos) {
    text.remove_prefix(nl + 1);
    nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if (!httputil::ValidHeaderName(name)) continue;
    in.header[httputil::CanonicalHeaderKey(name)].emplace_back(Trim(line.substr(colon + 1)));
  }
  return in;
}

bool ValidCookieValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char b) {
    return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
  });
}

const std::vector<std::string>* Values(const HeaderMap& h, const std::string& key) {
  auto it = h.find(key);
  return it == h.end() ? nullptr : &it->second;
}

bool AnyHasToken(const HeaderMap& h, const std::string& key, std::string_view token) {
  const auto* v = Values(h, key);
  return v != nullptr && std::any_of(v->begin(), v->end(), [&](const std::string& s) {
           return httputil::HasToken(s, token);
         });
}

void CheckCookies(const HeaderMap& h) {
  for (const auto& [name, value] : tsyproxy::ReadCookies(h)) {
    Check(httputil::ValidHeaderName(name) && ValidCookieValue(value));
  }
}

void CheckAuth(const HeaderMap& h, const base::Result<tsyproxy::Auth>& a) {
  const auto* header = Values(h, tsyproxy::kAuthHeader);
  std::string want;
  if (header != nullptr) {
    if (!header->empty()) want = header->front();
  } else {
    for (const auto& [name, value] : tsyproxy::ReadCookies(h)) {
      if (name == tsyproxy::kAuthCookie) {
        want = value;
        break;
      }
    }
  }
  if (!a) {
    const std::string& text = a.error().Text();
    Check(want.empty() ? text == "auth not found" : text == "auth token is malformed");
    return;
  }
  Check(!want.empty() && a->Token == want && a->FromHeader == (header != nullptr));
  auto claims = pellix::tessary::token::ParseJWT(want);
  Check(claims && a->Remote == claims->Address && a->Node == claims->Audience &&
        a->URL == claims->URL);
  auto target = tsyproxy::CheckClaims(*a);
  if (!target) return;
  Check(!a->Remote.empty() && (target->scheme == "http" || target->scheme == "https") &&
        target->opaque.empty() && !target->has_user && !target->host.empty() &&
        target->fragment.empty());
}

// The canonical names the Connection lines name.
std::set<std::string> Named(const HeaderMap& h) {
  std::set<std::string> out;
  if (const auto* conn = Values(h, "Connection")) {
    for (const std::string& v : *conn) {
      for (std::string_view part : httputil::SplitList(v)) {
        if (httputil::ValidHeaderName(part)) out.insert(httputil::CanonicalHeaderKey(part));
      }
    }
  }
  return out;
}

void CheckDirect(const Input& in, const httputil::URL& target, bool from_header) {
  HeaderMap before = in.header;
  before.erase("Host");
  tsyproxy::Outgoing out;
  out.header = before;
  auto u = httputil::URL::ParseRequestURI(in.target);
  if (u) out.url = *u;
  tsyproxy::Direct(out, target, from_header);
  const HeaderMap& h = out.header;

  const std::string up = tsyproxy::UpgradeType(before);
  const bool trailers = AnyHasToken(before, "Te", "trailers");
  const std::set<std::string> named = Named(before);
  using Lines = std::vector<std::string>;
  auto lines = [&](const std::string& key) { return Values(h, key); };
  auto is = [&](const std::string& key, const Lines& want) {
    const auto* v = lines(key);
    return v != nullptr && *v == want;
  };
  // The hop-by-hop lines, but those an upgrade and trailers keep.
  Check(up.empty() ? lines("Connection") == nullptr && lines("Upgrade") == nullptr
                   : is("Connection", {"Upgrade"}) && is("Upgrade", {up}));
  Check(trailers ? is("Te", {"trailers"}) : lines("Te") == nullptr);
  for (const char* k : {"Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                        "Proxy-Authorization", "Trailer", "Transfer-Encoding"}) {
    Check(lines(k) == nullptr);
  }
  for (const std::string& k : named) {
    if (k != "Connection" && k != "Upgrade" && k != "Te") Check(lines(k) == nullptr);
  }
  // The lines without a rule of their own pass as they were.
  static const std::set<std::string> kRuled = {"Connection",
                                               "Proxy-Connection",
                                               "Keep-Alive",
                                               "Proxy-Authenticate",
                                               "Proxy-Authorization",
                                               "Te",
                                               "Trailer",
                                               "Transfer-Encoding",
                                               "Upgrade",
                                               "Origin",
                                               "Referer",
                                               "User-Agent",
                                               "Cookie",
                                               tsyproxy::kAuthHeader};
  for (const auto& [k, v] : before) {
    if (kRuled.count(k) || named.count(k)) continue;
    Check(is(k, v));
  }
  if (!named.count("User-Agent")) Check(lines("User-Agent") != nullptr);

  // The token goes no further; the other cookies do.
  Check(lines(tsyproxy::kAuthHeader) == nullptr || !from_header);
  if (from_header) {
    if (named.count("Cookie") || !before.count("Cookie")) {
      Check(lines("Cookie") == nullptr);
    } else {
      Check(is("Cookie", before.at("Cookie")));
    }
  } else {
    std::vector<std::pair<std::string, std::string>> want;
    if (!named.count("Cookie")) {
      for (auto& c : tsyproxy::ReadCookies(before)) {
        if (c.first != tsyproxy::kAuthCookie) want.push_back(std::move(c));
      }
    }
    Check(tsyproxy::ReadCookies(h) == want);
    const auto* cookie = lines("Cookie");
    Check(want.empty() ? cookie == nullptr : cookie != nullptr && cookie->size() == 1);
  }

  Check(out.host == target.host && out.url.scheme == target.scheme && out.url.host == target.host &&
        out.url.path.starts_with(target.path) && out.url.raw_query.starts_with(target.raw_query));
  // A path keeps every segment below the target's (one "/" between them).
  if (u && in.target.starts_with("/")) {
    Check(out.url.path ==
          (target.path.ends_with("/") ? target.path + u->path.substr(1) : target.path + u->path));
  }
}

// A cookie as written reads back and writes the same.
void CheckWritten(const std::string& line) {
  Check(httputil::ValidHeaderValue(line));
  auto c = tsyproxy::ParseSetCookie(line);
  Check(c.has_value());
  Check(tsyproxy::WriteSetCookie(*c) == line);
}

void CheckSetCookies(const HeaderMap& in) {
  if (const auto* v = Values(in, "Set-Cookie")) {
    for (const std::string& line : *v) {
      auto c = tsyproxy::ParseSetCookie(line);
      if (!c) continue;
      Check(httputil::ValidHeaderName(c->Name) && ValidCookieValue(c->Value));
      const std::string w = tsyproxy::WriteSetCookie(*c);
      if (!w.empty()) CheckWritten(w);
    }
  }
  HeaderMap h = in;
  tsyproxy::MungeSetCookies(h);
  HeaderMap others = in, others_after = h;
  others.erase("Set-Cookie");
  others_after.erase("Set-Cookie");
  Check(others == others_after);
  if (const auto* v = Values(h, "Set-Cookie")) {
    Check(!v->empty() && v->size() <= in.at("Set-Cookie").size());
    for (const std::string& line : *v) {
      CheckWritten(line);
      auto c = tsyproxy::ParseSetCookie(line);
      Check(c->Name != tsyproxy::kAuthCookie && !c->HttpOnly);
    }
  }
  HeaderMap again = h;
  tsyproxy::MungeSetCookies(again);
  Check(again == h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input in = Read(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckCookies(in.header);
  auto auth = tsyproxy::ParseAuth(in.header);
  CheckAuth(in.header, auth);

  httputil::URL target = *httputil::URL::Parse("http://device:8080/base/?t=1");
  if (auth) {
    if (auto t = tsyproxy::CheckClaims(*auth)) target = *t;
  }
  CheckDirect(in, target, true);
  CheckDirect(in, target, false);
  CheckSetCookies(in.header);
  return 0;
}
