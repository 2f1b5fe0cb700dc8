#include "pellix/tessary/token/token.h"

#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_time.h"
#include "pellix/tessary/token/token_testutil.h"

extern char** environ;

namespace pellix::tessary::token {
namespace {

using namespace std::chrono_literals;
using VE = ValidationError;

constexpr int64_t kNow = 1700000000;
const std::string kKey = "test-signing-key";
// How much of a text from the token an error quotes.
constexpr size_t kQuoted = 64;

KeyFunc KeyOf(std::string key) {
  return [key](const Token&) -> base::Result<std::string> { return key; };
}

using testutil::Mac;
using testutil::WithSignature;

// A token of these header and claims texts, signed under key with the digest.
std::string Raw(std::string_view header, std::string_view claims, const EVP_MD* md = EVP_sha256(),
                std::string_view key = kKey) {
  return testutil::Signed(header, claims, md, key);
}

const char* const kHS256 = R"({"alg":"HS256","typ":"JWT"})";

std::string ClaimsText(int64_t iat, int64_t nbf, int64_t exp) {
  return R"({"aud":"n1","exp":)" + std::to_string(exp) + R"(,"iat":)" + std::to_string(iat) +
         R"(,"nbf":)" + std::to_string(nbf) +
         R"(,"sub":"alice","address":"10.8.0.1","url":"http://d/"})";
}

uint32_t Flags(const base::Error& e) {
  const auto* d = e.As<ValidationError>();
  return d ? d->errors : 0;
}

class TokenTest : public ::testing::Test {
 protected:
  base::ManualTime time_{base::SysTime(std::chrono::seconds(kNow))};

