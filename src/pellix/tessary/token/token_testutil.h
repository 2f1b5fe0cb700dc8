// Test support: tokens made byte by byte, with any header and claims texts and any signature,
// for the tests of the token reader and of the services that check tokens.
//
// Thread safety: the functions keep no state.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "pellix/tessary/token/token.h"

namespace pellix::tessary::token::testutil {

// The HMAC of data under key with the digest md ("" if it cannot be made).
inline std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n) == nullptr) {
    return "";
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

// A token of these header and claims texts whose signature segment is sig, as it stands.
inline std::string WithSignature(std::string_view header, std::string_view claims,
                                 std::string_view sig) {
  return EncodeSegment(header) + "." + EncodeSegment(claims) + "." + std::string(sig);
}

// A token of these header and claims texts, signed with the HMAC of the digest md under key.
inline std::string Signed(std::string_view header, std::string_view claims, const EVP_MD* md,
                          std::string_view key) {
  const std::string signing = EncodeSegment(header) + "." + EncodeSegment(claims);
  return signing + "." + EncodeSegment(Mac(md, key, signing));
}

}  // namespace pellix::tessary::token::testutil
