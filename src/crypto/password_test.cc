#include "crypto/password.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <set>

namespace crypto {
namespace {

TEST(PasswordGeneratorTest, ThirtyTwoCharactersOfTheAlphabetAndNeverTheSame) {
  PasswordGenerator gen;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto p = gen.Generate();
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_EQ(p->size(), 32u);
    for (char c : *p) {
      EXPECT_NE(PasswordGenerator::kAlphabet.find(c), std::string_view::npos) << c;
    }
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// A source that hands out the given bytes, then zeros.
RandomSource Scripted(std::deque<unsigned char> bytes) {
  auto queue = std::make_shared<std::deque<unsigned char>>(std::move(bytes));
  return [queue](std::span<unsigned char> out) -> base::Status {
    for (auto& b : out) {
      b = 0;
      if (!queue->empty()) {
        b = queue->front();
        queue->pop_front();
      }
    }
    return base::Ok();
  };
}

TEST(PasswordGeneratorTest, BytesAboveTheLastWholeAlphabetAreDrawnAgain) {
  // 0 -> '0', 61 -> 'Z', 62 -> '0' again, 247 -> 247 % 62 = 61 -> 'Z'; 248..255 are skipped.
  std::deque<unsigned char> bytes = {248, 0, 255, 61, 62, 250, 247, 10, 36};
  PasswordGenerator gen(Scripted(bytes));
  auto p = gen.Generate();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->substr(0, 6), "0Z0ZaA");
  EXPECT_EQ(p->substr(6), std::string(26, '0'));
}

TEST(PasswordGeneratorTest, SourceErrorIsAnswered) {
  PasswordGenerator gen(
      [](std::span<unsigned char>) -> base::Status { return base::Err("getrandom: no entropy"); });
  auto p = gen.Generate();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "getrandom: no entropy");
}

// Every character is equally likely: a chi-square statistic over 62 symbols (61 degrees of
// freedom, mean 61, standard deviation about 11) stays far below the bound that a modulo bias
// (the first 8 symbols a quarter more likely) exceeds many times over.
TEST(PasswordGeneratorTest, CharactersAreUniform) {
  PasswordGenerator gen;
  std::array<int, 62> counts{};
  constexpr int kPasswords = 2000;
  for (int i = 0; i < kPasswords; ++i) {
    auto p = gen.Generate();
    ASSERT_TRUE(p);
    for (char c : *p) ++counts[PasswordGenerator::kAlphabet.find(c)];
  }
  const double expected = kPasswords * 32.0 / 62.0;
  double chi2 = 0;
  for (int n : counts) chi2 += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi2, 160.0);
}

}  // namespace
}  // namespace crypto