  base::Result<Claims> Verify(std::string_view tok, const std::string& key = kKey) {
    return ParseJWT(tok, KeyOf(key), &time_);
  }
};

TEST_F(TokenTest, CreatedTokenHasTheFixedFormAndVerifies) {
  time_.Advance(700ms);  // fractions of the second are dropped
  auto tok = CreateJWT(kKey, 30, "alice", "nodes-1", "10.8.0.1", "https://d/a?b=<1>&c", &time_);
  ASSERT_TRUE(tok) << tok.error().Text();
  auto parts = std::vector<std::string>();
  std::stringstream ss(*tok);
  for (std::string p; std::getline(ss, p, '.');) parts.push_back(p);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(*DecodeSegment(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  auto claims = ParseJWT(*tok);
  ASSERT_TRUE(claims);
  EXPECT_THAT(claims->Id,
              ::testing::MatchesRegex(
                  "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(*DecodeSegment(parts[1]),
            R"({"aud":"nodes-1","exp":1700001800,"jti":")" + claims->Id +
                R"(","iat":1700000000,"iss":"Vantrel","nbf":1700000000,"sub":"alice",)"
                R"("address":"10.8.0.1","url":"https://d/a?b=\u003c1\u003e\u0026c"})");
  EXPECT_EQ(*DecodeSegment(parts[2]), Mac(EVP_sha256(), kKey, parts[0] + "." + parts[1]));

  auto verified = Verify(*tok);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(verified->Subject, "alice");
  EXPECT_EQ(verified->URL, "https://d/a?b=<1>&c");
  // Every token has its own jti.
  EXPECT_NE(ParseJWT(*CreateJWT(kKey, 30, "alice", "nodes-1", "", "", &time_))->Id, claims->Id);
}

TEST_F(TokenTest, ClaimsEncoding) {
  struct Case {
    Claims claims;
    std::string want;
  };
  Claims empty;
  Claims odd;
  odd.Subject = std::string("q\"b\\n\n\r\t\x01\x7f\b\f", 12);
  odd.Address = "\xe2\x80\xa8\xe2\x80\xa9";               // U+2028, U+2029
  odd.URL = "ok \xc3\xa9 bad \xff\xc3 end \xed\xa0\x80";  // é, then invalid bytes, a surrogate
  Claims big;
  big.ExpiresAt = -5;
  big.IssuedAt = std::numeric_limits<int64_t>::max();
  std::vector<Case> cases = {
      {empty, R"({"address":"","url":""})"},
      {odd, R"({"sub":"q\"b\\n\n\r\t\u0001)"
            "\x7f"
            R"(\u0008\u000c","address":"\u2028\u2029","url":"ok )"
            "\xc3\xa9"
            R"( bad \ufffd\ufffd end \ufffd\ufffd\ufffd"})"},
      {big, R"({"exp":-5,"iat":9223372036854775807,"address":"","url":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeClaims(c.claims), c.want);
    // What is written reads back (valid text unchanged).
    auto back = ParseJWT(SignedString(c.claims, kKey));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->ExpiresAt, c.claims.ExpiresAt);
  }
}

TEST_F(TokenTest, TimeChecks) {
  struct Case {
    int64_t iat, nbf, exp;
    std::string want;  // "" passes
    uint32_t flags;
  };
  std::vector<Case> cases = {
      {kNow, kNow, kNow, "", 0},
      {0, 0, 0, "", 0},
      {kNow - 10, kNow - 10, kNow - 1, "token is expired by 1s", VE::kExpired},
      {0, 0, kNow - 90, "token is expired by 1m30s", VE::kExpired},
      {0, 0, kNow - 7200, "token is expired by 2h0m0s", VE::kExpired},
      {0, 0, std::numeric_limits<int64_t>::min(), "token is expired by 2562047h47m16.854775807s",
       VE::kExpired},
      {kNow + 1, 0, 0, "Token used before issued", VE::kIssuedAt},
      {0, kNow + 1, 0, "token is not valid yet", VE::kNotValidYet},
      // Of several failures the last check's text is kept.
      {kNow + 1, 0, kNow - 1, "Token used before issued", VE::kExpired | VE::kIssuedAt},
      {kNow + 1, kNow + 1, kNow - 1, "token is not valid yet",
       VE::kExpired | VE::kIssuedAt | VE::kNotValidYet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = Verify(Raw(kHS256, ClaimsText(c.iat, c.nbf, c.exp)));
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(Flags(r.error()), c.flags);
    // Reading without verifying checks no time.
    EXPECT_TRUE(ParseJWT(Raw(kHS256, ClaimsText(c.iat, c.nbf, c.exp))));
  }
}

TEST_F(TokenTest, ZeroTimeoutPassesOnlyInItsSecond) {
  auto tok = CreateJWT(kKey, 0, "alice", "n1", "a", "u", &time_);
  time_.Advance(999ms);
  EXPECT_TRUE(Verify(*tok));
  time_.Advance(1ms);
  EXPECT_EQ(Verify(*tok).error().Text(), "token is expired by 1s");
  auto expired = CreateJWT(kKey, -1, "alice", "n1", "a", "u", &time_);
  EXPECT_EQ(Verify(*expired).error().Text(), "token is expired by 1m0s");
  // A time-out too large to add saturates instead of wrapping into the past.
  auto far = CreateJWT(kKey, std::numeric_limits<int64_t>::max(), "alice", "n1", "a", "u", &time_);
  EXPECT_EQ(ParseJWT(*far)->ExpiresAt, std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(Verify(*far));
}

TEST_F(TokenTest, SignatureChecks) {
  std::string good = Raw(kHS256, ClaimsText(kNow, kNow, kNow + 60));
  std::string sig = good.substr(good.rfind('.') + 1);
  std::string other = ClaimsText(kNow, kNow, kNow + 60);
  other.replace(other.find("alice"), 5, "admin");
  std::string tampered = WithSignature(kHS256, other, sig);
  struct Case {
    std::string name, token, key, want;
  };
  std::vector<Case> cases = {
      {"wrong key", good, "other-key", "signature is invalid"},
      {"empty key", good, "", "signature is invalid"},
      {"tampered claims", tampered, kKey, "signature is invalid"},
      {"short signature", good.substr(0, good.size() - 4), kKey, "signature is invalid"},
      {"no signature", good.substr(0, good.rfind('.') + 1), kKey, "signature is invalid"},
      {"signature not base64", good.substr(0, good.rfind('.') + 1) + "a*b", kKey,
       "illegal base64 data at input byte 1"},
      // The signature's failure wins over the time checks'.
      {"expired and wrong key", Raw(kHS256, ClaimsText(0, 0, kNow - 5)), "other",
       "signature is invalid"},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.token, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_TRUE(Flags(r.error()) & VE::kSignatureInvalid) << c.name;
  }
  EXPECT_TRUE(Verify(good));
}

TEST_F(TokenTest, Algorithms) {
  std::string claims = ClaimsText(kNow, kNow, kNow + 60);
  auto header = [](std::string alg) { return R"({"typ":"JWT","alg":)" + alg + "}"; };
  std::string fake_sig = EncodeSegment(std::string(64, 'x'));
  struct Case {
    std::string name, token, want;  // want "" passes verification
    uint32_t flags;
  };
  std::vector<Case> cases = {
      {"HS384", Raw(header(R"("HS384")"), claims, EVP_sha384()), "", 0},
      {"HS512", Raw(header(R"("HS512")"), claims, EVP_sha512()), "", 0},
      {"HS512 header over an HS256 signature", Raw(header(R"("HS512")"), claims),
       "signature is invalid", VE::kSignatureInvalid},
      {"none", WithSignature(header(R"("none")"), claims, ""),
       "'none' signature type is not allowed", VE::kSignatureInvalid},
      {"RS256", WithSignature(header(R"("RS256")"), claims, fake_sig), "key is of invalid type",
       VE::kSignatureInvalid},
      {"PS384", WithSignature(header(R"("PS384")"), claims, fake_sig), "key is of invalid type",
       VE::kSignatureInvalid},
      {"ES512", WithSignature(header(R"("ES512")"), claims, fake_sig), "key is of invalid type",
       VE::kSignatureInvalid},
      {"ES256 bad signature", WithSignature(header(R"("ES256")"), claims, "!"),
       "illegal base64 data at input byte 0", VE::kSignatureInvalid},
      {"no alg", Raw(R"({"typ":"JWT"})", claims), "signing method (alg) is unspecified.",
       VE::kUnverifiable},
      {"alg not text", Raw(header("256"), claims), "signing method (alg) is unspecified.",
       VE::kUnverifiable},
      {"null header", Raw("null", claims), "signing method (alg) is unspecified.",
       VE::kUnverifiable},
      {"unknown alg", Raw(header(R"("HS257")"), claims), "signing method (alg) is unavailable.",
       VE::kUnverifiable},
      {"alg case", Raw(header(R"("hs256")"), claims), "signing method (alg) is unavailable.",
       VE::kUnverifiable},
      {"NONE", WithSignature(header(R"("NONE")"), claims, ""),
       "signing method (alg) is unavailable.", VE::kUnverifiable},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.token);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
      EXPECT_EQ(Flags(r.error()), c.flags) << c.name;
    }
    // Read without a key function, every one of them gives its claims.
    auto read = ParseJWT(c.token);
    ASSERT_TRUE(read) << c.name << ": " << read.error().Text();
    EXPECT_EQ(read->Subject, "alice") << c.name;
    EXPECT_EQ(read->Address, "10.8.0.1") << c.name;
  }
}

TEST_F(TokenTest, KeyFunctionSeesTheTokenAndMayRefuse) {
  std::string tok = Raw(R"({"alg":"HS384"})", ClaimsText(kNow, kNow, kNow + 1), EVP_sha384());
  std::optional<Token> seen;
  auto r = ParseJWT(
      tok,
      [&](const Token& t) -> base::Result<std::string> {
        seen = t;
        return base::Err("no key for you");
      },
      &time_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no key for you");
  EXPECT_EQ(Flags(r.error()), VE::kUnverifiable);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Alg, "HS384");
  EXPECT_EQ(seen->claims.Audience, "n1");
}

// Malformed tokens fail with and without a key function, with the same text.
TEST_F(TokenTest, MalformedTokens) {
  std::string good = Raw(kHS256, ClaimsText(kNow, kNow, kNow + 60));
  auto claims = [](std::string member) { return R"({"sub":"alice",)" + member + "}"; };
  struct Case {
    std::string name, token, want;
  };
  std::vector<Case> cases = {
      {"empty", "", "token contains an invalid number of segments"},
      {"two segments", "abc.def", "token contains an invalid number of segments"},
      {"four segments", good + ".x", "token contains an invalid number of segments"},
      {"bearer", "Bearer " + good, "tokenstring should not contain 'bearer '"},
      {"BEARER", "BEARER " + good, "tokenstring should not contain 'bearer '"},
      {"header not base64", "ab$c." + good.substr(good.find('.') + 1),
       "illegal base64 data at input byte 2"},
      {"header one char too many", "eyJhbGciOiJIUzI1NiJ9x" + good.substr(good.find('.')),
       "illegal base64 data at input byte 21"},
      {"header not JSON", Raw("{alg", ClaimsText(0, 0, 0)),
       "parse error at line 1, column 2: syntax error while parsing object key - invalid literal"},
      {"header trailing text", Raw(R"({"alg":"HS256"} x)", ClaimsText(0, 0, 0)),
       "parse error at line 1, column 17: syntax error while parsing value - invalid literal"},
      {"NUL after the claims", Raw(kHS256, std::string(R"({"sub":"a"})") + '\0' + R"({"sub":"b"})"),
       "json: invalid NUL character at byte 11"},
      {"header array", Raw(R"(["HS256"])", ClaimsText(0, 0, 0)),
       "json: cannot unmarshal array into value of type Header"},
      {"duplicate alg", Raw(R"({"alg":"none","alg":"HS256"})", ClaimsText(0, 0, 0)),
       R"(json: duplicate header member "alg")"},
      {"claims not base64", EncodeSegment(kHS256) + ".e30=x.sig",
       "illegal base64 data at input byte 3"},
      {"claims empty", Raw(kHS256, ""),
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; "
       "expected '[', '{', or a literal"},
      {"claims a string", Raw(kHS256, R"("alice")"),
       "json: cannot unmarshal string into value of type Claims"},
      {"aud a list", Raw(kHS256, claims(R"("aud":["n1","n2"])")),
       "json: cannot unmarshal array into field Claims.aud of type string"},
      {"sub a number", Raw(kHS256, R"({"sub":42})"),
       "json: cannot unmarshal number into field Claims.sub of type string"},
      {"url an object", Raw(kHS256, claims(R"("url":{"a":1})")),
       "json: cannot unmarshal object into field Claims.url of type string"},
      {"exp a fraction", Raw(kHS256, claims(R"("exp":1.5)")),
       "json: cannot unmarshal number 1.5 into field Claims.exp of type int64"},
      {"exp an exponent", Raw(kHS256, claims(R"("exp":1e3)")),
       "json: cannot unmarshal number 1e3 into field Claims.exp of type int64"},
      {"iat a string", Raw(kHS256, claims(R"("iat":"1700000000")")),
       "json: cannot unmarshal string into field Claims.iat of type int64"},
      {"nbf past 64 bits", Raw(kHS256, claims(R"("nbf":9223372036854775808)")),
       "json: cannot unmarshal number 9223372036854775808 into field Claims.nbf of type int64"},
      {"exp a bool", Raw(kHS256, claims(R"("exp":true)")),
       "json: cannot unmarshal bool into field Claims.exp of type int64"},
      {"duplicate sub", Raw(kHS256, claims(R"("sub":"root")")), R"(json: duplicate claim "sub")"},
      {"duplicate unknown", Raw(kHS256, claims(R"("x":1,"x":2)")), R"(json: duplicate claim "x")"},
      // A syntax error anywhere wins over a wrong type before it.
      {"type then syntax", Raw(kHS256, R"({"sub":1,)"),
       "parse error at line 1, column 10: syntax error while parsing object key - unexpected end "
       "of "
       "input; expected string literal"},
  };
  for (const auto& c : cases) {
    auto read = ParseJWT(c.token);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().Text(), c.want) << c.name;
    EXPECT_EQ(Flags(read.error()), VE::kMalformed) << c.name;
    auto verified = Verify(c.token);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().Text(), c.want) << c.name;
  }
}

TEST_F(TokenTest, MembersThatAreIgnored) {
  // Unknown members of any kind, nested ones included, and null values read as absent.
  std::string text = R"({"aud":null,"sub":"alice","extra":{"aud":["x"],"sub":1,"d":[[{"a":{}}]]},)"
                     R"("n":1.5e300,"exp":null,"address":"a","url":"u"})";
  auto r = Verify(Raw(R"({"alg":"HS256","kid":{"x":[1,2]},"typ":7})", text));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Subject, "alice");
  EXPECT_EQ(r->Audience, "");
  EXPECT_EQ(r->ExpiresAt, 0);
}

