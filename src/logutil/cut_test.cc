#include "logutil/cut.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json_string.h"
#include "base/quote.h"

namespace logutil {
namespace {

void JSON(std::string& out, std::string_view s) { base::AppendJSONEscaped(out, s, false); }

std::string Written(std::string_view text, Escape escape, size_t limit = kValueLimit) {
  std::string out = "<";  // the cut appends to what is there
  AppendCut(out, text, escape, limit);
  return out.substr(1);
}

std::string Rep(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string Mark(size_t n) { return "...[cut " + std::to_string(n) + " bytes]"; }

// A value whose written form fits is written whole; a longer one keeps its start and end, whole
// characters each, around the mark of the bytes left out, and what is written fits the bound.
TEST(CutTest, Table) {
  const auto a = [](size_t n) { return std::string(n, 'a'); };
  const std::string e_acute = "\xc3\xa9", grin = "\xf0\x9f\x98\x80";
  const Escape as_is = nullptr, quoted = base::AppendEscaped;
  struct Case {
    const char* name;
    std::string value;
    Escape escape;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", as_is, ""},
      {"short", "lstat /r: file name too long", quoted, "lstat /r: file name too long"},
      {"at the bound", a(4096), as_is, a(4096)},
      {"escapes that end at the bound", Rep("\x01", 1024), quoted, Rep("\\x01", 1024)},
      // 4097 bytes: a mark of 19 leaves 4077, 2038 for the start and 2039 for the end.
      {"one above", a(4097), as_is, a(2038) + Mark(20) + a(2039)},
      {"one above by an escape", Rep("\x01", 1024) + "a", quoted,
       Rep("\\x01", 509) + Mark(5) + Rep("\\x01", 510) + "a"},
      {"far above", a(800000), as_is, a(2037) + Mark(795925) + a(2038)},
      {"an error's reason is kept", "lstat /r/" + Rep("a/", 3000) + "a: file name too long", as_is,
       "lstat /r/" + Rep("a/", 1014) + "a" + Mark(1953) + Rep("a/", 1009) +
           "a: file name too long"},
      // The characters at both cuts would cross them: each is left out whole.
      {"two-byte characters across both cuts", a(2037) + e_acute + a(3000) + e_acute + a(2039),
       as_is, a(2037) + Mark(3004) + a(2039)},
      {"four-byte characters across both cuts", a(2035) + grin + a(3000) + grin + a(2039), as_is,
       a(2035) + Mark(3008) + a(2039)},
      {"characters that end at both cuts", a(2036) + e_acute + a(3000) + e_acute + a(2037), as_is,
       a(2036) + e_acute + Mark(3000) + e_acute + a(2037)},
      // Escaped bytes count as they are written: four bytes each quoted, six in JSON.
      {"control bytes quoted", Rep("\x01", 800000), quoted,
       Rep("\\x01", 509) + Mark(798982) + Rep("\\x01", 509)},
      {"control bytes in JSON", Rep("\x01", 800000), JSON,
       Rep("\\u0001", 339) + Mark(799321) + Rep("\\u0001", 340)},
      {"control bytes within the raw bound", Rep("\x01", 2000), quoted,
       Rep("\\x01", 509) + Mark(981) + Rep("\\x01", 510)},
      {"bytes that are not UTF-8 quoted", Rep("\x80", 5000), quoted,
       Rep("\\x80", 509) + Mark(3981) + Rep("\\x80", 510)},
      {"bytes that are not UTF-8 in JSON", Rep("\x80", 5000), JSON,
       Rep("\\ufffd", 339) + Mark(4321) + Rep("\\ufffd", 340)},
      {"a lead byte without its sequence before the end", a(5000) + "\xc3", quoted,
       a(2038) + Mark(927) + a(2035) + "\\xc3"},
  };
  for (const Case& c : cases) {
    const std::string got = Written(c.value, c.escape);
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    EXPECT_TRUE(got == c.want) << c.name << ": got " << got.substr(0, 80) << " ... "
                               << got.substr(got.size() > 80 ? got.size() - 80 : 0);
    EXPECT_LE(got.size(), kValueLimit) << c.name;
  }
}

// The cut as a plain search over the character boundaries of the whole text, each tried by
// escaping the whole prefix or suffix: the start the longest prefix whose escapes fit in half
// the room, the end the longest suffix that fits in what the start left.
std::string PlainCut(std::string_view text, Escape escape, size_t limit) {
  const auto written = [&](std::string_view part) {
    std::string out;
    if (escape) {
      escape(out, part);
    } else {
      out += part;
    }
    return out;
  };
  if (written(text).size() <= limit) return written(text);
  std::vector<size_t> bounds;
  for (size_t i = 0; i < text.size();) {
    bounds.push_back(i);
    char32_t r;
    const size_t n = base::DecodeRune(text, i, &r);
    i += n == 0 ? 1 : n;
  }
  bounds.push_back(text.size());
  const size_t mark = std::to_string(text.size()).size() + 15;
  const size_t room = limit > mark ? limit - mark : 0;
  // (The written length of a prefix or suffix grows with it: each scan stops at its first
  // boundary that does not fit.)
  size_t head = 0;
  for (size_t b : bounds) {
    if (written(text.substr(0, b)).size() > room / 2) break;
    head = b;
  }
  const size_t left = room - written(text.substr(0, head)).size();
  size_t tail = text.size();
  for (auto b = bounds.rbegin(); b != bounds.rend() && *b >= head; ++b) {
    if (written(text.substr(*b)).size() > left) break;
    tail = *b;
  }
  return written(text.substr(0, head)) + Mark(tail - head) + written(text.substr(tail));
}

// Random texts of characters that escape to different lengths, sequences cut short and bytes
// that are not UTF-8, under small bounds: the cut gives what the plain search gives.
TEST(CutTest, SameAsThePlainSearch) {
  // Plain, escaped and multi-byte characters (U+2028, which JSON escapes; U+0085 and U+10FFFF,
  // which are not printable), then sequences cut short, a surrogate, an overlong form and bytes
  // that are never UTF-8.
  std::vector<std::string> pieces = {"a", " ", "\x01", "\"", "\\", "\n", "\x7f"};
  for (const char* c : {"\xc3\xa9", "\xe2\x82\xac", "\xe2\x80\xa8", "\xc2\x85", "\xf0\x9f\x98\x80",
                        "\xf4\x8f\xbf\xbf"}) {
    pieces.emplace_back(c);
  }
  for (const char* b :
       {"\x80", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xed\xa0\x80", "\xe0\x80\xaf", "\xff"}) {
    pieces.emplace_back(b);
  }
  const Escape escapes[] = {nullptr, base::AppendEscaped, JSON};
  std::mt19937 rng(20240607);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t n = rng() % 120;
    for (size_t i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    const size_t limit = 20 + rng() % 100;
    for (Escape escape : escapes) {
      const std::string got = Written(text, escape, limit);
      ASSERT_EQ(got, PlainCut(text, escape, limit))
          << "round " << round << ", limit " << limit << ", text " << base::Quote(text);
      ASSERT_LE(got.size(), limit) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace logutil
