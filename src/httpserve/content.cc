#include "httpserve/content.h"

#include <sys/random.h>

#include <charconv>
#include <cstdio>

#include "httputil/wire.h"

namespace httpserve {

namespace internal {

std::string Range::ContentRange(int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

namespace {

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign; nullopt when malformed or out of range.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (!neg && v > uint64_t{INT64_MAX}) return std::nullopt;
  if (neg && v > uint64_t{INT64_MAX} + 1) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

RangeResult ParseRange(std::string_view header, int64_t size, std::vector<Range>* ranges) {
  ranges->clear();
  if (header.empty()) return RangeResult::kNone;
  constexpr std::string_view kBytes = "bytes=";
  // The unit's name is case-insensitive.
  auto is_bytes = [&] {
    if (header.size() < kBytes.size()) return false;
    for (size_t i = 0; i < kBytes.size(); ++i) {
      char c = header[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kBytes[i]) return false;
    }
    return true;
  };
  if (!is_bytes()) {
    // A unit this server does not know is ignored; a byte range without its unit is invalid.
    const size_t eq = header.find('=');
    if (eq != std::string_view::npos && eq > 0) return RangeResult::kNone;
    return RangeResult::kInvalid;
  }
  bool no_overlap = false;
  std::string_view rest = header.substr(kBytes.size());
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view spec = Trim(rest.substr(0, comma));
    if (!spec.empty()) {
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view first = Trim(spec.substr(0, dash));
      std::string_view last = Trim(spec.substr(dash + 1));
      Range r;
      if (first.empty()) {
        // A suffix: the last n bytes.
        if (last.empty() || last.front() == '-') return RangeResult::kInvalid;
        auto n = ParseInt(last);
        if (!n || *n < 0) return RangeResult::kInvalid;
        const int64_t take = std::min(*n, size);
        if (take == 0) {
          no_overlap = true;  // a suffix of no bytes, or of empty content, selects nothing
        } else {
          r.start = size - take;
          r.length = take;
          ranges->push_back(r);
        }
      } else {
        auto start = ParseInt(first);
        if (!start || *start < 0) return RangeResult::kInvalid;
        if (*start >= size) {
          no_overlap = true;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = ParseInt(last);
            if (!end || r.start > *end) return RangeResult::kInvalid;
            const int64_t e = std::min(*end, size - 1);
            r.length = e - r.start + 1;
          }
          ranges->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (no_overlap && ranges->empty()) return RangeResult::kNoOverlap;
  return ranges->empty() ? RangeResult::kNone : RangeResult::kRanges;
}

}  // namespace internal

namespace {

enum class Cond { kNone, kTrue, kFalse };

// The first entity tag at the start of s and the rest after it; an empty tag when s does not
// start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  size_t open = 0;
  if (s.starts_with("W/")) open = 2;
  if (s.size() - open < 2 || s[open] != '"') return {};
  for (size_t i = open + 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; match decides per tag, "*" answers star.
Cond MatchList(std::string_view list, std::string_view etag, bool strong, Cond star, Cond hit,
               Cond miss) {
  std::string_view buf = list;
  for (;;) {
    while (!buf.empty() && (buf.front() == ' ' || buf.front() == '\t')) buf.remove_prefix(1);
    if (buf.empty()) break;
    if (buf.front() == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf.front() == '*') return star;
    auto [tag, rest] = ScanETag(buf);
    if (tag.empty()) break;
    if (strong ? StrongMatch(tag, etag) : WeakMatch(tag, etag)) return hit;
    buf = rest;
  }
  return miss;
}

int64_t Seconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool IsZeroTime(const std::optional<Time>& t) { return !t || t->time_since_epoch().count() == 0; }

Cond CheckIfMatch(const Request& r, const httputil::Header& h) {
  const std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  return MatchList(im, h.Get("Etag"), true, Cond::kTrue, Cond::kTrue, Cond::kFalse);
}

Cond CheckIfUnmodifiedSince(const Request& r, const std::optional<Time>& modtime) {
  const std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = httputil::ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  return Seconds(*modtime) <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const Request& r, const httputil::Header& h) {
  const std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  return MatchList(inm, h.Get("Etag"), false, Cond::kFalse, Cond::kFalse, Cond::kTrue);
}

Cond CheckIfModifiedSince(const Request& r, const std::optional<Time>& modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  const std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = httputil::ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return Seconds(*modtime) <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const Request& r, const httputil::Header& h, const std::optional<Time>& modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  const std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = ScanETag(ir);
  if (!tag.empty()) return StrongMatch(tag, h.Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  if (IsZeroTime(modtime)) return Cond::kFalse;
  auto t = httputil::ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  return *t == Seconds(*modtime) ? Cond::kTrue : Cond::kFalse;
}

void NotModified(ResponseWriter& w) {
  httputil::Header& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  httputil::Header& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

std::string Boundary() {
  unsigned char raw[30];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Answers the conditional request headers. Returns true when the response was written (412 or
// 304) and nothing more is to be sent.
bool AnswerPreconditions(ResponseWriter& w, const Request& r, const std::optional<Time>& modtime) {
  const httputil::Header& h = w.Header();
  // Preconditions, in the order RFC 7232 section 6 gives.
  Cond ch = CheckIfMatch(r, h);
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(r, h)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        NotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        NotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  return false;
}

// Parses the Range header into *ranges (left empty for the whole content). Returns false when
// the response (416) was written.
bool ResolveRanges(ResponseWriter& w, const std::string& range, int64_t size,
                   std::vector<internal::Range>* ranges) {
  switch (internal::ParseRange(range, size, ranges)) {
    case internal::RangeResult::kNone:
    case internal::RangeResult::kRanges:
      break;
    case internal::RangeResult::kNoOverlap:
      if (size == 0) {
        // Clients that ask every request for a range get an empty content whole.
        ranges->clear();
        break;
      }
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      Error(w, "invalid range: failed to overlap", 416);
      return false;
    case internal::RangeResult::kInvalid:
      Error(w, "invalid range", 416);
      return false;
  }
  // Ranges that add up to more than the whole content (overlapping ones) are not worth serving
  // as ranges: the whole content is.
  int64_t sum = 0;
  for (const auto& ra : *ranges) {
    sum += ra.length;
    if (sum > size) {
      ranges->clear();
      break;
    }
  }
  return true;
}

// What is sent for a set of ranges: the status, the body's length and its segments.
struct SendPlan {
  int status = 200;
  int64_t send_size = 0;
  std::vector<Segment> segments;
};

// Plans the body for the ranges: the whole content, one range, or a multipart/byteranges body
// (whose Content-Type it sets in h).
SendPlan PlanSegments(httputil::Header& h, const std::vector<internal::Range>& ranges, int64_t size,
                      const std::string& ctype) {
  SendPlan plan;
  plan.send_size = size;
  if (ranges.size() == 1) {
    plan.status = 206;
    plan.send_size = ranges[0].length;
    h.Set("Content-Range", ranges[0].ContentRange(size));
    plan.segments.push_back(Segment{"", ranges[0].start, ranges[0].length});
  } else if (ranges.size() > 1) {
    plan.status = 206;
    const std::string boundary = Boundary();
    plan.send_size = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string part = i == 0 ? "--" : "\r\n--";
      part += boundary;
      part += "\r\nContent-Range: " + ranges[i].ContentRange(size) + "\r\n";
      part += "Content-Type: " + ctype + "\r\n\r\n";
      plan.send_size += static_cast<int64_t>(part.size()) + ranges[i].length;
      plan.segments.push_back(Segment{std::move(part), ranges[i].start, ranges[i].length});
    }
    std::string end = "\r\n--" + boundary + "--\r\n";
    plan.send_size += static_cast<int64_t>(end.size());
    plan.segments.push_back(Segment{std::move(end), 0, 0});
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    plan.segments.push_back(Segment{"", 0, size});
  }
  return plan;
}

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, std::optional<Time> modtime, int64_t size,
                  std::shared_ptr<Content> content) {
  httputil::Header& h = w.Header();
  if (!IsZeroTime(modtime)) h.Set("Last-Modified", httputil::HTTPDate(Seconds(*modtime)));
  if (AnswerPreconditions(w, r, modtime)) return;

  std::string range = r.header.Get("Range");
  if (!range.empty() && CheckIfRange(r, h, modtime) == Cond::kFalse) range.clear();

  if (h.Get("Content-Type").empty()) h.Set("Content-Type", "application/octet-stream");
  const std::string ctype = h.Get("Content-Type");

  std::vector<internal::Range> ranges;
  if (!ResolveRanges(w, range, size, &ranges)) return;
  SendPlan plan = PlanSegments(h, ranges, size, ctype);
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(plan.send_size));
  w.WriteHeader(plan.status);
  if (r.method != "HEAD" && plan.send_size > 0) {
    w.SendContent(std::move(content), std::move(plan.segments));
  }
}

}  // namespace httpserve