TEST_F(TokenTest, HostileSizesAreRefusedPlainly) {
  std::string mb(1 << 20, 'A');
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  std::string deep_obj;
  for (int i = 0; i < 10000; ++i) deep_obj += R"({"a":)";
  deep_obj += "1" + std::string(10000, '}');
  std::string long_string = R"({"sub":")" + mb;  // unterminated, 1 MB long
  struct Case {
    std::string name, token, want;
  };
  std::vector<Case> cases = {
      {"1 MB without dots", mb, "token contains an invalid number of segments"},
      {"1 MB of dots", std::string(1 << 20, '.'), "token contains an invalid number of segments"},
      {"1 MB claims of junk", EncodeSegment(kHS256) + "." + mb + "A.x",
       "illegal base64 data at input byte 1048577"},
      {"1 MB claims of bytes", EncodeSegment(kHS256) + "." + mb + ".x",
       "json: invalid NUL character at byte 0"},
      {"1 MB unterminated string", Raw(kHS256, long_string),
       "parse error at line 1, column 1048585: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"deep arrays in claims", Raw(kHS256, deep), "json: exceeded max depth"},
      {"deep objects in claims", Raw(kHS256, deep_obj), "json: exceeded max depth"},
      {"deep header", Raw(deep, ClaimsText(0, 0, 0)), "json: exceeded max depth"},
      {"deep inside an unknown member", Raw(kHS256, R"({"x":)" + deep + "}"),
       "json: exceeded max depth"},
      {"1 MB duplicate name", Raw(kHS256, R"({")" + mb + R"(":1,")" + mb + R"(":2})"),
       "json: duplicate claim"},
      {"1 MB number", Raw(kHS256, R"({"exp":0.)" + std::string(1 << 20, '1') + "}"),
       "json: cannot unmarshal number into field Claims.exp of type int64"},
      // A number too big for a double is the parser's error, and it quotes the number: cut.
      {"100,000-digit number", Raw(kHS256, R"({"exp":)" + std::string(100000, '9') + "}"),
       "number overflow parsing '" + std::string(kQuoted, '9') + "... (100000 bytes)'"},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_FALSE(ParseJWT(c.token)) << c.name;
  }
  // Depth within the limit is read; a 1 MB token that is well formed and signed is good.
  EXPECT_TRUE(Verify(Raw(kHS256, R"({"x":)" + std::string(60, '[') + std::string(60, ']') + "}")));
  auto big = Verify(Raw(kHS256, R"({"sub":"alice","pad":")" + std::string(1 << 20, 'p') + R"("})"));
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->Subject, "alice");
}

