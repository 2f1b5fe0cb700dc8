// PasswordGenerator: the random passwords of remote-desktop sessions, 32 characters drawn
// uniformly from the 62 ASCII digits and letters, from the system's secure random source
// (getrandom). CheckRandomSource proves at start that the source works.
//
// Thread safety: Generate may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace crypto {

// Fills the bytes with random bytes, or fails.
using RandomSource = std::function<base::Status(std::span<unsigned char> out)>;

// The system's secure random source: getrandom(2), waiting for the pool once at boot; errors
// read "getrandom: <reason>".
base::Status SystemRandom(std::span<unsigned char> out);

class PasswordGenerator {
 public:
  // The alphabet: "0" to "9", "a" to "z", "A" to "Z", in that order.
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr size_t kLength = 32;

  PasswordGenerator() = default;
  // A generator over another source (tests).
  explicit PasswordGenerator(RandomSource source) : source_(std::move(source)) {}

  // 32 characters of the alphabet, each drawn uniformly (a random byte at or above the largest
  // multiple of 62 below 256 is drawn again); the source's error when it fails.
  base::Result<std::string> Generate() const;

 private:
  RandomSource source_;
};

// Reads one byte from the system's random source; when that fails, ends the process at once
// (status 2) with a message that names the source and its error. Programs that generate
// passwords call it first in main.
void CheckRandomSource();

}  // namespace crypto
