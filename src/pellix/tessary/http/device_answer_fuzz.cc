// Fuzz target: the bytes a device sends back (interim heads, the answer's head, its body and
// trailer lines, or after a 101 the upgraded bytes), taken as the node's client to the devices
// takes them: its parser set up for an answer to a GET and to a HEAD, the interim heads
// skipped, the head read into the answer and, once the body has ended, its trailer lines.
// Besides the sanitizers' faults, these are faults (abort):
//   - an answer with a key that is not in canonical form, with a framing line (Transfer-Encoding,
//     and in a chunked answer Content-Length and Trailer), or with a trailer name that is one;
//   - an answer whose lines or trailer names CheckFields refuses, or trailer lines that it
//     refuses or whose keys are not in canonical form;
//   - the same bytes fed one at a time giving another outcome than fed at once: a device's
//     answer means the same however the network cuts it (of bytes that the HTTP layer
//     refuses, only why may differ: at once it may see a bad line that a byte at a time
//     still waits to see the end of);
//   - an answer whose head, written again with its framing, reads back as another answer.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "httputil/wire.h"
#include "pellix/tessary/http/device_answer.h"

namespace {

using httputil::IsFramingKey;
using pellix::tessary::http::AnswerHead;
using pellix::tessary::http::AnswerParser;
using pellix::tessary::http::CanonicalKey;
using pellix::tessary::http::CheckFields;
using pellix::tessary::http::HeaderMap;
using pellix::tessary::http::InterimStatus;
using pellix::tessary::http::ReadAnswerHead;
using pellix::tessary::http::ReadAnswerTrailers;
using pellix::tessary::http::StartAnswerParser;
using Answer = pellix::tessary::http::DeviceRequest::Answer;
namespace bhttp = boost::beast::http;

// The client's own, which no input here reaches: the HTTP layer applies it to the start line
// and to the lines apart when a head comes in one run, and to the whole head when it comes
// in runs, so a head near it may pass one way and not the other.
const size_t kHeadLimit = pellix::tessary::http::DeviceTransport::Options().header_limit;
constexpr int kInterimLimit = 5;  // as the client: a device that sends only these is refused

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Canonical(const HeaderMap& m) {
  for (const auto& [k, v] : m) {
    if (CanonicalKey(k) != k) return false;
  }
  return true;
}

void CheckAnswer(const Answer& a, bool chunked) {
  Check(Canonical(a.header) && Canonical(a.trailer));
  Check(CheckFields(a.header, "answer header") && CheckFields(a.trailer, "answer trailer"));
  Check(!a.header.contains("Transfer-Encoding"));
  if (chunked) Check(!a.header.contains("Content-Length") && !a.header.contains("Trailer"));
  for (const auto& [k, v] : a.trailer) Check(!IsFramingKey(k) && v.empty());
}

std::string Describe(const Answer& a) {
  std::string d = std::to_string(a.status) + " [" + a.reason + "] " + a.version + "\n";
  for (const auto& [k, values] : a.header) {
    for (const std::string& v : values) d += k + ": " + v + "\n";
  }
  for (const auto& [k, v] : a.trailer) d += "trailer " + k + "\n";
  return d;
}

// The answer's head as a device would write it, with the framing of a chunked one.
std::string WriteHead(const Answer& a, bool chunked) {
  // The status in its three digits ("000" stays so).
  std::string code = std::to_string(a.status);
  code.insert(0, code.size() < 3 ? 3 - code.size() : 0, '0');
  std::string h = a.version + " " + code + " " + a.reason + "\r\n";
  for (const auto& [k, values] : a.header) {
    for (const std::string& v : values) h += k + ": " + v + "\r\n";
  }
  if (chunked) {
    h += "Transfer-Encoding: chunked\r\n";
    std::string names;
    for (const auto& [k, v] : a.trailer) names += (names.empty() ? "" : ", ") + k;
    if (!names.empty()) h += "Trailer: " + names + "\r\n";
  }
  return h + "\r\n";
}

// Feeds the client's parser as the connection would: the bytes read so far that it has not
// taken, and step more of the input whenever it needs more.
class Feed {
 public:
  Feed(std::string_view in, size_t step) : in_(in), step_(step) {}
  // False once the input is all read.
  bool More() {
    if (at_ >= in_.size()) return false;
    const size_t n = std::min(step_, in_.size() - at_);
    pending_.append(in_.substr(at_, n));
    at_ += n;
    return true;
  }
  size_t Put(AnswerParser& p, boost::system::error_code& ec) {
    if (pending_.empty()) {
      ec = bhttp::error::need_more;
      return 0;
    }
    const size_t used = p.put(boost::asio::buffer(pending_), ec);
    pending_.erase(0, used);
    return used;
  }
  // The bytes not taken: what a 101 answer leaves to the upgraded connection.
  std::string Rest() const { return pending_ + std::string(in_.substr(at_)); }