TEST(Segment, Base64url) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: the error below
    std::string error;
  };
  std::vector<Case> cases = {
      {"", "", ""},
      {"YQ", "a", ""},
      {"YQ=", "a", ""},
      {"YQ==", "a", ""},
      {"YWI", "ab", ""},
      {"YWI=", "ab", ""},
      {"YWJj", "abc", ""},
      {"-_-_", "\xfb\xff\xbf", ""},
      {"Y", std::nullopt, "illegal base64 data at input byte 1"},
      {"YWJjZ", std::nullopt, "illegal base64 data at input byte 5"},
      {"YQ=a", std::nullopt, "illegal base64 data at input byte 3"},
      {"Y===", std::nullopt, "illegal base64 data at input byte 1"},
      {"YQ==YWJj", std::nullopt, "illegal base64 data at input byte 2"},
      {"+/==", std::nullopt, "illegal base64 data at input byte 0"},
      {"YW I", std::nullopt, "illegal base64 data at input byte 2"},
      {"YWJj\n", std::nullopt, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = DecodeSegment(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.error) << c.in;
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string enc = EncodeSegment(all.substr(0, n));
    EXPECT_EQ(enc.find('='), std::string::npos);
    EXPECT_EQ(*DecodeSegment(enc), all.substr(0, n));
  }
}

