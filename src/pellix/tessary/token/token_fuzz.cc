// Fuzz target: a token as a browser or a script hands it in, read for its claims only (as the
// web proxy does before it asks whether the token is good) and verified under a fixed key at a
// fixed time (as the token service does). The input is read as a token, and also as the claims
// text of a token signed under the key, so that the verifying parse sees claims of every form.
// Besides the sanitizers' faults, these are faults (abort):
//   - a read-only parse that fails for another reason than a malformed token, or an error
//     without its validation detail;
//   - a verifying parse that fails otherwise than the read-only one on a malformed token, or
//     that passes a token the read-only parse refuses, with other claims, with an algorithm
//     other than HMAC, or with a time claim that does not hold at the time used; a token
//     signed under the key that fails for another reason than its time claims;
//   - claims that, signed again under the key, do not verify to the same claims (or do under
//     another key), or whose signed form is not the fixed one;
//   - a segment whose decoding does not encode and decode to the same bytes.
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/manual_time.h"
#include "pellix/tessary/token/token.h"
#include "pellix/tessary/token/token_testutil.h"

namespace {

namespace token = pellix::tessary::token;
using VE = token::ValidationError;

constexpr int64_t kNow = 1700000000;
constexpr std::string_view kKey = "fuzz-signing-key";
constexpr std::string_view kHS256Header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
constexpr uint32_t kTimeErrors = VE::kExpired | VE::kIssuedAt | VE::kNotValidYet;

void Check(bool ok) {
  if (!ok) std::abort();
}

uint32_t Flags(const base::Error& e) {
  const auto* d = e.As<VE>();
  Check(d != nullptr && d->errors != 0);
  return d->errors;
}

bool TimesHold(const token::Claims& c) {
  return (c.ExpiresAt == 0 || kNow <= c.ExpiresAt) && (c.IssuedAt == 0 || kNow >= c.IssuedAt) &&
         (c.NotBefore == 0 || kNow >= c.NotBefore);
}

// The segments of a token text between its dots.
void CheckSegments(std::string_view tok) {
  for (;;) {
    const size_t dot = tok.find('.');
    if (auto bytes = token::DecodeSegment(tok.substr(0, dot))) {
      auto again = token::DecodeSegment(token::EncodeSegment(*bytes));
      Check(again && *again == *bytes);
    }
    if (dot == std::string_view::npos) return;
    tok.remove_prefix(dot + 1);
  }
}

// Claims read from a token, signed again: the fixed form, verifying under the key only.
void CheckResigned(const token::Claims& claims, base::TimeSource* time) {
  const std::string tok = token::SignedString(claims, kKey);
  Check(tok.starts_with(std::string(kHS256Header) + "."));
  const size_t d2 = tok.rfind('.');
  auto text =
      token::DecodeSegment(tok.substr(kHS256Header.size() + 1, d2 - kHS256Header.size() - 1));
  Check(text && *text == token::EncodeClaims(claims));

  auto key = [](std::string_view k) {
    return [k](const token::Token&) -> base::Result<std::string> { return std::string(k); };
  };
  auto back = token::ParseJWT(tok, key(kKey), time);
  if (TimesHold(claims)) {
    Check(back && token::EncodeClaims(*back) == token::EncodeClaims(claims));
  } else {
    Check(!back && (Flags(back.error()) & ~kTimeErrors) == 0);
  }
  auto other = token::ParseJWT(tok, key("another-key"), time);
  Check(!other && (Flags(other.error()) & VE::kSignatureInvalid) != 0);
}

// A token of this claims text under the fixed header, signed under the key.
std::string Signed(std::string_view claims_text) {
  std::string tok = std::string(kHS256Header) + "." + token::EncodeSegment(claims_text);
  const std::string mac = token::testutil::Mac(EVP_sha256(), kKey, tok);
  Check(!mac.empty());
  return tok + "." + token::EncodeSegment(mac);
}

void CheckToken(std::string_view tok, bool signed_here) {
  base::ManualTime time{base::SysTime(std::chrono::seconds(kNow))};
  CheckSegments(tok);

  auto read = token::ParseJWT(tok);
  if (!read) Check(Flags(read.error()) == VE::kMalformed);

  std::optional<std::string> alg;
  bool asked = false;
  auto verified = token::ParseJWT(
      tok,
      [&](const token::Token& t) -> base::Result<std::string> {
        asked = true;
        alg = t.Alg;
        return std::string(kKey);
      },
      &time);
  if (!read) {
    // The same steps come first: the same refusal, and no key is asked for.
    Check(!verified && !asked && verified.error().Text() == read.error().Text() &&
          Flags(verified.error()) == VE::kMalformed);
    return;
  }
  if (verified) {
    Check(asked && alg && (*alg == "HS256" || *alg == "HS384" || *alg == "HS512"));
    Check(token::EncodeClaims(*verified) == token::EncodeClaims(*read));
    Check(TimesHold(*verified));
  } else {
    Check((Flags(verified.error()) & VE::kMalformed) == 0);
    // Signed under the key, a token fails on its time claims alone.
    if (signed_here) Check(!TimesHold(*read) && (Flags(verified.error()) & ~kTimeErrors) == 0);
  }
  CheckResigned(*read, &time);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckToken(text, false);
  CheckToken(Signed(text), true);
  return 0;
}