 private:
  std::string_view in_;
  size_t step_;
  size_t at_ = 0;
  std::string pending_;
};

// What the client makes of the input, in words, up to where the HTTP layer refuses the bytes
// (failed then tells so).
struct Outcome {
  std::string seen;
  bool failed = false;
  bool operator==(const Outcome&) const = default;
};

// The input fed step bytes at a time; the checks above on the way.
Outcome Take(std::string_view in, size_t step, bool head_request) {
  Feed feed(in, step);
  std::optional<AnswerParser> p;
  StartAnswerParser(p, kHeadLimit, head_request);
  std::string out;
  auto failed = [&out] { return Outcome{out, true}; };
  for (int interim = 0;;) {
    boost::system::error_code ec;
    feed.Put(*p, ec);
    if (p->is_header_done()) {
      const unsigned status = p->get().result_int();
      if (!InterimStatus(status)) break;
      if (++interim > kInterimLimit) return {out + "too many interim answers"};
      out += "interim " + std::to_string(status) + "\n";
      StartAnswerParser(p, kHeadLimit, head_request);
      continue;
    }
    if (ec && ec != bhttp::error::need_more) return failed();
    if (!feed.More()) return failed();
  }
  const bool chunked = p->chunked();
  auto head = ReadAnswerHead(*p);
  if (!head) return {out + "refused: " + head.error().Text()};
  CheckAnswer(head->answer, chunked);
  out += Describe(head->answer);

  // Written again, the head reads back as the same answer.
  // (It may be longer than it came: its lines are written with a space after the colon.)
  const std::string written = WriteHead(head->answer, chunked);
  std::optional<AnswerParser> again;
  StartAnswerParser(again, written.size(), head_request);
  boost::system::error_code ec;
  again->put(boost::asio::buffer(written), ec);
  Check(!ec && again->is_header_done() && again->chunked() == chunked);
  auto back = ReadAnswerHead(*again);
  Check(back.has_value() && Describe(back->answer) == Describe(head->answer));

  if (head->answer.status == 101) return {out + "upgraded: " + feed.Rest()};
  char run[1000];
  std::string body;
  while (!p->is_done()) {
    auto& b = p->get().body();
    b.data = run;
    b.size = sizeof run;
    b.more = true;
    ec = {};
    const size_t used = feed.Put(*p, ec);
    if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
    if (ec) return failed();
    const size_t got = sizeof run - b.size;
    body.append(run, got);
    if (used > 0 || got > 0 || p->is_done()) continue;
    if (feed.More()) continue;
    // The stream's end: it ends a body that runs to it, and cuts any other.
    p->put_eof(ec);
    if (ec) return failed();
  }
  out += "body " + std::to_string(body.size()) + ": " + body + "\n";
  auto trailers = ReadAnswerTrailers(*p, head->fields);
  if (!trailers) return {out + "refused trailers: " + trailers.error().Text()};
  Check(Canonical(*trailers) && CheckFields(*trailers, "answer trailer"));
  for (const auto& [k, values] : *trailers) {
    for (const std::string& v : values) out += "trailer " + k + ": " + v + "\n";
  }
  return {out};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool head_request : {false, true}) {
    const Outcome whole = Take(in, in.size() + 1, head_request);
    const Outcome one = Take(in, 1, head_request);
    Check(one == whole);
  }
  return 0;
}
