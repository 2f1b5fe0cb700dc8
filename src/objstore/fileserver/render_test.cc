#include "objstore/fileserver/render.h"

#include <random>

#include <gtest/gtest.h>

namespace fileserver {
namespace {

std::string View(Index idx) {
  auto r = Render(std::make_shared<const Index>(std::move(idx)));
  auto text = base::ReadAll(*r);
  EXPECT_TRUE(text);
  return text ? *text : "";
}

TEST(RenderTest, RootView) {
  Index idx;
  idx.Path = "/";
  idx.Items = {{"docs/", 8, 0}, {"readme", 5, 0}};
  const std::string want =
      "<!DOCTYPE html>\n"
      "<html>\n"
      "<head><title>Index of /</title></head>\n"
      "<body bgcolor=\"white\">\n"
      "<h1>Index of /</h1><hr><pre>\n"
      "<a href=\"docs/\">docs/</a>" +
      std::string(44, ' ') + " 01-Jan-1970 00:00:00" + std::string(10, ' ') + "8\n" +
      "<a href=\"readme\">readme</a>" + std::string(43, ' ') + " 01-Jan-1970 00:00:00" +
      std::string(10, ' ') + "5\n" +
      "</pre><hr></body>\n"
      "</html>\n";
  EXPECT_EQ(View(idx), want);
}

TEST(RenderTest, SubdirectoryHasParentLink) {
  Index idx;
  idx.Path = "/docs/";
  idx.Items = {{"a", 1, 1700000000999999999}};
  const std::string v = View(idx);
  EXPECT_NE(v.find("<h1>Index of /docs/</h1><hr><pre><a href=\"../\">../</a>\n"), std::string::npos)
      << v;
  EXPECT_NE(v.find(" 14-Nov-2023 22:13:20          1\n"), std::string::npos) << v;
}

TEST(RenderTest, Names) {
  struct Case {
    std::string name;
    std::string line;  // the item's line up to the padding
  };
  const std::string sixty(60, 'x');
  const Case cases[] = {
      {"a&b", "<a href=\"a&amp;b\">a&amp;b</a>"},
      {"a b", "<a href=\"a%20b\">a b</a>"},
      {"javascript:alert(1)", "<a href=\"./javascript:alert%281%29\">javascript:alert(1)</a>"},
      {"JavaScript:x", "<a href=\"./JavaScript:x\">JavaScript:x</a>"},
      {"https:example.bin", "<a href=\"./https:example.bin\">https:example.bin</a>"},
      {"mailto:x@y", "<a href=\"./mailto:x@y\">mailto:x@y</a>"},
      {"a:b/", "<a href=\"./a:b/\">a:b/</a>"},
      {"dir/a:b", "<a href=\"dir/a:b\">dir/a:b</a>"},
      {"a#b.txt", "<a href=\"a%23b.txt\">a#b.txt</a>"},
      {"q?x.bin", "<a href=\"q%3fx.bin\">q?x.bin</a>"},
      {"pct%41.bin", "<a href=\"pct%2541.bin\">pct%41.bin</a>"},
      {"plus+x", "<a href=\"plus&#43;x\">plus&#43;x</a>"},
      {"back\\slash", "<a href=\"back%5cslash\">back\\slash</a>"},
      {"<script>alert(1)</script>",
       "<a "
       "href=\"%3cscript%3ealert%281%29%3c/script%3e\">&lt;script&gt;alert(1)&lt;/script&gt;</a>"},
      {"\"'+", "<a href=\"%22%27&#43;\">&#34;&#39;&#43;</a>"},
      {"100%25 %zz", "<a href=\"100%2525%20%25zz\">100%25 %zz</a>"},
      {std::string("n\0l", 3), "<a href=\"n%00l\">n\xef\xbf\xbdl</a>"},
      {"bad\xff", "<a href=\"bad%ff\">bad&#xfffd;</a>"},
      {"caf\xc3\xa9", "<a href=\"caf%c3%a9\">caf\xc3\xa9</a>"},
      {sixty, "<a href=\"" + sixty + "\">" + std::string(46, 'x') + "...</a>"},
  };
  for (const Case& c : cases) {
    Index idx;
    idx.Path = "/";
    idx.Items = {{c.name, 0, 0}};
    const std::string v = View(idx);
    EXPECT_NE(v.find("\n" + c.line), std::string::npos) << c.name << "\n" << v;
  }
}

TEST(RenderTest, Padding) {
  struct Case {
    std::string name;
    size_t blanks;      // padding before the date part's own blank
    std::string shown;  // as written (before HTML escaping)
  };
  const Case cases[] = {
      {"", 49, ""},
      {std::string(48, 'a'), 1, std::string(48, 'a')},
      {std::string(49, 'a'), 0, std::string(49, 'a')},
      {std::string(50, 'a'), 0, std::string(46, 'a') + "..."},
      // Code points, not bytes: 48 two-byte letters are padded by one blank.
      {[] {
         std::string s;
         for (int i = 0; i < 48; ++i) s += "\xc3\xa9";
         return s;
       }(),
       1,
       [] {
         std::string s;
         for (int i = 0; i < 48; ++i) s += "\xc3\xa9";
         return s;
       }()},
      // From 49 code points on a byte that is not UTF-8 becomes U+FFFD.
      {std::string(48, 'a') + "\xff", 0, std::string(48, 'a') + "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    std::string shown;
    std::string pad;
    internal::ShownName(c.name, &shown, &pad);
    EXPECT_EQ(pad, std::string(c.blanks, ' ')) << c.name;
    EXPECT_EQ(shown, c.shown) << c.name;
  }
}

TEST(RenderTest, ListingTime) {
  EXPECT_EQ(internal::ListingTime(0), "01-Jan-1970 00:00:00");
  EXPECT_EQ(internal::ListingTime(951782400LL * 1000000000), "29-Feb-2000 00:00:00");
  EXPECT_EQ(internal::ListingTime(-1), "31-Dec-1969 23:59:59");
  EXPECT_EQ(internal::ListingTime(INT64_MAX), "11-Apr-2262 23:47:16");
}

TEST(RenderTest, EscapesThePath) {
  Index idx;
  idx.Path = "/<i>/";
  idx.Items = {{"x", 0, 0}};
  const std::string v = View(idx);
  EXPECT_NE(v.find("<title>Index of /&lt;i&gt;/</title>"), std::string::npos) << v;
  EXPECT_EQ(v.find("<i>"), std::string::npos) << v;
}

// Texts escaped in runs of characters that stay as they are come out as one character after
// the other: random texts of plain and escaped characters, UTF-8, non-characters, bytes that are
// not UTF-8 and NUL.
TEST(RenderTest, HTMLTextInRunsAsOneCharacterAfterTheOther) {
  std::mt19937 rng(20261218);
  const std::string pieces[] = {"a",
                                "q/",
                                "/",
                                "Z9",
                                " ",
                                "\"",
                                "&",
                                "'",
                                "+",
                                "<",
                                ">",
                                std::string(1, '\0'),
                                "\x01",
                                "\x7f",
                                "\xc3\xa9",
                                "\xe2\x80\xa8",
                                "\xef\xb7\x90",
                                "\xef\xbf\xbf",
                                "\xf0\x9f\x98\x80",
                                "\xff",
                                "\xc3",
                                "\xe2\x80"};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    std::string runs = "x", one = "x";
    internal::AppendHTMLText(runs, s);
    for (size_t i = 0; i < s.size();) i += internal::AppendHTMLRune(one, s, i);
    ASSERT_EQ(runs, one) << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace fileserver
