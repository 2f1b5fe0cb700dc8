#include "objstore/fileserver/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>

namespace fileserver {
namespace {

TEST(NaturalOrderTest, Pairs) {
  struct Case {
    const char* a;
    const char* b;
  };
  // Each a precedes b, and b does not precede a.
  const Case cases[] = {
      {"file2", "file10"},
      {"a", "a1"},
      {"a1", "ab"},
      {"B", "a"},
      {"b.txt", "b/"},
      {"File1", "file2"},
      {"x9", "x10"},
      {"x1y", "x1z"},
      {"", "a"},
      {"1", "a"},
      // A run that overflows a signed 64-bit integer follows every run that fits (its value is
      // larger); two runs that overflow compare as bytes.
      {"n99999999999999999998", "n99999999999999999999"},
      {"n9", "n10000000000000000000"},
      {"9223372036854775807", "9223372036854775808"},
      {"photo-9.jpg", "photo-20261217041126123456.jpg"},
      {"photo-10.jpg", "photo-20261217041126123456.jpg"},
      {"x007", "x10000000000000000000"},
      {"x100000000000000000000", "x20261217041126123456"},
      {"x0000000000000000000000000009", "x10"},
      // Equal runs in value: by bytes, so that their order does not depend on which came first.
      {"x07", "x7"},
      {"x007", "x07"},
      {"photo007.jpg", "photo7.jpg"},
      {"a0", "a00"},
      {"n099999999999999999999", "n99999999999999999999"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(NaturalLess(c.a, c.b)) << c.a << " < " << c.b;
    EXPECT_FALSE(NaturalLess(c.b, c.a)) << c.b << " !< " << c.a;
  }
  EXPECT_FALSE(NaturalLess("same", "same"));
  EXPECT_FALSE(NaturalLess("", ""));
}

// Sorting and binary search rely on a strict weak order: irreflexive, transitive, and with
// transitive ties; and so that a folder lists its items in one order however they came, only
// equal names tie. Names mixing short numbers, runs that overflow 64 bits and leading zeros,
// every triple.
TEST(NaturalOrderTest, IsAStrictWeakOrder) {
  const char* const runs[] = {"0",
                              "3",
                              "7",
                              "9",
                              "10",
                              "12",
                              "007",
                              "9223372036854775807",
                              "9223372036854775808",
                              "10000000000000000000",
                              "20261217041126123456",
                              "000000000000000000000000012",
                              "123456789012345678901234567890"};
  std::vector<std::string> names = {"", "a", "photo-", "photo-.jpg", "photo-x"};
  for (const char* run : runs) {
    for (const char* head : {"photo-", ""}) {
      for (const char* tail : {".jpg", "", "-3"}) names.push_back(std::string(head) + run + tail);
    }
  }
  auto less = [](const std::string& a, const std::string& b) { return NaturalLess(a, b); };
  auto tie = [&](const std::string& a, const std::string& b) { return !less(a, b) && !less(b, a); };
  for (const std::string& a : names) {
    ASSERT_FALSE(less(a, a)) << a;
    for (const std::string& b : names) {
      ASSERT_EQ(tie(a, b), a == b) << a << " ~ " << b;
      for (const std::string& c : names) {
        if (less(a, b) && less(b, c)) {
          ASSERT_TRUE(less(a, c)) << a << " < " << b << " < " << c;
        }
        if (tie(a, b) && tie(b, c)) {
          ASSERT_TRUE(tie(a, c)) << a << " ~ " << b << " ~ " << c;
        }
      }
    }
  }
}

// Names equal in natural order sort by their bytes whichever comes first; one name listed twice
// keeps its order.
TEST(NaturalOrderTest, SortIsStable) {
  Index idx;
  idx.Items = {{"file10", 1, 0}, {"x7", 2, 0},  {"file2", 3, 0}, {"dup", 6, 0},
               {"x07", 4, 0},    {"dup", 7, 0}, {"File1", 5, 0}};
  idx.Sort();
  std::vector<std::pair<std::string, int64_t>> sorted;
  for (const Item& it : idx.Items) sorted.emplace_back(it.Name, it.Size);
  EXPECT_EQ(sorted, (std::vector<std::pair<std::string, int64_t>>{{"File1", 5},
                                                                  {"dup", 6},
                                                                  {"dup", 7},
                                                                  {"file2", 3},
                                                                  {"file10", 1},
                                                                  {"x07", 4},
                                                                  {"x7", 2}}));
  EXPECT_EQ(idx.Size(), 28);
  EXPECT_EQ(idx.Len(), 7u);
  EXPECT_TRUE(idx.Less(0, 1));

  idx.Items = {{"photo-9.jpg", 1, 0},
               {"photo-10.jpg", 2, 0},
               {"photo-3.jpg", 3, 0},
               {"photo-20261217041126123456.jpg", 4, 0}};
  idx.Sort();
  std::vector<std::string> names;
  for (const Item& it : idx.Items) names.push_back(it.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"photo-3.jpg", "photo-9.jpg", "photo-10.jpg",
                                             "photo-20261217041126123456.jpg"}));
}

// The plain form of one change: every item of the name removed (answers the sum of their
// sizes), then the new item, if any, appended and the items sorted stably.
int64_t Change(Index& x, const std::string& name, const std::optional<Item>& item) {
  int64_t removed = 0;
  std::erase_if(x.Items, [&](const Item& it) {
    if (it.Name != name) return false;
    removed += it.Size;
    return true;
  });
  if (item) {
    x.Items.push_back(*item);
    x.Sort();
  }
  return removed;
}

// Random changes merged in one pass leave the items as the plain form of each change would,
// and Named counts what it removes; documents may list a name twice.
TEST(IndexTest, MergeDoesWhatEachChangeAloneDoes) {
  std::mt19937 rng(46);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> names = {"a",  "b",  "x7", "x07", "x007", "x10", "b/",   "B",
                                          "a1", "ab", "",   "z9",  "9",    "09",  "file", "x8"};
  for (int round = 0; round < 500; ++round) {
    Index index;
    const size_t n = pick(12);
    for (size_t i = 0; i < n; ++i) {
      index.Items.push_back(Item{names[pick(names.size())], int64_t(pick(100)), int64_t(i)});
    }
    index.Sort();
    std::unordered_map<std::string, std::optional<Item>> changes;
    for (size_t k = pick(6); k > 0; --k) {
      const std::string& name = names[pick(names.size())];
      if (pick(3) == 0) {
        changes[name] = std::nullopt;
      } else {
        changes[name] = Item{name, int64_t(pick(100)), int64_t(1000 + k)};
      }
    }
    Index plain = index;
    for (const auto& [name, item] : changes) {
      int64_t bytes = 0;
      size_t count = 0;
      for (const Item& it : plain.Items) {
        if (it.Name == name) bytes += it.Size, ++count;
      }
      EXPECT_EQ(plain.Named(name), std::make_pair(count, bytes));
      EXPECT_EQ(Change(plain, name, item), bytes);
    }
    index.Merge(changes);
    auto text = [](const Index& x) {
      std::string out;
      for (const Item& it : x.Items) {
        out += it.Name + ":" + std::to_string(it.Size) + ":" + std::to_string(it.Modified) + " ";
      }
      return out;
    };
    ASSERT_EQ(text(index), text(plain)) << "round " << round;
  }
}

TEST(IndexJSONTest, Document) {
  Index idx;
  idx.Path = "/";
  idx.Items = {{"docs/", 8, 0}, {"readme", 5, 1700000000123456789}};
  const std::string want =
      "{\"path\":\"/\",\"items\":[{\"name\":\"docs/\",\"size\":8,\"modified\":0},"
      "{\"name\":\"readme\",\"size\":5,\"modified\":1700000000123456789}]}\n";
  EXPECT_EQ(JSONText(idx), want);
  auto r = EncodeJSON(std::make_shared<const Index>(idx));
  auto streamed = base::ReadAll(*r);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed, want);
}