// Python side ------------------------------------------------------------------------------------

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/jwt-vectors-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Runs the vector script with these arguments; true when it exits with status 0.
bool RunVectors(std::vector<std::string> args) {
  args.insert(args.begin(), {PELLIX_PYTHON, JWT_VECTORS});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

nlohmann::json ReadJSON(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

TEST(PythonVectors, TheirTokensVerifyHere) {
  Scratch s;
  ASSERT_TRUE(RunVectors({"make", s.Path("made.json")}));
  nlohmann::json vectors = ReadJSON(s.Path("made.json"));
  ASSERT_TRUE(vectors.is_array());
  ASSERT_GE(vectors.size(), 5u);
  for (const auto& v : vectors) {
    std::string tok = v["token"];
    SCOPED_TRACE(tok);
    base::ManualTime time{base::SysTime(std::chrono::seconds(v["now"].get<int64_t>()))};
    auto r = ParseJWT(tok, KeyOf(v["key"]), &time);
    ASSERT_TRUE(r) << r.error().Text();
    const auto& want = v["claims"];
    EXPECT_EQ(r->Subject, want.value("sub", ""));
    EXPECT_EQ(r->Audience, want.value("aud", ""));
    EXPECT_EQ(r->Id, want.value("jti", ""));
    EXPECT_EQ(r->Issuer, want.value("iss", ""));
    EXPECT_EQ(r->ExpiresAt, want.value("exp", int64_t{0}));
    EXPECT_EQ(r->IssuedAt, want.value("iat", int64_t{0}));
    EXPECT_EQ(r->NotBefore, want.value("nbf", int64_t{0}));
    EXPECT_EQ(r->Address, want.value("address", ""));
    EXPECT_EQ(r->URL, want.value("url", ""));
    // The same claims written here give the same bytes.
    EXPECT_EQ(EncodeClaims(*r), v["claims_json"].get<std::string>());
    if (v["alg"] == "HS256") {
      EXPECT_EQ(SignedString(*r, v["key"].get<std::string>()), tok);
    }
    EXPECT_EQ(ParseJWT(tok, KeyOf("not the key"), &time).error().Text(), "signature is invalid");
  }
}

TEST(PythonVectors, OurTokensVerifyThere) {
  Scratch s;
  base::ManualTime time{base::SysTime(std::chrono::seconds(kNow))};
  struct In {
    std::string key, sub, aud, address, url;
    int64_t timeout;
  };
  std::vector<In> ins = {
      {"s3cret", "alice", "nodes-1", "10.8.0.1", "https://10.0.0.5/login?a=1&b=<2>", 30},
      {"k\xc3\xa9y", "J\xc3\xb6rg \"x\" \\ \t\n\x01", "n/2", "", "http://h/\xe2\x80\xa8", 1440},
      {"", "", "", "", "", 0},
      {"k", "\xf0\x9f\x98\x80", "n", "fd00::1", "http://[fd00::2]:8080/", -5},
  };
  nlohmann::json items = nlohmann::json::array();
  for (const auto& in : ins) {
    auto tok = CreateJWT(in.key, in.timeout, in.sub, in.aud, in.address, in.url, &time);
    ASSERT_TRUE(tok);
    nlohmann::json inputs = {{"sub", in.sub}, {"aud", in.aud}, {"address", in.address},
                             {"url", in.url}, {"iat", kNow},   {"timeout", in.timeout}};
    nlohmann::json item = {{"token", *tok}, {"key", in.key}, {"inputs", inputs}};
    items.push_back(item);
  }
  {
    std::ofstream out(s.Path("ours.json"));
    out << items.dump();
  }
  ASSERT_TRUE(RunVectors({"check", s.Path("ours.json"), s.Path("verdicts.json")}));
  nlohmann::json verdicts = ReadJSON(s.Path("verdicts.json"));
  ASSERT_EQ(verdicts.size(), ins.size());
  for (size_t i = 0; i < ins.size(); ++i) {
    EXPECT_TRUE(verdicts[i]["ok"].get<bool>())
        << i << ": " << verdicts[i]["why"].get<std::string>();
  }
}

}  // namespace
}  // namespace pellix::tessary::token
