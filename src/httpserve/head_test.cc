#include "httpserve/head.h"

#include <gtest/gtest.h>

#include <string>

namespace httpserve {
namespace {

// The two sets of rules the programs choose: a large head and 400 for a body whose end cannot be
// known, or a small head and 501 for every coding but a lone chunked.
const HeadRules kLarge{.header_limit = 1 << 20, .other_codings = 501, .unframed = 400};
const HeadRules kSmall{.header_limit = 64 << 10, .other_codings = 501, .unframed = 501};

// The head of bytes given whole, or its refusal; 0 while more is needed.
std::expected<Head, int> Parse(const std::string& bytes, const HeadRules& rules,
                               size_t* used = nullptr) {
  RequestParser p(rules);
  auto step = p.PutHead(bytes);
  if (used) *used = step.used;
  if (step.state == RequestParser::State::kRefused) return std::unexpected(step.status);
  if (step.state == RequestParser::State::kMore) return std::unexpected(0);
  return p.head();
}

TEST(HeadTest, RefusalsUnderBothRules) {
  struct Case {
    std::string name, bytes;
    int large, small;  // 0: accepted
  };
  const std::string big(70 << 10, 'a');
  const Case cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0},
      {"garbage", "GARBAGE\r\n\r\n", 400, 400},
      {"no version", "GET /\r\nHost: h\r\n\r\n", 400, 400},
      {"version 2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400, 400},
      {"version 9.9", "GET / HTTP/9.9\r\nHost: h\r\n\r\n", 400, 400},
      {"version 1", "GET / HTTP/1\r\nHost: h\r\n\r\n", 400, 400},
      {"bare LF", "GET / HTTP/1.1\nHost: h\n\n", 400, 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: h\0x\r\n\r\n", 29), 400, 400},
      {"blank in a name", "GET / HTTP/1.1\r\nHost: h\r\nBad Header: x\r\n\r\n", 400, 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, 400},
      {"no Host in 1.0", "GET / HTTP/1.0\r\n\r\n", 0, 0},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400, 400},
      {"two Hosts in 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, 400},
      {"relative target", "GET foo HTTP/1.1\r\nHost: h\r\n\r\n", 400, 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, 400},
      {"cut escape", "GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n", 400, 400},
      {"bad escape in the query", "GET /a?q=%zz HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0},
      {"absolute without a host", "GET http:/x HTTP/1.1\r\nHost: h\r\n\r\n", 400, 400},
      {"absolute with a bad escape", "GET http://h/%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, 400},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, 400},
      {"two equal lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", 0, 0},
      {"a list of lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 2\r\n\r\n", 400, 400},
      {"negative length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400, 400},
      {"length over 63 bits",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n", 400, 400},
      {"length over 64 bits",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", 400, 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400,
       400},
      {"length before chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       400},
      {"length after gzip",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", 400,
       400},
      {"gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400, 501},
      {"identity", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n", 400, 501},
      {"chunked, identity",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400, 501},
      {"chunked, chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400, 501},
      {"gzip, chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       501, 501},
      {"gzip then chunked on two lines",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       501, 501},
      {"chunked in capitals", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n", 0,
       0},
      {"a head over the small limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(40 << 10, 'a') +
           "\r\nY: " + std::string(40 << 10, 'a') + "\r\n\r\n",
       0, 431},
      {"a field longer than a line may be", "GET / HTTP/1.1\r\nHost: h\r\nX: " + big + "\r\n\r\n",
       431, 431},
      {"a target over the large limit",
       "GET /" + std::string(2 << 20, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 431, 431},
  };
  for (const Case& c : cases) {
    auto large = Parse(c.bytes, kLarge);
    auto small = Parse(c.bytes, kSmall);
    EXPECT_EQ(large ? 0 : large.error(), c.large) << c.name;
    EXPECT_EQ(small ? 0 : small.error(), c.small) << c.name;
  }
}

TEST(HeadTest, AcceptedHeadsCarryTheirFormFramingAndExpectation) {
  struct Case {
    std::string name, bytes;
    TargetForm form;
    Framing framing;
    int64_t length;
    bool keep_alive, expect_continue;
  };
  const Case cases[] = {
      {"origin", "GET /a?b HTTP/1.1\r\nHost: h\r\n\r\n", TargetForm::kOrigin, Framing::kNone, 0,
       true, false},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", TargetForm::kAsterisk, Framing::kNone,
       0, true, false},
      {"absolute", "GET http://x.y/p HTTP/1.1\r\nHost: h\r\n\r\n", TargetForm::kAbsolute,
       Framing::kNone, 0, true, false},
      {"authority", "CONNECT x:443 HTTP/1.1\r\nHost: h\r\n\r\n", TargetForm::kAuthority,
       Framing::kNone, 0, true, false},
      {"length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n", TargetForm::kOrigin,
       Framing::kLength, 12, true, false},
      {"length zero", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       TargetForm::kOrigin, Framing::kNone, 0, true, false},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       TargetForm::kOrigin, Framing::kChunked, 0, true, false},
      {"close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", TargetForm::kOrigin,
       Framing::kNone, 0, false, false},
      {"close among others", "GET / HTTP/1.1\r\nHost: h\r\nConnection: TE, Close\r\n\r\n",
       TargetForm::kOrigin, Framing::kNone, 0, false, false},
      {"1.0", "GET / HTTP/1.0\r\n\r\n", TargetForm::kOrigin, Framing::kNone, 0, false, false},
      {"1.0 kept", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", TargetForm::kOrigin,
       Framing::kNone, 0, true, false},
      {"continue", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n",
       TargetForm::kOrigin, Framing::kLength, 5, true, true},
      {"continue in a list",
       "PUT / HTTP/1.1\r\nHost: h\r\nExpect: x=1, 100-continue\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       TargetForm::kOrigin, Framing::kChunked, 0, true, true},
      {"continue without a body", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n",
       TargetForm::kOrigin, Framing::kNone, 0, true, false},
      {"continue in 1.0", "PUT / HTTP/1.0\r\nContent-Length: 1\r\nExpect: 100-continue\r\n\r\n",
       TargetForm::kOrigin, Framing::kLength, 1, false, false},
      {"another expectation", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nExpect: x\r\n\r\n",
       TargetForm::kOrigin, Framing::kLength, 1, true, false},
  };
  for (const Case& c : cases) {
    for (const HeadRules& rules : {kLarge, kSmall}) {
      auto h = Parse(c.bytes, rules);
      ASSERT_TRUE(h) << c.name << ": " << h.error();
      EXPECT_EQ(h->form, c.form) << c.name;
      EXPECT_EQ(h->framing, c.framing) << c.name;
      EXPECT_EQ(h->length, c.length) << c.name;
      EXPECT_EQ(h->keep_alive, c.keep_alive) << c.name;
      EXPECT_EQ(h->expect_continue, c.expect_continue) << c.name;
    }
  }
}

// A head arriving in runs is taken as it comes (what the parser took is not given again);
// what follows it stays the caller's.
TEST(HeadTest, HeadsInRunsAndWhatFollows) {
  const std::string wire =
      "POST /x HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 3\r\n\r\nabcGET";
  const size_t head = wire.find("abc");
  for (size_t run : {1, 5, 19}) {
    RequestParser p(kLarge);
    size_t taken = 0;
    RequestParser::HeadStep step;
    for (size_t have = run; step.state == RequestParser::State::kMore; have += run) {
      step = p.PutHead(std::string_view(wire).substr(taken, std::min(have, wire.size()) - taken));
      taken += step.used;
      ASSERT_TRUE(have < head || step.state == RequestParser::State::kHead) << have;
    }
    EXPECT_EQ(taken, head) << run;
  }
  RequestParser p(kLarge);
  auto step = p.PutHead(wire);
  ASSERT_EQ(step.state, RequestParser::State::kHead);
  EXPECT_EQ(step.used, head);
  EXPECT_EQ(p.head().method, "POST");
  EXPECT_EQ(p.head().target, "/x");
  EXPECT_EQ(
      p.head().fields,
      (std::vector<Field>{{"Host", "h"}, {"X-A", "1"}, {"x-a", "2"}, {"Content-Length", "3"}}));
  EXPECT_EQ(p.head().Get("x-A"), "1");
  // The parser is ready for the next request once reset.
  p.Reset();
  step = p.PutHead("GET / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(step.state, RequestParser::State::kHead);
  EXPECT_EQ(p.head().version, 10u);
}

// Chunked bodies: data decoded across runs and small buffers, trailers kept, the framing's
// faults reported; a framing line that never ends is refused once it passes the head's limit,
// instead of being buffered without end.
TEST(HeadTest, ChunkedBodies) {
  struct Case {
    std::string name, body;
    std::string data;   // decoded
    std::string error;  // of the framing
    std::vector<Field> trailers;
  };
  const HeadRules rules{.header_limit = 1024, .other_codings = 501, .unframed = 400};
  const Case cases[] = {
      {"two chunks", "3\r\nabc\r\n4;ext=\"a b\"\r\ndefg\r\n0\r\n\r\n", "abcdefg", "", {}},
      {"trailers",
       "2\r\nhi\r\n0\r\nX-Sum: 2\r\nY: z\r\n\r\n",
       "hi",
       "",
       {{"X-Sum", "2"}, {"Y", "z"}}},
      {"size not hexadecimal", "zz\r\nabc\r\n0\r\n\r\n", "", "bad chunk", {}},
      {"data longer than its size", "3\r\nabcdef\r\n0\r\n\r\n", "abc", "bad chunk", {}},
      {"size over 64 bits", "fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n", "", "bad chunk", {}},
      {"bad extension", "3;=x\r\nabc\r\n0\r\n\r\n", "", "bad chunk extension", {}},
      {"an endless size line", "3" + std::string(4096, '0'), "", "bad chunk", {}},
      {"an endless extension", "3;" + std::string(4096, 'e'), "", "bad chunk", {}},
      {"an endless trailer", "1\r\na\r\n0\r\nX: " + std::string(4096, 't'), "a", "bad chunk", {}},
  };
  for (const Case& c : cases) {
    for (size_t run : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      RequestParser p(rules);
      ASSERT_EQ(p.PutHead("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n").state,
                RequestParser::State::kHead);
      std::string have, data, error;
      char out[2];
      for (size_t at = 0; at < c.body.size() && error.empty() && !p.Ended();) {
        const size_t n = std::min(run, c.body.size() - at);
        have.append(c.body, at, n);
        at += n;
        // Decode what is at hand into the small buffer until nothing more moves.
        for (;;) {
          auto step = p.PutChunked(have, out, sizeof out);
          have.erase(0, step.used);
          data.append(out, step.got);
          if (!step.failed) {
            error = step.failed.error().Text();
            EXPECT_TRUE(step.failed.error().Is(base::ErrorKind::kInvalidArgument)) << c.name;
            break;
          }
          if (p.Ended() || (step.used == 0 && step.got == 0)) break;
        }
      }
      EXPECT_EQ(data, c.data) << c.name << " in runs of " << run;
      EXPECT_EQ(error, c.error) << c.name << " in runs of " << run;
      EXPECT_EQ(p.Ended(), c.error.empty()) << c.name;
      if (p.Ended()) {
        EXPECT_EQ(p.Trailers(), c.trailers) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace httpserve
