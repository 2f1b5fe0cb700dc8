#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, EscapesTable) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},                                  // bytes outside UTF-8
      {"\xc3(", R"("\xc3(")"},                                              // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                                        // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                                // surrogate
      {"\xc2\x85", R"("\u0085")"},                                          // C1 control
      {"\xc2\xa0|\xe2\x80\x8b|\xef\xbb\xbf", R"("\u00a0|\u200b|\ufeff")"},  // blanks, format
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // format rune above U+FFFF
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input " << testing::PrintToString(std::string(c.in));
  }
}

TEST(QuoteTest, AppendKeepsPrefix) {
  std::string out = "k=";
  AppendQuote(out, "a b");
  EXPECT_EQ(out, R"(k="a b")");
}

TEST(CutTest, LongValuesAreCutWithTheirLength) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      {"ab\xc3\xa9z", 3, "ab... (5 bytes)"},  // never inside a sequence
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac... (6 bytes)"},
      {"ab\xff"
       "cd",
       3, "ab\xff... (5 bytes)"},  // a stray byte is kept as it is
  };
  for (const auto& tc : cases) EXPECT_EQ(Cut(tc.in, tc.max), tc.want) << tc.in;
  EXPECT_EQ(Cut(std::string(3'000'000, 'x')), std::string(256, 'x') + "... (3000000 bytes)");
}

TEST(ShownTest, PrintableValuesAsTheyAreOthersQuoted) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"nodes-1 a/b", "nodes-1 a/b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"x\x1b[2J\n", R"("x\x1b[2J\n")"},
      {"ab\xff", R"("ab\xff")"},
      {"\"quoted\"", "\"quoted\""},  // printable: a quote in the value is no escape
      {std::string(300, 'i'), std::string(256, 'i') + "... (300 bytes)"},
      {"\x01" + std::string(299, 'i'), "\"\\x01" + std::string(255, 'i') + "... (300 bytes)\""},
  };
  for (const auto& tc : cases) EXPECT_EQ(Shown(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace base
