#include "httputil/url.h"

#include <gtest/gtest.h>

namespace httputil {
namespace {

TEST(URLTest, ParseAndCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://host/api/v3.7/", "https://host/api/v3.7/"},
      {"HTTPS://Host:8443/a%2Fb/c?x=1#f", "https://Host:8443/a%2Fb/c?x=1#f"},
      {"https://host", "https://host"},
      {"/", "/"},
      {"", ""},
      {"https://[::1]:443/p", "https://[::1]:443/p"},
      {"http://u:p@h/x?", "http://u:p@h/x?"},
      {"https://h/a b", "https://h/a%20b"},
  };
  for (const auto& c : cases) {
    auto u = URL::Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->String(), c.out) << c.in;
  }
}

TEST(URLTest, ParseErrors) {
  const char* bad[] = {"://x",         "http://a b/", "http://h:8x/", "http://[::1/",
                       "http://h/%zz", "http://h/\n", "/a/%"};
  for (const char* in : bad) {
    auto u = URL::Parse(in);
    EXPECT_FALSE(u) << in;
    if (!u) {
      EXPECT_TRUE(u.error().Text().starts_with("parse \"")) << u.error().Text();
    }
  }
}

TEST(URLTest, ARequestTargetThatBeginsWithASlashIsAPath) {
  struct Case {
    const char* in;
    const char* host;
    const char* path;
    const char* query;
  } cases[] = {
      {"//images/x.png", "", "//images/x.png", ""},
      {"//a", "", "//a", ""},
      {"/a//b", "", "/a//b", ""},
      {"//u@h/p", "", "//u@h/p", ""},
      {"//a:b/c", "", "//a:b/c", ""},
      {"///x?q=1", "", "///x", "q=1"},
      {"//h?x=//y", "", "//h", "x=//y"},
      // The absolute form names its host as Parse reads it.
      {"http://dev:8080//a//b?x=1", "dev:8080", "//a//b", "x=1"},
  };
  for (const auto& c : cases) {
    auto u = URL::ParseRequestURI(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_FALSE(u->has_user) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->RequestURI(), std::string(c.path) + (*c.query ? "?" : "") + c.query) << c.in;
  }
  // A reference that begins with "//" names a host.
  auto ref = URL::Parse("//images/x.png");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->host, "images");
  EXPECT_FALSE(URL::ParseRequestURI("/a/%zz"));
  EXPECT_FALSE(URL::ParseRequestURI("http://a b/"));
}

TEST(URLTest, HostnameAndPort) {
  auto u = URL::Parse("https://[fe80::1]:8443/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Hostname(), "fe80::1");
  EXPECT_EQ(u->Port(), "8443");
  u = URL::Parse("https://appliance.example/");
  EXPECT_EQ(u->Hostname(), "appliance.example");
  EXPECT_EQ(u->Port(), "");
}

TEST(URLTest, ResolveBelowBase) {
  struct Case {
    const char* base;
    const char* ref;
    const char* out;
  } cases[] = {
      {"https://h/api/v3.7/", "./nodes", "https://h/api/v3.7/nodes"},
      {"https://h/api/v3.7/", "./", "https://h/api/v3.7/"},
      {"https://h/api/v3.7/", "./groups/", "https://h/api/v3.7/groups/"},
      {"https://h/api/v3.7/", "./groups/%2E%2E", "https://h/api/v3.7/groups/%2E%2E"},
      {"https://h/api/v3.7/", "./groups/..", "https://h/api/v3.7/"},
      {"https://h/api/v3.7/", "./a%20b%2Fc", "https://h/api/v3.7/a%20b%2Fc"},
      {"https://h/api/v2.2?q=1#f", "./conns", "https://h/api/conns"},
      {"https://h/api/v2.2/?q=1#f", "./conns", "https://h/api/v2.2/conns"},
      {"https://h", "./state", "https://h/state"},
      {"/", "./state", "/state"},
      {"https://h/a/b/", "./certs//export", "https://h/a/b/certs//export"},
  };
  for (const auto& c : cases) {
    auto base = URL::Parse(c.base);
    auto ref = URL::Parse(c.ref);
    ASSERT_TRUE(base && ref) << c.base << " " << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.out) << c.base << " + " << c.ref;
  }
}

TEST(URLTest, Escaping) {
  EXPECT_EQ(PathEscape("a b/c;d,e?f%g"), "a%20b%2Fc%3Bd%2Ce%3Ff%25g");
  EXPECT_EQ(PathEscape("-._~$&+:=@"), "-._~$&+:=@");
  EXPECT_EQ(PathEscape("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(QueryEscape("x y&z"), "x+y%26z");
  EXPECT_EQ(QueryEscape("aa:bb"), "aa%3Abb");
  EXPECT_EQ(QueryEscape("-._~*"), "-._~%2A");
  EXPECT_EQ(*QueryUnescape("x+y%26z"), "x y&z");
  EXPECT_FALSE(QueryUnescape("%4"));
}

struct ObfuscateCase {
  std::string_view in, want;
};

TEST(ObfuscateURLTest, Table) {
  const ObfuscateCase cases[] = {
      {"https://h/p?user=bob&password=s3cr%20t&next=/x",
       "https://h/p?user=bob&password=********&next=/x"},
      {"password=abc", "password=********"},
      {"https://h/?password=", "https://h/?password="},
      {"https://h/?password=&a=1", "https://h/?password=&a=1"},
      {"https://h/?oldpassword=x&my_password=y&pass2password=z",
       "https://h/?oldpassword=x&my_password=y&pass2password=z"},
      {"https://h/?Password=x&PASSWORD=y", "https://h/?Password=x&PASSWORD=y"},
      {"https://h/?password=a&x=1&password=b",
       "https://h/?password=********&x=1&password=********"},
      {"https://h/#password=a/b?c", "https://h/#password=********"},
      {"a.password=1;password=2", "a.password=********"},
      {"https://h/plain", "https://h/plain"},
      {"", ""},
  };
  for (const ObfuscateCase& c : cases) EXPECT_EQ(ObfuscateURL(c.in), c.want) << c.in;
}

TEST(ObfuscateURLTest, LongValue) {
  std::string url = "https://h/?password=" + std::string(1 << 20, 'p') + "&a=1";
  EXPECT_EQ(ObfuscateURL(url), "https://h/?password=********&a=1");
}

}  // namespace
}  // namespace httputil
