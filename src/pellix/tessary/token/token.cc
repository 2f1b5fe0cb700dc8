#include "pellix/tessary/token/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_string.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/uuid.h"

namespace pellix::tessary::token {
namespace {

// JSON deeper than this is refused before it is parsed: a token's parts are flat objects, and
// unknown members need no more room than this.
constexpr int kMaxDepth = 64;
// Texts from the token (numbers, member names) are quoted in errors only up to this length.
constexpr size_t kMaxQuoted = 64;

// The segment of {"alg":"HS256","typ":"JWT"}.
constexpr std::string_view kHS256Header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

base::Error Problem(std::string text, uint32_t errors) {
  auto detail = std::make_shared<ValidationError>();
  detail->errors = errors;
  return base::Error::WithDetail(std::move(detail), std::move(text),
                                 base::ErrorKind::kInvalidArgument);
}

// Segments -------------------------------------------------------------------------------------

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = DecodeTable();

base::Error Base64Error(size_t at) {
  return base::Error("illegal base64 data at input byte " + std::to_string(at),
                     base::ErrorKind::kInvalidArgument);
}

// JSON text -------------------------------------------------------------------------------------

// s as a JSON string: the standard encoder's escapes, <, > and & as \u escapes, U+2028 and
// U+2029 escaped, and each byte that is not part of valid UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, true);
}

void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
  AppendJSONString(out, value);
}

void AppendMember(std::string& out, std::string_view key, int64_t value) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value);
}

// Refuses JSON nested deeper than kMaxDepth, so that no parser ever walks it, and NUL bytes,
// which JSON never holds unescaped and at which the parser would stop reading.
base::Status CheckText(std::string_view text) {
  size_t opens = 0;
  bool nul = false;
  for (char c : text) {
    opens += (c == '{') + (c == '[');
    nul |= c == '\0';
  }
  if (nul) {
    return base::Err("json: invalid NUL character at byte " + std::to_string(text.find('\0')));
  }
  // Few brackets in all cannot nest too deep.
  if (opens <= kMaxDepth) return base::Ok();
  if (base::JSONNestsDeeperThan(text, kMaxDepth)) return base::Err("json: exceeded max depth");
  return base::Ok();
}

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// One member value of the document's top-level object.
struct Value {
  Kind kind = Kind::kNull;
  std::string* text = nullptr;  // kString: the text
  bool integer = false;         // kNumber: an integer that fits 64 bits
  int64_t number = 0;
  std::string literal;  // kNumber that is no such integer: the number as written

  static Value Of(Kind k) {
    Value v;
    v.kind = k;
    return v;
  }
  static Value Integer(int64_t n) {
    Value v = Of(Kind::kNumber);
    v.integer = true;
    v.number = n;
    return v;
  }
  static Value Literal(std::string lit) {
    Value v = Of(Kind::kNumber);
    v.literal = std::move(lit);
    return v;
  }
  static Value Text(std::string* s) {
    Value v = Of(Kind::kString);
    v.text = s;
    return v;
  }
};

