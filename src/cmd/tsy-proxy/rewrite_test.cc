#include "cmd/tsy-proxy/rewrite.h"

#include <gtest/gtest.h>

#include "pellix/tessary/token/token.h"

namespace tsyproxy {
namespace {

std::string Token(const std::string& address, const std::string& url) {
  pellix::tessary::token::Claims c;
  c.Audience = "node-1";
  c.Address = address;
  c.URL = url;
  c.ExpiresAt = 4102444800;
  return pellix::tessary::token::SignedString(c, "key");
}

TEST(ParseAuth, TheHeaderOnceThereIsTheOnlyPlaceLookedAt) {
  const std::string good = Token("10.0.0.1", "http://d/");
  struct Case {
    HeaderMap h;
    std::string err;  // "" when a token is read
    bool from_header;
  };
  const std::vector<Case> cases = {
      {{{"X-Dellwyn-Auth", {""}}, {"Cookie", {"pellix_tsy_token=" + good}}},
       "auth not found",
       true},
      {{{"X-Dellwyn-Auth", {good}}}, "", true},
      {{{"Cookie", {"a=1; pellix_tsy_token=" + good, "pellix_tsy_token=x"}}}, "", false},
      {{{"Cookie", {"a=1"}}}, "auth not found", false},
      {{}, "auth not found", false},
      {{{"X-Dellwyn-Auth", {"aaa.bbb"}}}, "auth token is malformed", true},
      {{{"Cookie", {"pellix_tsy_token=not-a-token"}}}, "auth token is malformed", false},
  };
  for (const Case& c : cases) {
    auto a = ParseAuth(c.h);
    if (!c.err.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Token, good);
    EXPECT_EQ(a->Remote, "10.0.0.1");
    EXPECT_EQ(a->Node, "node-1");
    EXPECT_EQ(a->URL, "http://d/");
    EXPECT_EQ(a->FromHeader, c.from_header);
  }
}

TEST(CheckClaims, EachRefusalHasItsText) {
  struct Case {
    std::string remote, url, err;
  };
  for (const Case& c : std::vector<Case>{
           {"", "http://d/", "missing remote"},
           {"10.0.0.1", "", "missing url"},
           {"10.0.0.1", "ftp://d/", "unsupported url scheme"},
           {"10.0.0.1", "http:opaque", "unsupported opaque url"},
           {"10.0.0.1", "http://u:p@d/", "unsupported url user"},
           {"10.0.0.1", "http:///path", "unsupported url host"},
           {"10.0.0.1", "http://d/#frag", "unsupported url fragment"},
           {"10.0.0.1", "HTTPS://d:8443/base?k=v", ""},
       }) {
    Auth a{.Token = "t", .Remote = c.remote, .Node = "n", .URL = c.url, .FromHeader = false};
    auto u = CheckClaims(a);
    if (c.err.empty()) {
      ASSERT_TRUE(u) << c.url << ": " << u.error().Text();
      EXPECT_EQ(u->scheme, "https");
    } else {
      ASSERT_FALSE(u) << c.url;
      EXPECT_EQ(u.error().Text(), c.err) << c.url;
    }
  }
  Auth bad{.Token = "t", .Remote = "r", .Node = "n", .URL = "http://d/%zz", .FromHeader = false};
  auto u = CheckClaims(bad);
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().Text().find("parse"), std::string::npos) << u.error().Text();
}

TEST(RewriteURL, PathsJoinBelowTheTargetAndQueriesFollowIt) {
  struct Case {
    std::string target, request, want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://d/base/?k=v", "/a/b?x=1", "http://d/base/a/b?k=v&x=1"},
           {"http://d/base", "a", "http://d/base/a"},
           {"http://d/base", "/a", "http://d/base/a"},
           {"https://d:8443", "/a?x=1", "https://d:8443/a?x=1"},
           {"http://d/?k=v", "/", "http://d/?k=v"},
           // A request's path keeps every segment, a "//" at its start too.
           {"http://d/base/?k=v", "//images/x.png", "http://d/base//images/x.png?k=v"},
           {"http://d/base/", "//a", "http://d/base//a"},
           {"http://d/base", "//a", "http://d/base//a"},
           {"http://d", "//a", "http://d//a"},
           {"http://d/base/", "/a//b", "http://d/base/a//b"},
           {"http://d/base/", "//u@h/p", "http://d/base//u@h/p"},
           {"http://d/base/", "//a:b/c?x=1", "http://d/base//a:b/c?x=1"},
       }) {
    auto t = httputil::URL::Parse(c.target);
    auto u = httputil::URL::ParseRequestURI(c.request);
    ASSERT_TRUE(t && u) << c.request;
    RewriteURL(*u, *t);
    EXPECT_EQ(u->String(), c.want) << c.target << " + " << c.request;
    // The node reads the text back to the same host and path.
    auto back = httputil::URL::Parse(u->String());
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(back->host, t->host) << c.want;
    EXPECT_EQ(back->RequestURI(), u->RequestURI()) << c.want;
  }
}

