#include "httpserve/head.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>

#include "httputil/url.h"
#include "httputil/wire.h"

namespace httpserve {

namespace bh = boost::beast::http;

namespace internal {

base::Result<std::string> UnescapePath(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) {
      std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return base::Err("invalid URL escape \"" + bad + "\"", base::ErrorKind::kInvalidArgument);
    }
    out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace internal

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool Named(const Field& f, std::string_view name) { return IEquals(f.first, name); }

// The body's length from the Content-Length lines: each a list of decimal numbers, all equal
// (RFC 7230 3.3.2); nullopt when there is none, -1 when they are not that.
std::optional<int64_t> StatedLength(const std::vector<Field>& fields) {
  std::optional<int64_t> length;
  for (const Field& f : fields) {
    if (!Named(f, "Content-Length")) continue;
    const auto list = httputil::SplitList(f.second);
    if (list.empty()) return -1;
    for (std::string_view v : list) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || end != v.data() + v.size() || n < 0) return -1;
      if (length && *length != n) return -1;
      length = n;
    }
  }
  return length;
}

// The verdict on the Transfer-Encoding lines, taken as one list: 0 for a lone chunked (or no
// line), else the status that refuses it.
int CodingVerdict(const std::vector<Field>& fields, const HeadRules& rules, bool* present) {
  std::vector<std::string_view> codings;
  for (const Field& f : fields) {
    if (!Named(f, "Transfer-Encoding")) continue;
    *present = true;
    for (std::string_view c : httputil::SplitList(f.second)) codings.push_back(c);
  }
  if (!*present) return 0;
  if (codings.size() == 1 && IEquals(codings[0], "chunked")) return 0;
  // Chunked frames the body only when its first mention is the last coding (the parser's rule).
  for (size_t i = 0; i < codings.size(); ++i) {
    if (!IEquals(codings[i], "chunked")) continue;
    return i + 1 == codings.size() ? rules.other_codings : rules.unframed;
  }
  return rules.unframed;
}

// The target's form, or nullopt for a target of none.
std::optional<TargetForm> FormOf(const Head& h) {
  std::string_view t = h.target;
  if (t == "*") return TargetForm::kAsterisk;
  std::string_view path;
  TargetForm form = TargetForm::kOrigin;
  if (t.starts_with("/")) {
    path = t.substr(0, t.find('?'));
  } else if (h.method == "CONNECT") {
    return TargetForm::kAuthority;
  } else {
    auto u = httputil::URL::Parse(t);
    if (!u || !u->IsAbs() || u->host.empty()) return std::nullopt;
    // The path as sent: what follows the authority, up to the query.
    const size_t slash = t.find('/', t.find("//") + 2);
    if (slash != std::string_view::npos) path = t.substr(slash, t.find('?', slash) - slash);
    form = TargetForm::kAbsolute;
  }
  if (!internal::UnescapePath(path)) return std::nullopt;
  return form;
}

// Keep-alive as HTTP/1.1 has it (and "Connection: keep-alive" for HTTP/1.0).
bool KeepAlive(const Head& h) {
  bool close = false, keep = false;
  for (const Field& f : h.fields) {
    if (!Named(f, "Connection") && !Named(f, "Proxy-Connection")) continue;
    close = close || httputil::HasToken(f.second, "close");
    keep = keep || httputil::HasToken(f.second, "keep-alive");
  }
  return h.version == 11 ? !close : keep && !close;
}

}  // namespace

std::string_view Head::Get(std::string_view name) const {
  for (const Field& f : fields) {
    if (Named(f, name)) return f.second;
  }
  return {};
}

std::expected<Head, int> CheckHead(Head h, const HeadRules& rules) {
  if (h.version != 10 && h.version != 11) return std::unexpected(400);
  size_t hosts = 0;
  bool expect = false;
  for (const Field& f : h.fields) {
    if (Named(f, "Host")) ++hosts;
    if (Named(f, "Expect")) expect = expect || httputil::HasToken(f.second, "100-continue");
  }
  if ((h.version == 11 && hosts == 0) || hosts > 1) return std::unexpected(400);
  const std::optional<int64_t> length = StatedLength(h.fields);
  bool coded = false;
  const int coding = CodingVerdict(h.fields, rules, &coded);
  // A length stated twice differently, or both ways, would let two readers of the same bytes
  // see different requests.
  if ((length && *length < 0) || (length && coded)) return std::unexpected(400);
  if (coding != 0) return std::unexpected(coding);
  auto form = FormOf(h);
  if (!form) return std::unexpected(400);
  h.form = *form;
  h.length = 0;
  h.framing = Framing::kNone;
  if (coded) {
    h.framing = Framing::kChunked;
  } else if (length && *length > 0) {
    h.framing = Framing::kLength;
    h.length = *length;
  }
  h.keep_alive = KeepAlive(h);
  h.expect_continue = expect && h.version == 11 && h.framing != Framing::kNone;
  return h;
}