TEST(IndexJSONTest, StreamsLargeIndexesInPieces) {
  auto idx = std::make_shared<Index>();
  idx->Path = "/big/";
  for (int i = 0; i < 5000; ++i) idx->Items.push_back({"f" + std::to_string(i), i, i});
  auto r = EncodeJSON(idx);
  std::string got;
  char buf[1000];
  size_t largest = 0;
  for (;;) {
    auto n = r->Read(buf, sizeof buf);
    if (!n) {
      ASSERT_TRUE(n.error().Is(base::ErrorKind::kEOF));
      break;
    }
    largest = std::max(largest, *n);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, JSONText(*idx));
  EXPECT_LE(largest, sizeof buf);
}

TEST(IndexJSONTest, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"q\"s\\", "\"q\\\"s\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},  // overlong "/"
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    std::string out;
    internal::AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(IndexJSONTest, DecodeTable) {
  struct Case {
    const char* doc;
    bool ok;
    size_t items;
  };
  const Case cases[] = {
      {"{\"path\":\"/x/\",\"items\":[{\"name\":\"a\",\"size\":1,\"modified\":2}]}\n", true, 1},
      {"{\"path\":\"/x/\",\"other\":true,\"items\":[{\"name\":\"a\",\"extra\":[1]}]}", true, 1},
      {"{\"path\":\"/x/\"}", true, 0},
      {"{\"items\":null}", true, 0},
      {"{}", true, 0},
      {"null", true, 0},
      {"", false, 0},
      {"{\"items\":[", false, 0},
      {"[]", false, 0},
      {"{\"items\":{}}", false, 0},
      {"{\"items\":[{\"size\":\"5\"}]}", false, 0},
      {"{\"items\":[{\"size\":1.5}]}", false, 0},
      {"{\"items\":[{\"name\":7}]}", false, 0},
      {"{\"items\":[{\"modified\":18446744073709551615}]}", false, 0},
  };
  for (const Case& c : cases) {
    auto r = DecodeIndex(c.doc);
    EXPECT_EQ(r.has_value(), c.ok) << c.doc;
    if (r) {
      EXPECT_EQ(r->Items.size(), c.items) << c.doc;
    } else {
      EXPECT_TRUE(r.error().Text().starts_with("fileserver.DecodeIndex ")) << c.doc;
    }
  }
}

TEST(IndexJSONTest, RoundTrip) {
  Index idx;
  idx.Path = "/d/";
  idx.Items = {{"<&>", -1, -5}, {"\xe2\x80\xa8", 9223372036854775807LL, 0}};
  auto back = DecodeIndex(JSONText(idx));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Path, "/d/");
  ASSERT_EQ(back->Items.size(), 2u);
  EXPECT_EQ(back->Items[0].Name, "<&>");
  EXPECT_EQ(back->Items[0].Size, -1);
  EXPECT_EQ(back->Items[0].Modified, -5);
  EXPECT_EQ(back->Items[1].Name, "\xe2\x80\xa8");
  EXPECT_EQ(back->Items[1].Size, 9223372036854775807LL);
}

}  // namespace
}  // namespace fileserver
