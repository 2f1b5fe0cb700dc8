#include "crypto/password.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/process.h"

namespace crypto {

base::Status SystemRandom(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Result<std::string> PasswordGenerator::Generate() const {
  // Bytes below 248 (4 x 62) map evenly onto the alphabet; the rest are drawn again.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string password;
  password.reserve(kLength);
  std::array<unsigned char, 48> buf;
  while (password.size() < kLength) {
    base::Status st = source_ ? source_(buf) : SystemRandom(buf);
    if (!st) return base::Err(st.error());
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      password.push_back(kAlphabet[b % kAlphabet.size()]);
      if (password.size() == kLength) break;
    }
  }
  explicit_bzero(buf.data(), buf.size());
  return password;
}

void CheckRandomSource() {
  unsigned char b;
  if (auto st = SystemRandom(std::span<unsigned char>(&b, 1)); !st) {
    base::Invariant("crypto: the system's random source failed: " + st.error().Text());
  }
}

}  // namespace crypto