// The parser's message without the text it last read, and with the number it quotes (a number
// too big for a double) cut to kMaxQuoted: both are the token's own content and may be long.
std::string ParserMessage(const nlohmann::detail::exception& ex) {
  std::string_view m = ex.what();
  if (m.starts_with("[json.exception.")) {
    if (size_t close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  if (size_t cut = m.find("; last read: "); cut != std::string_view::npos) m = m.substr(0, cut);
  size_t open = m.find('\'');
  size_t close = m.rfind('\'');
  if (open == std::string_view::npos || close == open) return std::string(m);
  return std::string(m.substr(0, open + 1)) +
         base::Cut(m.substr(open + 1, close - open - 1), kMaxQuoted) + std::string(m.substr(close));
}

// A SAX handler that hands each member of the top-level object to sink.Member(key, value) and
// skips everything nested deeper; the top-level value's kind is kept. The first problem the
// sink reports is kept as well, and parsing goes on so that a syntax error still wins, as a
// decoder that checks the whole text first reports it.
template <typename Sink>
class MemberReader {
 public:
  explicit MemberReader(Sink& sink) : sink_(sink) {}

  bool null() { return Scalar(Value()); }
  bool boolean(bool) { return Scalar(Value::Of(Kind::kBool)); }
  bool number_integer(int64_t v) { return Scalar(Value::Integer(v)); }
  bool number_unsigned(uint64_t v) {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Scalar(Value::Integer(static_cast<int64_t>(v)));
    }
    return Scalar(Value::Literal(std::to_string(v)));
  }
  bool number_float(double, const std::string& s) { return Scalar(Value::Literal(s)); }
  bool string(std::string& s) { return Scalar(Value::Text(&s)); }
  bool binary(nlohmann::json::binary_t&) { return Scalar(Value()); }
  bool start_object(size_t) { return Open(Kind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(Kind::kArray); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    if (depth_ == 1) key_ = k;  // a copy: the parser keeps its buffer for the next text
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_ = ParserMessage(ex);
    return false;
  }

  // Parses text; the parser's message, or else the kind of the document for the caller to
  // judge, with the sink's first problem.
  base::Result<Kind> Parse(std::string_view text) {
    if (auto st = CheckText(text); !st) return base::Err(st.error());
    nlohmann::json::sax_parse(text.data(), text.data() + text.size(), this);
    if (syntax_) return base::Err(*syntax_);
    if (sink_.problem) return base::Err(*sink_.problem);
    return top_;
  }

 private:
  bool Scalar(Value v) {
    if (depth_ == 0) {
      top_ = v.kind;
    } else if (depth_ == 1) {
      sink_.Member(key_, v);
    }
    return true;
  }
  bool Open(Kind k) {
    if (depth_ == 0) {
      top_ = k;
    } else if (depth_ == 1) {
      Value v = Value::Of(k);
      sink_.Member(key_, v);
    }
    if (depth_ == 0 && k == Kind::kArray) depth_ = 1;  // members of a top-level array are
    ++depth_;                                          // never read
    return true;
  }
  bool Close() {
    --depth_;
    if (depth_ == 1 && top_ == Kind::kArray) depth_ = 0;
    return true;
  }

  Sink& sink_;
  int depth_ = 0;
  Kind top_ = Kind::kNull;
  std::string key_;
  std::optional<std::string> syntax_;
};

std::string QuoteName(std::string_view name) {
  if (name.size() > kMaxQuoted) return "";
  return " " + base::Quote(name);
}

// Sorted names: the first one that occurs twice.
std::optional<std::string> Duplicate(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  auto it = std::adjacent_find(names.begin(), names.end());
  if (it == names.end()) return std::nullopt;
  return *it;
}

struct HeaderSink {
  std::optional<std::string> alg;
  std::vector<std::string> names;
  std::optional<std::string> problem;

  void Member(std::string& key, Value& v) {
    names.push_back(key);
    if (key == "alg") {
      if (v.kind == Kind::kString) {
        alg = std::move(*v.text);
      } else {
        alg.reset();
      }
    }
  }
};

struct ClaimsSink {
  Claims claims;
  uint32_t seen = 0;
  std::vector<std::string> others;
  std::optional<std::string> problem;

  void Fail(std::string text) {
    if (!problem) problem = std::move(text);
  }

  void Text(const std::string& key, Value& v, std::string& out) {
    if (v.kind == Kind::kString) {
      out = *v.text;
    } else if (v.kind != Kind::kNull) {
      Fail("json: cannot unmarshal " + std::string(KindName(v.kind)) + " into field Claims." + key +
           " of type string");
    }
  }

  void Number(const std::string& key, Value& v, int64_t& out) {
    if (v.kind == Kind::kNumber && v.integer) {
      out = v.number;
    } else if (v.kind != Kind::kNull) {
      std::string what(KindName(v.kind));
      if (v.kind == Kind::kNumber && v.literal.size() <= kMaxQuoted) what += " " + v.literal;
      Fail("json: cannot unmarshal " + what + " into field Claims." + key + " of type int64");
    }
  }

  void Member(std::string& key, Value& v) {
    static constexpr std::array<std::string_view, 9> kNames = {
        "aud", "exp", "jti", "iat", "iss", "nbf", "sub", "address", "url"};
    auto it = std::find(kNames.begin(), kNames.end(), key);
    if (it == kNames.end()) {
      others.push_back(key);
      return;
    }
    uint32_t bit = 1u << (it - kNames.begin());
    if (seen & bit) Fail("json: duplicate claim" + QuoteName(key));
    seen |= bit;
    switch (it - kNames.begin()) {
      case 0:
        Text(key, v, claims.Audience);
        break;
      case 1:
        Number(key, v, claims.ExpiresAt);
        break;
      case 2:
        Text(key, v, claims.Id);
        break;
      case 3:
        Number(key, v, claims.IssuedAt);
        break;
      case 4:
        Text(key, v, claims.Issuer);
        break;
      case 5:
        Number(key, v, claims.NotBefore);
        break;
      case 6:
        Text(key, v, claims.Subject);
        break;
      case 7:
        Text(key, v, claims.Address);
        break;
      case 8:
        Text(key, v, claims.URL);
        break;
    }
  }
};

base::Result<std::optional<std::string>> ReadHeader(std::string_view text) {
  HeaderSink sink;
  MemberReader<HeaderSink> reader(sink);
  auto kind = reader.Parse(text);
  if (!kind) return base::Err(kind.error());
  if (*kind != Kind::kObject && *kind != Kind::kNull) {
    return base::Err("json: cannot unmarshal " + std::string(KindName(*kind)) +
                     " into value of type Header");
  }
  if (auto dup = Duplicate(sink.names)) {
    return base::Err("json: duplicate header member" + QuoteName(*dup));
  }
  return std::move(sink.alg);
}

base::Result<Claims> ReadClaims(std::string_view text) {
  ClaimsSink sink;
  MemberReader<ClaimsSink> reader(sink);
  auto kind = reader.Parse(text);
  if (!kind) return base::Err(kind.error());
  if (*kind != Kind::kObject && *kind != Kind::kNull) {
    return base::Err("json: cannot unmarshal " + std::string(KindName(*kind)) +
                     " into value of type Claims");
  }
  if (auto dup = Duplicate(sink.others)) {
    return base::Err("json: duplicate claim" + QuoteName(*dup));
  }
  return std::move(sink.claims);
}

// Decodes and reads a header segment into t.Alg.
base::Status ReadHeaderSegment(std::string_view tok, std::string_view header_seg, Token& t) {
  using VE = ValidationError;
  auto header = DecodeSegment(header_seg);
  if (!header) {
    std::string lower(tok.substr(0, 7));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "bearer ") {
      return base::Err(Problem("tokenstring should not contain 'bearer '", VE::kMalformed));
    }
    return base::Err(Problem(header.error().Text(), VE::kMalformed));
  }
  auto alg = ReadHeader(*header);
  if (!alg) return base::Err(Problem(alg.error().Text(), VE::kMalformed));
  t.Alg = std::move(*alg);
  return base::Ok();
}

// Signing methods --------------------------------------------------------------------------------

enum class Family { kHMAC, kRSA, kPSS, kECDSA, kNone };

struct Method {
  std::string_view name;
  Family family;
  const EVP_MD* (*digest)();
};

constexpr std::array<Method, 13> kMethods = {{
    {"HS256", Family::kHMAC, EVP_sha256},
    {"HS384", Family::kHMAC, EVP_sha384},
    {"HS512", Family::kHMAC, EVP_sha512},
    {"RS256", Family::kRSA, nullptr},
    {"RS384", Family::kRSA, nullptr},
    {"RS512", Family::kRSA, nullptr},
    {"PS256", Family::kPSS, nullptr},
    {"PS384", Family::kPSS, nullptr},
    {"PS512", Family::kPSS, nullptr},
    {"ES256", Family::kECDSA, nullptr},
    {"ES384", Family::kECDSA, nullptr},
    {"ES512", Family::kECDSA, nullptr},
    {"none", Family::kNone, nullptr},
}};

const Method* FindMethod(std::string_view name) {
  for (const Method& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The HMAC of data under key; out must hold EVP_MAX_MD_SIZE bytes. Returns the length.
unsigned int Mac(const EVP_MD* md, std::string_view key, std::string_view data,
                 unsigned char* out) {
  static const char kEmpty = 0;
  const void* k = key.empty() ? &kEmpty : key.data();
  unsigned int len = 0;
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    return 0;
  }
  return len;
}

// Checks the signature segment against header.claims under the method and key; the failure's
// text.
std::optional<std::string> VerifySignature(const Method& m, std::string_view signing,
                                           std::string_view sig_seg, std::string_view key) {
  if (m.family == Family::kNone) return "'none' signature type is not allowed";
  auto sig = DecodeSegment(sig_seg);
  if (!sig) return sig.error().Text();
  if (m.family != Family::kHMAC) return "key is of invalid type";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = Mac(m.digest(), key, signing, mac);
  if (n == 0) return "signature is invalid";
  if (sig->size() != n || CRYPTO_memcmp(sig->data(), mac, n) != 0) return "signature is invalid";
  return std::nullopt;
}

int64_t UnixSeconds(base::TimeSource* time) {
  auto since = base::TimeOf(time).WallNow().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since).count();
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// "token is expired by " and the time from exp to now, which saturates as a duration does.
std::string ExpiredText(int64_t now, int64_t exp) {
  __int128 delta = static_cast<__int128>(now) - exp;
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  base::Duration d = delta > kMaxSeconds
                         ? base::Duration::max()
                         : base::Duration(std::chrono::seconds(static_cast<int64_t>(delta)));
  return "token is expired by " + base::FormatDuration(d);
}

}  // namespace

std::string EncodeSegment(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

base::Result<std::string> DecodeSegment(std::string_view seg) {
  // The segment as if "=" padding were added up to a whole number of quanta; positions in
  // errors count in that padded text.
  size_t padded = (seg.size() + 3) / 4 * 4;
  std::string out(padded / 4 * 3, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(seg.data());
  size_t q = 0;
  // Every quantum but the last holds four data characters.
  for (; q + 4 < padded; q += 4) {
    int a = kDecode[p[q]], b = kDecode[p[q + 1]], c = kDecode[p[q + 2]], d = kDecode[p[q + 3]];
    if ((a | b | c | d) < 0) {
      size_t k = a < 0 ? 0 : b < 0 ? 1 : c < 0 ? 2 : 3;
      return base::Err(Base64Error(q + k));
    }
    uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>((v >> 8) & 0xff);
    *o++ = static_cast<char>(v & 0xff);
  }
  if (q < padded) {
    auto at = [&](size_t k) -> char { return k < seg.size() ? seg[k] : '='; };
    uint32_t v = 0;
    int n = 0;  // data characters in the last quantum
    for (int k = 0; k < 4; ++k) {
      char c = at(q + k);
      if (c == '=') {
        // Padding: two or three data characters, then "=" to the end.
        if (k < 2) return base::Err(Base64Error(q + k));
        for (int j = k + 1; j < 4; ++j) {
          if (at(q + j) != '=') return base::Err(Base64Error(q + j));
        }
        break;
      }
      int8_t d = kDecode[static_cast<unsigned char>(c)];
      if (d < 0) return base::Err(Base64Error(q + k));
      v = v << 6 | static_cast<uint32_t>(d);
      ++n;
    }
    v <<= 6 * (4 - n);
    *o++ = static_cast<char>(v >> 16);
    if (n >= 3) *o++ = static_cast<char>((v >> 8) & 0xff);
    if (n == 4) *o++ = static_cast<char>(v & 0xff);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::string EncodeClaims(const Claims& c) {
  std::string out = "{";
  if (!c.Audience.empty()) AppendMember(out, "aud", c.Audience);
  if (c.ExpiresAt != 0) AppendMember(out, "exp", c.ExpiresAt);
  if (!c.Id.empty()) AppendMember(out, "jti", c.Id);
  if (c.IssuedAt != 0) AppendMember(out, "iat", c.IssuedAt);
  if (!c.Issuer.empty()) AppendMember(out, "iss", c.Issuer);
  if (c.NotBefore != 0) AppendMember(out, "nbf", c.NotBefore);
  if (!c.Subject.empty()) AppendMember(out, "sub", c.Subject);
  AppendMember(out, "address", c.Address);
  AppendMember(out, "url", c.URL);
  out += '}';
  return out;
}

std::string SignedString(const Claims& claims, std::string_view key) {
  std::string out(kHS256Header);
  out += '.';
  out += EncodeSegment(EncodeClaims(claims));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = Mac(EVP_sha256(), key, out, mac);
  if (n == 0) base::Invariant("token.SignedString HMAC failed");
  out += '.';
  out += EncodeSegment(std::string_view(reinterpret_cast<const char*>(mac), n));
  return out;
}

base::Result<std::string> CreateJWT(std::string_view key, int64_t timeout, std::string_view subject,
                                    std::string_view audience, std::string_view address,
                                    std::string_view url, base::TimeSource* time) {
  int64_t now = UnixSeconds(time);
  Claims c;
  c.Audience = audience;
  c.ExpiresAt = SaturatingAdd(now, SaturatingMul(timeout, 60));
  c.Id = base::NewUUID();
  c.IssuedAt = now;
  c.Issuer = kIssuer;
  c.NotBefore = now;
  c.Subject = subject;
  c.Address = address;
  c.URL = url;
  return SignedString(c, key);
}

base::Result<Claims> ParseJWT(std::string_view tok, const KeyFunc& keyFunc,
                              base::TimeSource* time) {
  using VE = ValidationError;
  size_t d1 = tok.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : tok.find('.', d1 + 1);
  if (d2 == std::string_view::npos || tok.find('.', d2 + 1) != std::string_view::npos) {
    return base::Err(Problem("token contains an invalid number of segments", VE::kMalformed));
  }
  std::string_view header_seg = tok.substr(0, d1);
  std::string_view claims_seg = tok.substr(d1 + 1, d2 - d1 - 1);
  std::string_view sig_seg = tok.substr(d2 + 1);

  Token t;
  if (header_seg == kHS256Header) {
    // The header every token of this system has: no need to decode and parse it.
    t.Alg = "HS256";
  } else if (auto st = ReadHeaderSegment(tok, header_seg, t); !st) {
    return base::Err(st.error());
  }

  auto claims_text = DecodeSegment(claims_seg);
  if (!claims_text) return base::Err(Problem(claims_text.error().Text(), VE::kMalformed));
  auto claims = ReadClaims(*claims_text);
  if (!claims) return base::Err(Problem(claims.error().Text(), VE::kMalformed));
  t.claims = std::move(*claims);

  const Method* method = t.Alg ? FindMethod(*t.Alg) : nullptr;
  // Reading only: a token without a usable algorithm still has its claims read.
  if (!keyFunc) return std::move(t.claims);
  if (!t.Alg) return base::Err(Problem("signing method (alg) is unspecified.", VE::kUnverifiable));
  if (method == nullptr) {
    return base::Err(Problem("signing method (alg) is unavailable.", VE::kUnverifiable));
  }

  auto key = keyFunc(t);
  if (!key) return base::Err(Problem(key.error().Text(), VE::kUnverifiable));

  uint32_t errors = 0;
  std::string text;
  int64_t now = UnixSeconds(time);
  const Claims& c = t.claims;
  if (c.ExpiresAt != 0 && now > c.ExpiresAt) {
    errors |= VE::kExpired;
    text = ExpiredText(now, c.ExpiresAt);
  }
  if (c.IssuedAt != 0 && now < c.IssuedAt) {
    errors |= VE::kIssuedAt;
    text = "Token used before issued";
  }
  if (c.NotBefore != 0 && now < c.NotBefore) {
    errors |= VE::kNotValidYet;
    text = "token is not valid yet";
  }
  if (auto bad = VerifySignature(*method, tok.substr(0, d2), sig_seg, *key)) {
    errors |= VE::kSignatureInvalid;
    text = std::move(*bad);
  }
  if (errors != 0) return base::Err(Problem(std::move(text), errors));
  return std::move(t.claims);
}

}  // namespace pellix::tessary::token