TEST(Direct, TheRequestGoesTowardTheTargetWithoutTokenOrHopByHopLines) {
  auto target = httputil::URL::Parse("https://dev.local:8443/ui/?k=v");
  ASSERT_TRUE(target);
  Outgoing out;
  out.url = *httputil::URL::Parse("/page?x=1");
  out.header = {{"Origin", {"https://appliance.example"}},
                {"Referer", {"https://appliance.example/prev?y=2"}},
                {"Connection", {"keep-alive, X-Private"}},
                {"X-Private", {"drop me"}},
                {"Keep-Alive", {"timeout=5"}},
                {"Te", {"trailers, deflate"}},
                {"Cookie", {"a=1; pellix_tsy_token=secret", "b=\"x y\""}},
                {"Accept", {"*/*"}}};
  Direct(out, *target, /*token_from_header=*/false);
  EXPECT_EQ(out.host, "dev.local:8443");
  EXPECT_EQ(out.url.String(), "https://dev.local:8443/ui/page?k=v&x=1");
  const HeaderMap want = {{"Accept", {"*/*"}},
                          {"Cookie", {"a=1; b=\"x y\""}},
                          {"Origin", {"https://dev.local:8443"}},
                          {"Referer", {"https://dev.local:8443/ui/prev?k=v&y=2"}},
                          {"Te", {"trailers"}},
                          {"User-Agent", {""}}};
  EXPECT_EQ(out.header, want);

  // An upgrade keeps its pair; a token in the header leaves with the header, cookies stay.
  Outgoing up;
  up.url = *httputil::URL::Parse("/ws");
  up.header = {{"Connection", {"Upgrade"}},
               {"Upgrade", {"websocket"}},
               {"User-Agent", {"ua"}},
               {"X-Dellwyn-Auth", {"secret"}},
               {"Cookie", {"pellix_tsy_token=other"}}};
  Direct(up, *target, /*token_from_header=*/true);
  const HeaderMap want_up = {{"Connection", {"Upgrade"}},
                             {"Cookie", {"pellix_tsy_token=other"}},
                             {"Upgrade", {"websocket"}},
                             {"User-Agent", {"ua"}}};
  EXPECT_EQ(up.header, want_up);

  // Upgrade without Connection naming it is a hop-by-hop line like any other.
  Outgoing plain;
  plain.header = {{"Upgrade", {"websocket"}}, {"Cookie", {"pellix_tsy_token=t"}}};
  Direct(plain, *target, false);
  EXPECT_EQ(plain.header, (HeaderMap{{"User-Agent", {""}}}));
}

TEST(MungeSetCookies, TheTokensCookieIsDroppedAndHttpOnlyCleared) {
  HeaderMap h = {
      {"Set-Cookie",
       {"pellix_tsy_token=t; Path=/",
        "sid=abc; Path=/app; Domain=.dev.local; HttpOnly; Secure; SameSite=Lax; "
        "Max-Age=60; Odd=1",
        "gone=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "=novalue", "bad name=1", "q=\"quoted\""}},
      {"Content-Type", {"text/html"}}};
  MungeSetCookies(h);
  const std::vector<std::string> want = {
      "sid=abc; Path=/app; Domain=dev.local; Max-Age=60; Secure; SameSite=Lax",
      "gone=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "q=quoted"};
  EXPECT_EQ(h["Set-Cookie"], want);
  EXPECT_EQ(h["Content-Type"], std::vector<std::string>{"text/html"});

  HeaderMap only = {{"Set-Cookie", {"pellix_tsy_token=t"}}};
  MungeSetCookies(only);
  EXPECT_EQ(only.count("Set-Cookie"), 0u);
}

TEST(CheckUpgrade, TheAnswerMustSwitchToTheProtocolAsked) {
  const HeaderMap ws = {{"Connection", {"keep-alive, Upgrade"}}, {"Upgrade", {"websocket"}}};
  struct Case {
    HeaderMap request, answer;
    std::string err;  // "" when the upgrade passes
  };
  const std::vector<Case> cases = {
      {ws, {{"Connection", {"Upgrade"}}, {"Upgrade", {"WebSocket"}}}, ""},
      {ws,
       {{"Connection", {"Upgrade"}}, {"Upgrade", {"h2c"}}},
       "device switched to protocol \"h2c\" when \"websocket\" was asked"},
      {ws,
       {{"Upgrade", {"websocket"}}},
       "device switched to protocol \"\" when \"websocket\" was asked"},
      {{{"Upgrade", {"websocket"}}},
       {{"Connection", {"Upgrade"}}, {"Upgrade", {"websocket"}}},
       "device switched to protocol \"websocket\" when \"\" was asked"},
      {{}, {}, "device switched to protocol \"\" when \"\" was asked"},
      {ws,
       {{"Connection", {"Upgrade"}}, {"Upgrade", {"web\x01socket"}}},
       "device switched to protocol \"web\\x01socket\" when \"websocket\" was asked"},
  };
  for (const Case& c : cases) {
    base::Status st = CheckUpgrade(c.request, c.answer);
    EXPECT_EQ(st ? "" : st.error().Text(), c.err);
  }
}

TEST(ChunkedOnly, OnlyALoneChunkedCodingIsReadable) {
  struct Case {
    std::vector<std::string> lines;  // empty: no Transfer-Encoding line
    bool readable;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"chunked"}, true},
      {{" Chunked "}, true},
      {{"gzip"}, false},
      {{"identity"}, false},
      {{"chunked, identity"}, false},
      {{"gzip, chunked"}, false},
      {{"gzip", "chunked"}, false},
      {{"chunked", "chunked"}, false},
      {{""}, false},
  };
  for (const Case& c : cases) {
    HeaderMap h;
    if (!c.lines.empty()) h["Transfer-Encoding"] = c.lines;
    EXPECT_EQ(ChunkedOnly(h), c.readable) << ::testing::PrintToString(c.lines);
  }
}

}  // namespace
}  // namespace tsyproxy
