// A request's head and body framing as a server reads them, free of any I/O: the bytes a
// connection received go in, a checked head (or the status that refuses it) and the decoded
// body come out. The connection engine (httpserve/engine.h) is its one user on the wire; the
// rules are those of HTTP/1.1 (RFC 7230), with the answers a program may choose in HeadRules.
//
// A head is refused with
//   - 400: it does not parse (a request line or field line that breaks the syntax, a bare LF, a
//     control byte), a version other than HTTP/1.0 and HTTP/1.1, no Host in an HTTP/1.1 request
//     or two Host lines in any, a Content-Length that is no number or stated twice, a length
//     stated both ways, a target that is none of the four forms below or whose path holds an
//     escape that is not "%" and two hexadecimal digits;
//   - 431: the head is longer than HeadRules::header_limit, request line included;
//   - HeadRules::other_codings: a Transfer-Encoding whose last coding is chunked among others
//     ("gzip, chunked": a body this server does not decode);
//   - HeadRules::unframed: a Transfer-Encoding whose last coding is not chunked ("gzip",
//     "identity", "chunked, identity": the body's end cannot be known).
// The target forms: "/..." (origin), "*" (asterisk), an absolute URL that names a host
// (absolute), and anything after CONNECT that is none of these (authority).
// "Expect: 100-continue" (the token, in any letter case, in any Expect line) is noted for an
// HTTP/1.1 request with a body to come; other expectations are ignored.
//
//   RequestParser p(rules);
//   auto step = p.PutHead(bytes);     // step.used bytes taken; kMore: more are needed
//   if (step.state == RequestParser::State::kRefused) ... step.status
//   if (step.state == RequestParser::State::kHead) { Head& h = p.head(); ... }
//   auto d = p.PutChunked(bytes, buf, n);  // a chunked body decoded into buf
//
// Thread safety: plain values; a parser belongs to one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httpserve {

// One header or trailer line, name as sent.
using Field = std::pair<std::string, std::string>;

enum class TargetForm { kOrigin, kAbsolute, kAuthority, kAsterisk };
enum class Framing { kNone, kLength, kChunked };

// The answers a program chooses where HTTP leaves the choice (see engine.h for which program
// takes which, and why).
struct HeadRules {
  // The largest head, request line included.
  size_t header_limit = 1 << 20;
  // A Transfer-Encoding with chunked last among other codings.
  int other_codings = 501;
  // A Transfer-Encoding whose last coding is not chunked.
  int unframed = 400;
};

struct Head {
  std::string method;
  std::string target;         // as sent
  unsigned version = 11;      // 10 or 11
  std::vector<Field> fields;  // as sent, in order
  TargetForm form = TargetForm::kOrigin;
  Framing framing = Framing::kNone;
  int64_t length = 0;  // of a kLength body
  bool keep_alive = true;
  bool expect_continue = false;

  // The first value of a field (names compared without regard to case), or "".
  std::string_view Get(std::string_view name) const;
};

// The checks above over a head whose method, target, version and fields are set (the syntax
// of its lines checked already): the head with its form, framing, keep-alive and expectation
// filled in, or the status that refuses it.
std::expected<Head, int> CheckHead(Head head, const HeadRules& rules);

namespace internal {
// Percent-decodes a path; a "%" not followed by two hexadecimal digits is an error.
base::Result<std::string> UnescapePath(std::string_view s);
}  // namespace internal

class RequestParser {
 public:
  enum class State { kMore, kHead, kRefused };
  struct HeadStep {
    size_t used = 0;  // bytes taken
    State state = State::kMore;
    int status = 0;  // of kRefused
  };
  // One step of a chunked body: bytes taken, bytes decoded into the caller's buffer; failed
  // when the framing is broken ("bad chunk", kInvalidArgument), among which a chunk's size
  // line, extensions or trailer section that grows past the header limit unfinished.
  struct BodyStep {
    size_t used = 0;
    size_t got = 0;
    base::Status failed = base::Ok();
  };

  explicit RequestParser(const HeadRules& rules);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Makes ready for the next request's head.
  void Reset();
  // Takes head bytes: those taken are the parser's (not given again), those not taken are given
  // again with more until the head is whole; after it they stay the caller's (the body, or a
  // later request).
  HeadStep PutHead(std::string_view bytes);
  // The head, once PutHead reached kHead.
  Head& head() { return head_; }
  // Decodes a chunked body from bytes into out (at most n bytes); the body's end is Ended().
  // Bytes not taken must be given again, with more, once they have come.
  BodyStep PutChunked(std::string_view bytes, char* out, size_t n);
  // True once a chunked body has ended (its trailer section read).
  bool Ended() const;
  // The trailer lines of a chunked body that has ended, in order.
  std::vector<Field> Trailers() const;

 private:
  struct Impl;
  HeadRules rules_;
  std::unique_ptr<Impl> impl_;
  Head head_;
};

}  // namespace httpserve
