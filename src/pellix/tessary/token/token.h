// Access tokens: JSON Web Tokens in the compact form, signed with HMAC SHA-256, that let one user
// (sub) reach one target URL (url) through one node (aud, address) for a limited time.
//
// CreateJWT writes a token; ParseJWT reads one and, given a key function, verifies its time
// claims and its signature. Without a key function ParseJWT only reads the claims, which is
// how the device web proxy learns where a request goes before it asks the token service
// whether the token is good.
//
// Tokens are written byte for byte in one form: the header {"alg":"HS256","typ":"JWT"}, the
// claims in the order aud, exp, jti, iat, iss, nbf, sub, address, url (the first seven left out
// when empty or 0), strings escaped as the standard encoder does with <, > and & as \u
// escapes, each part in unpadded base64url.
//
// Thread safety: the functions keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timer.h"

namespace pellix::tessary::token {

// The registered claims the system uses; times are Unix seconds, 0 meaning absent.
struct RegisteredClaims {
  std::string Audience;   // aud: the node id
  int64_t ExpiresAt = 0;  // exp
  std::string Id;         // jti: a random UUID
  int64_t IssuedAt = 0;   // iat
  std::string Issuer;     // iss
  int64_t NotBefore = 0;  // nbf
  std::string Subject;    // sub: the user name
};

struct CustomClaims {
  std::string Address;  // address: the node's cvvpn address
  std::string URL;      // url: the target URL
};

// One flat JSON object: the registered claims, then the custom ones.
struct Claims : RegisteredClaims, CustomClaims {};

// A token as read before it is verified.
struct Token {
  std::optional<std::string> Alg;  // the header's alg when it is a text
  Claims claims;
};

// Gives the verification key for a token as read so far, or refuses it.
using KeyFunc = std::function<base::Result<std::string>(const Token&)>;

inline constexpr const char* kIssuer = "Vantrel";

// The detail every ParseJWT error carries: which kinds of problem were met.
struct ValidationError : base::ErrorDetail {
  enum : uint32_t {
    kMalformed = 1 << 0,         // not a token: segments, base64 or JSON
    kUnverifiable = 1 << 1,      // no usable algorithm, or no key
    kSignatureInvalid = 1 << 2,  // the signature does not match, or cannot be checked
    kExpired = 1 << 3,
    kIssuedAt = 1 << 4,  // issued in the future
    kNotValidYet = 1 << 5,
  };
  uint32_t errors = 0;
};

// A new HS256 token for this user, node, address and target URL, issued now (whole Unix
// seconds, read once from time, the real clock when null) with a fresh random jti, expiring
// timeout minutes later (used as given: 0 expires at once, a negative value has expired).
base::Result<std::string> CreateJWT(std::string_view key, int64_t timeout, std::string_view subject,
                                    std::string_view audience, std::string_view address,
                                    std::string_view url, base::TimeSource* time = nullptr);

// The token text of these claims, signed with HS256 under key.
std::string SignedString(const Claims& claims, std::string_view key);

// Reads a token, in this order: three segments, the header (base64url, JSON object), the
// claims, the algorithm the header names (HS256, HS384, HS512, RS*, PS*, ES* and "none" are
// known). Without a key function that is all: the claims are returned unless the token is
// malformed. With one: the key, then exp, iat and nbf against now (time, the real clock when
// null; no leeway), then the signature, whatever the time checks found; a signature failure's
// text wins over a time failure's, and of several time failures the last one's text is kept.
// Only the HMAC algorithms can pass: "none", RSA, RSA-PSS and ECDSA are refused.
base::Result<Claims> ParseJWT(std::string_view token, const KeyFunc& keyFunc = nullptr,
                              base::TimeSource* time = nullptr);

// Unpadded base64url, and its decoding (a missing or present "=" padding is accepted).
std::string EncodeSegment(std::string_view data);
base::Result<std::string> DecodeSegment(std::string_view seg);

// The claims' JSON text as tokens carry it.
std::string EncodeClaims(const Claims& claims);

}  // namespace pellix::tessary::token
