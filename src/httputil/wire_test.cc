#include "httputil/wire.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "httputil/header.h"

namespace httputil {
namespace {

TEST(StatusLine, EveryCodeTheProgramsSend) {
  // The servers' own answers (refusals, the file server's conditional and range answers, the
  // object store's and the proxy's answers), then codes a device may send through the tunnel.
  const std::map<int, std::string> want = {
      {100, "HTTP/1.1 100 Continue\r\n"},
      {101, "HTTP/1.1 101 Switching Protocols\r\n"},
      {200, "HTTP/1.1 200 OK\r\n"},
      {206, "HTTP/1.1 206 Partial Content\r\n"},
      {304, "HTTP/1.1 304 Not Modified\r\n"},
      {400, "HTTP/1.1 400 Bad Request\r\n"},
      {403, "HTTP/1.1 403 Forbidden\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {412, "HTTP/1.1 412 Precondition Failed\r\n"},
      {413, "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {416, "HTTP/1.1 416 Requested Range Not Satisfiable\r\n"},
      {431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {500, "HTTP/1.1 500 Internal Server Error\r\n"},
      {501, "HTTP/1.1 501 Not Implemented\r\n"},
      {502, "HTTP/1.1 502 Bad Gateway\r\n"},
      {503, "HTTP/1.1 503 Service Unavailable\r\n"},
      {505, "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {204, "HTTP/1.1 204 No Content\r\n"},
      {418, "HTTP/1.1 418 I'm a teapot\r\n"},
      {511, "HTTP/1.1 511 Network Authentication Required\r\n"},
      // Codes without a phrase.
      {299, "HTTP/1.1 299 status code 299\r\n"},
      {599, "HTTP/1.1 599 status code 599\r\n"},
      {70000, "HTTP/1.1 70000 status code 70000\r\n"},
  };
  for (const auto& [code, line] : want) EXPECT_EQ(StatusLine(code), line) << code;
  EXPECT_EQ(StatusText(99), "");
  EXPECT_EQ(StatusText(-404), "");
}

TEST(Refusal, IsAWholeAnswerThatClosesTheConnection) {
  EXPECT_EQ(Refusal(431),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_EQ(Refusal(599),
            "HTTP/1.1 599 status code 599\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n599 status code 599");
}

TEST(BodyAllowed, InformationalNoContentAndNotModifiedHaveNone) {
  for (int code : {0, 99, 100, 101, 199, 204, 304}) EXPECT_FALSE(BodyAllowed(code)) << code;
  for (int code : {200, 205, 206, 303, 305, 404, 599}) EXPECT_TRUE(BodyAllowed(code)) << code;
}

TEST(HTTPDate, FormatsAndParses) {
  EXPECT_EQ(HTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HTTPDate(-11644473600), "Mon, 01 Jan 1601 00:00:00 GMT");
  for (int64_t t : {int64_t{0}, int64_t{784111777}, int64_t{4102444799}}) {
    EXPECT_EQ(ParseHTTPDate(HTTPDate(t)), t) << t;
  }
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  for (const char* bad :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT "}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
}

TEST(AppendFields, ValuesCannotEndTheirLineAndBadNamesAreLeftOut) {
  Header h;
  h.Add("X-Two", "a");
  h.Add("X-Two", "b");
  h.Set("X-Split", std::string("1\r\nInjected: 2\0x\n", 17));
  h.Set("Bad Name", "v");
  h.Set("X-Empty", "");
  std::string out = "start\r\n";
  AppendFields(out, h);
  EXPECT_EQ(out,
            "start\r\n"
            "X-Empty: \r\n"
            "X-Split: 1  Injected: 2 x \r\n"
            "X-Two: a\r\n"
            "X-Two: b\r\n");
}

TEST(SplitList, ElementsTrimmedAndEmptyOnesDropped) {
  struct Case {
    std::string list;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {" a ,\tb\t, c", {"a", "b", "c"}},
      {",, a ,,", {"a"}},
      {" , ", {}},
      {"keep-alive, Upgrade", {"keep-alive", "Upgrade"}},
      {"a b, c", {"a b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitList(c.list), c.want) << c.list;
}

TEST(HasToken, MatchesWholeElementsInAnyCase) {
  EXPECT_TRUE(HasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(HasToken("100-Continue", "100-continue"));
  EXPECT_TRUE(HasToken(" trailers ", "trailers"));
  EXPECT_FALSE(HasToken("upgrades", "upgrade"));
  EXPECT_FALSE(HasToken("no-upgrade", "upgrade"));
  EXPECT_FALSE(HasToken("", "upgrade"));
  EXPECT_FALSE(HasToken("up grade", "upgrade"));
}

// The rules the device client and the servers share: what an error names an exchange's
// operation, and which fields frame a body.
TEST(SharedFieldRules, OperationNamesAndFramingKeys) {
  const std::pair<std::string, std::string> ops[] = {
      {"", "Get"}, {"GET", "Get"}, {"DELETE", "Delete"}, {"get", "get"}, {"M-SEARCH", "M-search"}};
  for (const auto& [method, op] : ops) EXPECT_EQ(OpName(method), op) << method;
  for (const char* k : {"Content-Length", "Transfer-Encoding", "Trailer"}) {
    EXPECT_TRUE(IsFramingKey(k)) << k;
  }
  for (const char* k : {"Content-Type", "Te", "Host", "content-length", ""}) {
    EXPECT_FALSE(IsFramingKey(k)) << k;
  }
}

}  // namespace
}  // namespace httputil
