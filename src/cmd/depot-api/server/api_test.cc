#include "cmd/depot-api/server/api.h"

#include <gtest/gtest.h>

namespace depotapi::server {
namespace {

TEST(CheckKeyTest, Table) {
  struct Case {
    std::string key;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"/docs/a.txt", nullptr},
      {"//docs///b.txt", nullptr},
      {"/", nullptr},
      {"/docs/", nullptr},
      {"/a..b/.c/d.", nullptr},
      {"/caf\xc3\xa9", nullptr},
      {"/.", "server.API key with a dot segment: \"/.\""},
      {"/..", "server.API key with a dot segment: \"/..\""},
      {"/a/../b", "server.API key with a dot segment: \"/a/../b\""},
      {"/a/./", "server.API key with a dot segment: \"/a/./\""},
      {"..", "server.API key with a dot segment: \"..\""},
      {std::string("/a\0b", 4), "server.API key with a NUL byte: \"/a\\x00b\""},
      {"/bad\xff", "server.API key that is not UTF-8: \"/bad\\xff\""},
      {"/\xc0\xae\xc0\xae/x", "server.API key that is not UTF-8: \"/\\xc0\\xae\\xc0\\xae/x\""},
      {"/d/.x.tmp-0123456789abcdef",
       "server.API key of a temporary file: \"/d/.x.tmp-0123456789abcdef\""},
      {"/d/.x.tmp-0123456789abcdef/", nullptr},
  };
  for (const Case& c : cases) {
    auto st = CheckKey(c.key);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st) << c.key;
    } else {
      ASSERT_FALSE(st) << c.key;
      EXPECT_EQ(st.error().Text(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace depotapi::server
