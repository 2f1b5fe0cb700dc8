#include "cmd/depot-api/server/api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace depotapi::server {
namespace {

TEST(CheckKeyTest, Table) {
  struct Case {
    std::string key;
    const char* want;     // the key the store is asked for
    const char* refusal;  // or the refusal
  };
  const Case cases[] = {
      {"/docs/a.txt", "/docs/a.txt", nullptr},
      {"//docs///b.txt", "//docs///b.txt", nullptr},
      {"/", "/", nullptr},
      {"/docs/", "/docs/", nullptr},
      {"/a..b/.c/d.", "/a..b/.c/d.", nullptr},
      {"/caf\xc3\xa9", "/caf\xc3\xa9", nullptr},
      // Dot segments are resolved as the local store resolves them.
      {"/f/./colon:name.bin", "/f/colon:name.bin", nullptr},
      {"/g/./b.txt", "/g/b.txt", nullptr},
      {"/a/../b", "/b", nullptr},
      {"/a//b/./../c", "/a/c", nullptr},
      {"/a/./", "/a/", nullptr},
      {"/a/.", "/a", nullptr},
      {"/a/b/..", "/a", nullptr},
      {"/.", "/", nullptr},
      {"/a/..", "/", nullptr},
      {"/./", "/", nullptr},
      // Leaving the key space.
      {"/..", nullptr, "not a subdirectory of the root path: /.."},
      {"..", nullptr, "not a subdirectory of the root path: /.."},
      {"/../x.txt", nullptr, "not a subdirectory of the root path: /../x.txt"},
      {"/a/../../x", nullptr, "not a subdirectory of the root path: /../x"},
      {"/../../a/b/", nullptr, "not a subdirectory of the root path: /../../a/b/"},
      {std::string("/a\0b", 4), nullptr, "server.API key with a NUL byte: \"/a\\x00b\""},
      {std::string("/../a\0b", 7), nullptr, "server.API key with a NUL byte: \"/../a\\x00b\""},
      {"/bad\xff", nullptr, "server.API key that is not UTF-8: \"/bad\\xff\""},
      {"/\xc0\xae\xc0\xae/x", nullptr,
       "server.API key that is not UTF-8: \"/\\xc0\\xae\\xc0\\xae/x\""},
      {"/d/.x.tmp-0123456789abcdef", nullptr,
       "server.API key of a temporary file: \"/d/.x.tmp-0123456789abcdef\""},
      {"/d/.x.tmp-0123456789abcdef/.", nullptr,
       "server.API key of a temporary file: \"/d/.x.tmp-0123456789abcdef/.\""},
      {"/d/.x.tmp-0123456789abcdef/", "/d/.x.tmp-0123456789abcdef/", nullptr},
      {"/d/.x.tmp-0123456789abcdef/..", "/d", nullptr},
  };
  for (const Case& c : cases) {
    auto got = CheckKey(c.key);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got) << c.key << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.key;
    } else {
      ASSERT_FALSE(got) << c.key;
      EXPECT_EQ(got.error().Text(), c.refusal);
    }
  }
}

// Answers show the server's paths as the key space shows them.
TEST(WithoutServerPathsTest, Table) {
  const std::vector<std::string> roots = {"/srv/depot//root/", "/srv/depot/root"};
  struct Case {
    std::string text;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"rename /srv/depot/root/d/aaa: file name too long", "/d/aaa",
       "rename /d/aaa: file name too long"},
      {"mkdir /srv/depot/root/d/long: file name too long", "/d/long/x",
       "mkdir /d/long: file name too long"},
      {"write /srv/depot/root/d/.b_c.tmp-0123456789abcdef: no space left on device", "/d/b c",
       "write /d/b c: no space left on device"},
      {"stat error for path \"/srv/depot//root/\": stat /srv/depot/root: no such file or directory",
       "/x", "stat error for path \"/\": stat /: no such file or directory"},
      {"non-directory root path: /srv/depot//root/", "/x", "non-directory root path: /"},
      {"open /tmp/objstore-d_b-0123456789abcdef: no space left on device", "/d/b",
       "open /d/b: no space left on device"},
      // A key that holds the root's path is left as it is below the root.
      {"remove /srv/depot/root/srv/depot/root/k: permission denied", "/srv/depot/root/k",
       "remove /srv/depot/root/k: permission denied"},
      // Other folders, names and texts are left alone.
      {"open /srv/depot/rootless/k: permission denied", "/k",
       "open /srv/depot/rootless/k: permission denied"},
      {"open /srv/depot/root/d/.x.tmp-0123: is a directory", "/d/.x.tmp-0123",
       "open /d/.x.tmp-0123: is a directory"},
      {"unexpected EOF", "/k", "unexpected EOF"},
      {"fileserver.Wrapper.Store reserved key: /d/", "/d/",
       "fileserver.Wrapper.Store reserved key: /d/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutServerPaths(c.text, c.key, roots, "/tmp"), c.want) << c.text;
  }
}

}  // namespace
}  // namespace depotapi::server
