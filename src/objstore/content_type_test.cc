#include "objstore/content_type.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "objstore/memstore_test.h"

namespace objstore {
namespace {

TEST(KeyExtension, Table) {
  struct {
    std::string key, want;
  } cases[] = {{"a/b.json", ".json"}, {"x.tar.gz", ".gz"},        {"a.d/file", ""},
               {"noext", ""},         {"dir/.hidden", ".hidden"}, {"x.", "."}};
  for (const auto& c : cases) EXPECT_EQ(KeyExtension(c.key), c.want) << c.key;
}

TEST(TypeByExtension, TableIgnoresCase) {
  struct {
    std::string ext, want;
  } cases[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".JPG", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".Json", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".unknown", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.want) << c.ext;
}

TEST(ParseTypes, TheMimeTypesForm) {
  const auto types = internal::ParseTypes(
      "# a comment line\n"
      "text/plain\t\t\ttxt text  # trailing comment\n"
      "\n"
      "application/x-thing TAR tgz\r\n"
      "application/no-extensions\n"
      "not-a-type xyz\n"
      "image/later tgz\n");
  const std::unordered_map<std::string, std::string> want = {
      {".txt", "text/plain"},
      {".text", "text/plain"},
      {".tar", "application/x-thing"},
      {".tgz", "image/later"},  // the later line wins
  };
  EXPECT_EQ(types, want);
}

// The host's table adds to the built-in one; the built-in entries win.
TEST(TypeByExtension, HostTableAddsAndBuiltInEntriesWin) {
  const std::string path = ::testing::TempDir() + "/content-type-test-mime.types";
  std::ofstream(path) << "text/plain txt\napplication/x-mine JSON mine\n";
  EXPECT_EQ(TypeByExtension(".txt"), "");
  ASSERT_TRUE(LoadHostTypes(path).has_value());
  std::remove(path.c_str());
  EXPECT_TRUE(LoadHostTypes("/no/such/file").has_value()) << "read once";
  EXPECT_EQ(TypeByExtension(".txt"), "text/plain");
  EXPECT_EQ(TypeByExtension(".TXT"), "text/plain");
  EXPECT_EQ(TypeByExtension(".mine"), "application/x-mine");
  EXPECT_EQ(TypeByExtension(".json"), "application/json");
  EXPECT_EQ(TypeByExtension(".unknown"), "");
}

TEST(ContentTypeLayers, TheObjectsOwnTypeThenTheExtensionThenTheDefault) {
  auto mem = std::make_shared<testing::MemStore>();
  mem->data = {{"x.HTML", "<p>"}, {"x", "bytes"}, {"typed.json", "{}"}};
  DefaultContentType stack(std::make_shared<MimeTypeByExtension>(mem), "application/octet-stream");

  struct {
    std::string key, own, want;
  } cases[] = {
      {"x.HTML", "", "text/html; charset=utf-8"},
      {"x", "", "application/octet-stream"},
      {"typed.json", "text/plain", "text/plain"},
  };
  for (const auto& c : cases) {
    mem->content_type = c.own;
    auto o = stack.Load(base::Background(), c.key);
    ASSERT_TRUE(o && *o) << c.key;
    EXPECT_EQ((*o)->ContentType(), c.want) << c.key;
    EXPECT_EQ(base::ReadAll(**o).value(), mem->data[c.key]);
  }

  // Not found and errors pass through; stores pass through.
  auto missing = stack.Load(base::Background(), "missing.html");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, nullptr);
  base::StringReader r("v");
  ASSERT_TRUE(stack.Store(base::Background(), "new", &r).has_value());
  EXPECT_EQ(mem->data["new"], "v");
  mem->load_error = base::Error("backend down");
  auto failed = stack.Load(base::Background(), "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "backend down");
}

}  // namespace
}  // namespace objstore