struct RequestParser::Impl {
  std::optional<bh::request_parser<bh::buffer_body>> parser;
  size_t fields = 0;  // header lines; the trailer lines follow them
  size_t taken = 0;   // bytes of the head taken so far
};

RequestParser::RequestParser(const HeadRules& rules)
    : rules_(rules), impl_(std::make_unique<Impl>()) {
  Reset();
}

RequestParser::~RequestParser() = default;

void RequestParser::Reset() {
  auto& p = impl_->parser.emplace();
  p.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(rules_.header_limit, std::numeric_limits<std::uint32_t>::max())));
  // No limit (an unset limit is taken as 0 by this Beast version).
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  p.eager(false);  // the head alone: the body is the caller's to read
  impl_->fields = 0;
  impl_->taken = 0;
  head_ = Head();
}

RequestParser::HeadStep RequestParser::PutHead(std::string_view bytes) {
  auto& p = *impl_->parser;
  boost::beast::error_code ec;
  HeadStep step;
  try {
    step.used = p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  } catch (const std::length_error&) {
    // A line longer than the parser can hold (64 KiB), however large the head limit.
    step.state = State::kRefused;
    step.status = 431;
    return step;
  }
  // The head's length is bounded here, from its first byte to its end: the parser bounds its
  // request line and its fields apart, and an unfinished head only as far as it has scanned.
  auto too_long = [&](size_t head) {
    if (head <= rules_.header_limit) return false;
    step.state = State::kRefused;
    step.status = 431;
    return true;
  };
  if (ec == bh::error::need_more) {
    impl_->taken += step.used;
    too_long(impl_->taken + bytes.size() - step.used);
    return step;
  }
  if (ec) {
    step.state = State::kRefused;
    step.status = ec == bh::error::header_limit || ec == bh::error::buffer_overflow ? 431 : 400;
    return step;
  }
  impl_->taken += step.used;
  if (!p.is_header_done()) return step;
  if (too_long(impl_->taken)) return step;
  const auto& msg = p.get();
  Head h;
  h.method = std::string(msg.method_string());
  h.target = std::string(msg.target());
  h.version = msg.version();
  for (const auto& f : msg)
    h.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  impl_->fields = h.fields.size();
  auto checked = CheckHead(std::move(h), rules_);
  if (!checked) {
    step.state = State::kRefused;
    step.status = checked.error();
    return step;
  }
  head_ = std::move(*checked);
  step.state = State::kHead;
  p.eager(true);  // a chunked body decodes every chunk at hand, not one at a time
  return step;
}

RequestParser::BodyStep RequestParser::PutChunked(std::string_view bytes, char* out, size_t n) {
  auto& p = *impl_->parser;
  BodyStep step;
  if (p.is_done()) return step;
  auto& body = p.get().body();
  body.data = out;
  body.size = n;
  body.more = true;
  // At most the head limit at once: a chunk's size line, extensions or trailer section that
  // does not end within it fails however the bytes arrived.
  bytes = bytes.substr(0, rules_.header_limit);
  boost::beast::error_code ec;
  step.used = p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  step.got = n - body.size;
  body.data = nullptr;
  body.size = 0;
  // need_buffer: out is full; need_more: a chunk's framing is not all here yet.
  if (ec == bh::error::need_more && step.used == 0 && bytes.size() == rules_.header_limit) {
    ec = bh::error::bad_chunk;  // a framing line that never ends would be buffered whole
  } else if (ec == bh::error::need_buffer || ec == bh::error::need_more) {
    ec = {};
  }
  if (ec) step.failed = base::Err(ec.message(), base::ErrorKind::kInvalidArgument);
  return step;
}

bool RequestParser::Ended() const { return impl_->parser->is_done(); }

std::vector<Field> RequestParser::Trailers() const {
  std::vector<Field> out;
  size_t i = 0;
  for (const auto& f : impl_->parser->get()) {
    if (i++ < impl_->fields) continue;
    out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  return out;
}

}  // namespace httpserve
