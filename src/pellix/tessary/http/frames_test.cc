// The frame rules both ends follow.
#include "pellix/tessary/http/frames.h"

#include <gtest/gtest.h>

namespace pellix::tessary::http {
namespace {

KVList KVs(std::initializer_list<std::pair<const char*, const char*>> lines) {
  KVList out;
  for (auto [k, v] : lines) {
    KV* kv = out.Add();
    kv->set_key(k);
    kv->set_value(v);
  }
  return out;
}

std::vector<std::string> Lines(const KVList& kvs) {
  std::vector<std::string> out;
  for (const KV& kv : kvs) out.push_back(kv.key() + ": " + kv.value());
  return out;
}

TEST(FramesTest, KVListsReadIntoCanonicalKeysAndListInByteOrder) {
  struct Case {
    const char* name;
    KVList in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"values of one key keep their order",
       KVs({{"Accept", "text/html"}, {"Accept", "*/*"}}),
       {"Accept: text/html", "Accept: */*"}},
      {"keys take the canonical form",
       KVs({{"content-type", "text/plain"}, {"x-a-b", "1"}}),
       {"Content-Type: text/plain", "X-A-B: 1"}},
      {"keys in ascending byte order",
       KVs({{"Location", "/x"}, {"Content-Type", "a"}, {"Cache-Control", "no-store"}}),
       {"Cache-Control: no-store", "Content-Type: a", "Location: /x"}},
      {"a key that is no header name stays unchanged",
       KVs({{"bad key", "v"}, {"a", "1"}}),
       {"A: 1", "bad key: v"}},
      {"an empty list", KVs({}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap m;
    AddKVs(c.in, m);
    KVList out;
    ListHeader(m, &out);
    EXPECT_EQ(Lines(out), c.want);
  }
}

TEST(FramesTest, HeaderKeysAreSortedByByteValueEachOnce) {
  std::vector<std::string> l;
  for (const char* s : {"b", "B", "a", "b", "_", "A"}) l = StringInsertSort(std::move(l), s);
  EXPECT_EQ(l, (std::vector<std::string>{"A", "B", "_", "a", "b"}));
  std::map<std::string, int, std::greater<>> reversed{{"x", 1}, {"m", 2}, {"a", 3}};
  EXPECT_EQ(HeaderKeys(reversed), (std::vector<std::string>{"a", "m", "x"}));
}

TEST(FramesTest, DeclaredTrailersTakeOnlyTheirOwnLines) {
  NameList names;
  *names.Add() = "x-sum";
  *names.Add() = "X-Other";
  HeaderMap node, caller;
  DeclareTrailers(names, node, /*canonical=*/false);
  DeclareTrailers(names, caller, /*canonical=*/true);
  EXPECT_EQ(HeaderKeys(node), (std::vector<std::string>{"X-Other", "x-sum"}));
  EXPECT_EQ(HeaderKeys(caller), (std::vector<std::string>{"X-Other", "X-Sum"}));
  // Keys match byte for byte: a line in another case, or under a name not declared, is dropped.
  MergeTrailer(KVs({{"x-sum", "1"}, {"X-Sum", "2"}, {"x-sum", "3"}, {"X-New", "4"}}), node);
  KVList out;
  ListHeader(node, &out);
  EXPECT_EQ(Lines(out), (std::vector<std::string>{"x-sum: 1", "x-sum: 3"}));
  NameList listed;
  ListTrailerNames(node, &listed);
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.end()),
            (std::vector<std::string>{"X-Other", "x-sum"}));
}

TEST(FramesTest, MemberKindsNameTheFramesMember) {
  HttpStream_Request rq;
  EXPECT_EQ(MemberKind(rq), "<nil>");
  rq.mutable_chunk();
  EXPECT_EQ(MemberKind(rq), "HttpStream_Request_Chunk");
  rq.mutable_trailer();
  EXPECT_EQ(MemberKind(rq), "HttpStream_Request_Trailer");
  HttpStream_Response rs;
  rs.mutable_header();
  EXPECT_EQ(MemberKind(rs), "HttpStream_Response_Header");
}

TEST(FramesTest, LinesThatCouldChangeTheMessageAreRefusedWithoutTheirValue) {
  struct Case {
    std::string key, value, want;  // want "": accepted
  };
  const Case cases[] = {
      {"X-Ok", "a\tb c", ""},
      {"X-Cr", "a\rb", "invalid header field value for \"X-Cr\""},
      {"X-Lf", "a\nSet-Cookie: x", "invalid header field value for \"X-Lf\""},
      {"X-Nul", std::string("a\0b", 3), "invalid header field value for \"X-Nul\""},
      {"X\r\nInjected", "v", "invalid header field name \"X\\r\\nInjected\""},
      {"Bad Name", "v", "invalid header field name \"Bad Name\""},
      {"", "v", "invalid header field name \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    HeaderMap m{{c.key, {c.value}}};
    auto st = CheckFields(m, "header");
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(FramesTest, URLPasswordsAreMasked) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://dev/login?user=a&password=s3cret&x=1",
       "http://dev/login?user=a&password=********&x=1"},
      {"http://admin:s3cret@dev:8080/x?password=", "http://admin:********@dev:8080/x?password="},
      {"https://admin@dev/", "https://admin@dev/"},
      {"http://a:b@c@dev/p@q", "http://a:********@dev/p@q"},
      {"http://dev/x?mypassword=keep", "http://dev/x?mypassword=keep"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(MaskURL(in), want) << in;
}

}  // namespace
}  // namespace pellix::tessary::http
