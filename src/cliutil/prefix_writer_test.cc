#include "cliutil/prefix_writer.h"

#include <gtest/gtest.h>

#include <thread>

namespace cliutil {
namespace {

class Buffer final : public base::Writer {
 public:
  base::Result<size_t> Write(const char* buf, size_t n) override {
    data.append(buf, n);
    return n;
  }
  std::string data;
};

class Failing final : public base::Writer {
 public:
  base::Result<size_t> Write(const char*, size_t) override { return base::Err("target closed"); }
};

// Output of the writes, in order, to one writer with the prefix "P ".
std::string Prefixed(const std::vector<std::string>& writes) {
  Buffer out;
  PrefixWriter w;
  w.Target = &out;
  w.Prefixer = [] { return std::string("P "); };
  for (const auto& s : writes) {
    auto r = w.Write(s.data(), s.size());
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(*r, s.size());
  }
  return out.data;
}

TEST(PrefixWriter, Lines) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a\n\nb"}, "P a\nP \nP b"},
      {{"ab", "c\n"}, "P abc\n"},
      {{}, ""},
      {{""}, ""},
      {{"a\n", "", "b\n"}, "P a\nP b\n"},
      {{"a", "", "b"}, "P ab"},
      {{"\n"}, "P \n"},
      {{"x\ny", "\nz\n"}, "P x\nP y\nP z\n"},
  };
  for (const auto& [writes, want] : cases) {
    EXPECT_EQ(Prefixed(writes), want) << testing::PrintToString(writes);
  }
}

TEST(PrefixWriter, OwnSplitterAndSeparator) {
  Buffer out;
  PrefixWriter w;
  w.Target = &out;
  w.Prefixer = [] { return std::string("> "); };
  w.Splitter = [](std::string_view d) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i < d.size(); ++i) {
      if (d[i] == ';') {
        parts.push_back(d.substr(start, i - start));
        start = i + 1;
      }
    }
    parts.push_back(d.substr(start));
    return parts;
  };
  w.Separator = [] { return std::string("|\n"); };
  ASSERT_TRUE(w.Write("a;b;", 4).has_value());
  EXPECT_EQ(out.data, "> a|\n> b|\n");
}

// A failing target fails the write at once; the writer then stays inside the line it began.
TEST(PrefixWriter, TargetError) {
  Failing bad;
  PrefixWriter w;
  w.Target = &bad;
  w.Prefixer = [] { return std::string("P "); };
  auto r = w.Write("abc\n", 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "target closed");
}

// Two streams share a lock and a target: every write arrives whole, and partial lines of one
// stream are continued without a prefix while the other stream's lines begin where they end.
TEST(PrefixWriter, SharedLockKeepsWritesWhole) {
  Buffer out;
  std::mutex mu;
  PrefixWriter a, b;
  for (auto* w : {&a, &b}) {
    w->Target = &out;
    w->Locker = &mu;
  }
  a.Prefixer = [] { return std::string("A "); };
  b.Prefixer = [] { return std::string("B "); };
  ASSERT_TRUE(a.Write("one", 3).has_value());
  ASSERT_TRUE(b.Write("two\n", 4).has_value());
  ASSERT_TRUE(a.Write(" more\n", 6).has_value());
  EXPECT_EQ(out.data, "A oneB two\n more\n");

  out.data.clear();
  constexpr int kWrites = 2000;
  const std::string la = "aaaaaaaaaaaaaaaa\n", lb = "bbbbbbbbbbbbbbbb\n";
  std::thread ta([&] {
    for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(a.Write(la.data(), la.size()).has_value());
  });
  std::thread tb([&] {
    for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(b.Write(lb.data(), lb.size()).has_value());
  });
  ta.join();
  tb.join();
  size_t pos = 0, lines = 0;
  while (pos < out.data.size()) {
    size_t nl = out.data.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.data.substr(pos, nl - pos + 1);
    EXPECT_TRUE(line == "A " + la || line == "B " + lb) << line;
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 2u * kWrites);
}

}  // namespace
}  // namespace cliutil
