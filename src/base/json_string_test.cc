#include "base/json_string.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JSONStringTest, EscapesAsGoEncoderDoes) {
  struct Case {
    std::string in;
    std::string plain;  // escapeHTML false
    std::string html;   // escapeHTML true
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")",
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a&b>", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\"",
       "\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      // Bytes outside valid UTF-8 become U+FFFD one at a time: a stray byte, a cut sequence,
      // a surrogate, an overlong form and a lead byte no sequence starts with.
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"x\xc3", R"("x\ufffd")", R"("x\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xf8\x90\x80\x80z", R"("\ufffd\ufffd\ufffd\ufffdz")", R"("\ufffd\ufffd\ufffd\ufffdz")"},
  };
  for (const auto& c : cases) {
    std::string plain = "prefix:", html;
    AppendJSONString(plain, c.in, false);
    AppendJSONString(html, c.in, true);
    EXPECT_EQ(plain, "prefix:" + c.plain) << c.in;
    EXPECT_EQ(html, c.html) << c.in;
  }
}

TEST(JSONStringTest, NestingDepthCountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    size_t cap;
    bool deeper;
  };
  const Case cases[] = {
      {"[[1]]", 2, false},
      {"[[[1]]]", 2, true},
      {R"({"a":{"b":[]}})", 3, false},
      {R"({"a":{"b":[{}]}})", 3, true},
      {R"(["[[[[", "\"[[["])", 1, false},  // brackets in strings, an escaped quote
      {"]]]][[[", 2, true},                // stray closers do not buy depth
      {"[][][][]", 1, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONNestsDeeperThan(c.text, c.cap), c.deeper) << c.text << " cap " << c.cap;
  }
}

}  // namespace
}  // namespace base
