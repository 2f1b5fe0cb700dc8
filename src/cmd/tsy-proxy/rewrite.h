// The proxy's rules for one request, free of any I/O: where the token is read from and what its
// claims must say, how the request is rewritten toward the token's target URL, and how cookies
// and hop-by-hop header lines are treated on the way to the device and back.
//
// Thread safety: plain functions over values.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "httputil/url.h"
#include "pellix/tessary/http/frames.h"

namespace tsyproxy {

using pellix::tessary::http::HeaderMap;

inline constexpr const char* kAuthHeader = "X-Dellwyn-Auth";
inline constexpr const char* kAuthCookie = "pellix_tsy_token";

// One request's token and its claims, read without checking them.
struct Auth {
  std::string Token;
  std::string Remote;  // claim address: the node's cvvpn address
  std::string Node;    // claim aud: the node id
  std::string URL;     // claim url: the target URL
  bool FromHeader = false;
};

// The token from the header X-Dellwyn-Auth when the request has it (even empty), else from
// the first cookie pellix_tsy_token; "auth not found" when there is none, "auth token is
// malformed" when its claims cannot be read.
base::Result<Auth> ParseAuth(const HeaderMap& h);

// The target the claims name, checked: the first failure's text ("missing remote", "missing
// url", the URL parser's message, "unsupported url scheme", "unsupported opaque url",
// "unsupported url user", "unsupported url host", "unsupported url fragment").
base::Result<httputil::URL> CheckClaims(const Auth& a);

// u takes the target's scheme and host, its path is joined below the target's, and the
// target's query goes before u's.
void RewriteURL(httputil::URL& u, const httputil::URL& target);

// The request as it leaves for the device: header lines (canonical keys, Host apart), the
// target URL and the host value.
struct Outgoing {
  HeaderMap header;
  httputil::URL url;
  std::string host;
};

// Rewrites a request toward target: Origin and Referer, an empty User-Agent when it has none,
// the host and URL; removes the hop-by-hop lines (an upgrade keeps Connection: Upgrade and its
// Upgrade) and takes the token out: the header, or the token's cookie from the Cookie lines.
void Direct(Outgoing& out, const httputil::URL& target, bool token_from_header);

// The upgrade a request asks for: its Upgrade value when Connection names "upgrade", else "".
std::string UpgradeType(const HeaderMap& h);
// A 101 answer must switch to the protocol the request asked for (letter case aside): the
// error names both when it does not, or when the request asked for none.
base::Status CheckUpgrade(const HeaderMap& request, const HeaderMap& answer);
// True when the Transfer-Encoding lines name chunked and nothing else, or are absent.
bool ChunkedOnly(const HeaderMap& h);
// Removes the lines that Connection names, then Connection, Proxy-Connection, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding and Upgrade.
void RemoveHopByHop(HeaderMap& h);

// The cookies of the Cookie lines, in their order (pairs that cannot be read are dropped).
std::vector<std::pair<std::string, std::string>> ReadCookies(const HeaderMap& h);
// Reads the Set-Cookie lines, drops those of the token's cookie and those that cannot be read,
// and writes the others back with HttpOnly cleared.
void MungeSetCookies(HeaderMap& h);

// A Set-Cookie line as read and written back (unknown attributes are lost).
struct SetCookie {
  std::string Name, Value, Path, Domain, RawExpires;
  std::optional<int64_t> Expires;  // Unix seconds
  int MaxAge = 0;                  // 0: none; < 0: Max-Age=0
  bool Secure = false, HttpOnly = false;
  enum class SameSite { kNone, kDefault, kLax, kStrict, kNoneMode } Same = SameSite::kNone;
};
std::optional<SetCookie> ParseSetCookie(std::string_view line);
// "" when the cookie's name cannot be written.
std::string WriteSetCookie(const SetCookie& c);

}  // namespace tsyproxy
