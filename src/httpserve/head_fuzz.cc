// Fuzz target: the bytes a client sends a server, read as a request head and, when it passes
// with a chunked body, as that body, the way the connection engine reads them. The input's first
// byte chooses the rules (a small or a large head limit, 400 or 501 for codings) and the size of
// the runs the bytes arrive in; the rest is what the client sent. Besides the sanitizers'
// faults, these are faults (abort):
//   - a verdict, a head or a decoded body that depends on how the bytes were split (but a head
//     that has not ended may be refused as broken or too long when that is seen, or waited for);
//   - a head taken with more bytes than were given, or refused with a status other than 400,
//     431 and the rules' coding answers;
//   - a head that passed with a version other than 1.0 and 1.1, without exactly one Host line in
//     HTTP/1.1, a form its target does not have, a framing no line states, a length that is not
//     positive where one is stated, or an expectation without a body to come or in HTTP/1.0;
//   - a verdict that the other rules turn from a pass into a refusal (or back), other than by
//     the head limit or the answers to codings;
//   - a chunked body decoded into more bytes than it came in, or whose unfinished framing was
//     held beyond the head limit without being refused.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpserve/head.h"

namespace {

using httpserve::Framing;
using httpserve::Head;
using httpserve::HeadRules;
using httpserve::RequestParser;
using httpserve::TargetForm;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Verdict {
  RequestParser::State state = RequestParser::State::kMore;
  int status = 0;
  size_t used = 0;
  Head head;
  std::string body;  // decoded, of a chunked body
  std::string error;
  bool ended = false;
};

bool SameHead(const Head& a, const Head& b) {
  return a.method == b.method && a.target == b.target && a.version == b.version &&
         a.fields == b.fields && a.form == b.form && a.framing == b.framing &&
         a.length == b.length && a.keep_alive == b.keep_alive &&
         a.expect_continue == b.expect_continue;
}

// Reads the bytes as they would come in runs of `run` bytes.
Verdict Read(std::string_view in, const HeadRules& rules, size_t run) {
  Verdict v;
  RequestParser p(rules);
  size_t have = 0;
  while (v.state == RequestParser::State::kMore && have < in.size()) {
    have = std::min(in.size(), have + run);
    // What the parser took is gone; the rest is given again with the new bytes.
    auto step = p.PutHead(in.substr(v.used, have - v.used));
    Check(step.used <= have - v.used);
    v.state = step.state;
    v.status = step.status;
    v.used += step.used;
  }
  if (v.state != RequestParser::State::kHead) return v;
  v.head = p.head();
  if (v.head.framing != Framing::kChunked) return v;
  std::string buffered;
  size_t at = v.used;
  char out[7];
  while (!p.Ended() && v.error.empty()) {
    if (at < in.size()) {
      const size_t n = std::min(run, in.size() - at);
      buffered.append(in.substr(at, n));
      at += n;
    }
    bool moved = true;
    while (moved && !p.Ended() && v.error.empty()) {
      auto step = p.PutChunked(buffered, out, sizeof out);
      Check(step.used <= buffered.size() && step.got <= sizeof out);
      buffered.erase(0, step.used);
      v.body.append(out, step.got);
      if (!step.failed) v.error = step.failed.error().Text();
      moved = step.used > 0 || step.got > 0;
    }
    // What the parser could not take yet is a framing line under way: bounded by the limit.
    if (v.error.empty() && !p.Ended()) Check(buffered.size() < rules.header_limit + run);
    if (at == in.size() && !moved) break;
  }
  v.ended = p.Ended();
  Check(v.body.size() <= in.size() - v.used);
  return v;
}

void CheckHead(const Head& h) {
  Check(h.version == 10 || h.version == 11);
  size_t hosts = 0;
  bool te = false, cl = false;
  for (const auto& [name, value] : h.fields) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    hosts += lower == "host";
    te = te || lower == "transfer-encoding";
    cl = cl || lower == "content-length";
  }
  Check(hosts <= 1 && (h.version == 10 || hosts == 1));
  switch (h.form) {
    case TargetForm::kOrigin:
      Check(h.target.starts_with("/"));
      break;
    case TargetForm::kAsterisk:
      Check(h.target == "*");
      break;
    case TargetForm::kAuthority:
      Check(h.method == "CONNECT");
      break;
    case TargetForm::kAbsolute:
      Check(h.target.find("://") != std::string::npos);
      break;
  }
  Check(!(te && cl));
  Check(h.framing != Framing::kChunked || te);
  Check(h.framing != Framing::kLength || (cl && h.length > 0));
  Check(h.framing == Framing::kLength || h.length == 0);
  Check(!h.expect_continue || (h.version == 11 && h.framing != Framing::kNone));
}

bool Coding(int status, const HeadRules& r) {
  return status == r.other_codings || status == r.unframed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t knob = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const HeadRules small{.header_limit = 256, .other_codings = 501, .unframed = 501};
  const HeadRules large{.header_limit = 1 << 20, .other_codings = 501, .unframed = 400};
  const HeadRules& rules = knob & 1 ? small : large;
  const HeadRules& other = knob & 1 ? large : small;
  const size_t run = 1 + (knob >> 1) % 17;

  const Verdict whole = Read(in, rules, in.size() + 1);
  const Verdict runs = Read(in, rules, run);
  // A head that has not ended may be refused as broken or as too long as soon as that is seen,
  // or be waited for: the parser looks at an unfinished head only once it might be whole.
  if (whole.state != runs.state || whole.status != runs.status) {
    for (const Verdict* v : {&whole, &runs}) {
      Check(v->state == RequestParser::State::kMore || v->status == 400 || v->status == 431);
    }
    return 0;
  }
  if (whole.state == RequestParser::State::kRefused) {
    Check(whole.status == 400 || whole.status == 431 || Coding(whole.status, rules));
  }
  if (whole.state != RequestParser::State::kHead) return 0;
  Check(whole.used == runs.used && SameHead(whole.head, runs.head));
  CheckHead(whole.head);
  Check(whole.body == runs.body && whole.error == runs.error && whole.ended == runs.ended);

  // The other rules take the same head, unless its length or its codings decide.
  const Verdict under = Read(in, other, in.size() + 1);
  if (under.state == RequestParser::State::kHead) {
    Check(SameHead(whole.head, under.head));
  } else {
    Check(under.state == RequestParser::State::kRefused &&
          (under.status == 431 || Coding(under.status, other)));
  }
  return 0;
}
