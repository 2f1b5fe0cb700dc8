#include "objstore/fileserver/render.h"

#include <cstdio>
#include <cstring>

#include "base/quote.h"

namespace fileserver {

namespace internal {

namespace {

constexpr size_t kNameWidth = 49;
constexpr size_t kShortened = 46;

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The rune at s[i] and its length; a byte that starts no valid sequence is U+FFFD of length 1.
size_t RuneAt(std::string_view s, size_t i, char32_t* r) {
  if (static_cast<unsigned char>(s[i]) < 0x80) {
    *r = static_cast<unsigned char>(s[i]);
    return 1;
  }
  size_t n = base::DecodeRune(s, i, r);
  if (n == 0) {
    *r = 0xFFFD;
    return 1;
  }
  return n;
}

}  // namespace

void AppendHTMLText(std::string& out, std::string_view s) {
  // Runs of ASCII characters that stay as they are go in whole (a deep folder's path is a few
  // thousand of them), the rest a character at a time.
  size_t i = 0;
  while (i < s.size()) {
    size_t plain = i;
    while (plain < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[plain]);
      if (c == 0 || c >= 0x80 || c == '"' || c == '&' || c == '\'' || c == '+' || c == '<' ||
          c == '>') {
        break;
      }
      ++plain;
    }
    out.append(s.substr(i, plain - i));
    if (plain == s.size()) return;
    const size_t n = AppendHTMLRune(out, s, plain);
    i = plain + n;
  }
}

size_t AppendHTMLRune(std::string& out, std::string_view s, size_t i) {
  char32_t r;
  const size_t n = RuneAt(s, i, &r);
  switch (r) {
    case 0:
      AppendRune(out, 0xFFFD);
      break;
    case '"':
      out += "&#34;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '\'':
      out += "&#39;";
      break;
    case '+':
      out += "&#43;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    default:
      // Non-characters (and the replacement of a byte that is not UTF-8) as references.
      if ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF)) {
        char ref[16];
        std::snprintf(ref, sizeof ref, "&#x%x;", static_cast<unsigned>(r));
        out += ref;
      } else {
        out.append(s.substr(i, n));
      }
  }
  return n;
}

void AppendHTMLLink(std::string& out, std::string_view s) {
  // A colon before any "/" would make the name a scheme: "./" keeps it a path.
  const size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.substr(0, colon).find('/') == std::string_view::npos) {
    out += "./";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '&') {
      out += "&amp;";
    } else if (c == '+') {
      out += "&#43;";
    } else if (alnum || (c != '\0' && std::strchr("-._~!$*,/:;=@[]", c) != nullptr)) {
      out.push_back(c);
    } else {
      // Everything else, "%", "#" and "?" among it, is escaped: the link names the item itself.
      const unsigned char u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
}

std::string ListingTime(int64_t unix_nanos) {
  // Floor division, so that times before 1970 fall in the right second.
  int64_t secs = unix_nanos / 1000000000;
  if (unix_nanos % 1000000000 < 0) --secs;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (year < 0 || year > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld-%s-%04lld %02lld:%02lld:%02lld",
                  static_cast<long long>(day), kMonths[month - 1], static_cast<long long>(year),
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                  static_cast<long long>(rem % 60));
    return buf;
  }
  // Written digit by digit: a view of a large folder has one per item.
  std::string out = "00-Mmm-0000 00:00:00";
  auto digits = [&](size_t at, int64_t v, int n) {
    for (int k = n - 1; k >= 0; --k, v /= 10) out[at + static_cast<size_t>(k)] = '0' + v % 10;
  };
  digits(0, day, 2);
  out.replace(3, 3, kMonths[month - 1]);
  digits(7, year, 4);
  digits(12, rem / 3600, 2);
  digits(15, rem / 60 % 60, 2);
  digits(18, rem % 60, 2);
  return out;
}

void ShownName(std::string_view name, std::string* shown, std::string* pad) {
  size_t count = 0;
  for (size_t i = 0; i < name.size(); ++count) {
    char32_t r;
    i += RuneAt(name, i, &r);
  }
  shown->clear();
  pad->clear();
  if (count < kNameWidth) {
    shown->assign(name);
    pad->assign(kNameWidth - count, ' ');
    return;
  }
  // 49 code points or more: written rune by rune, a byte that is not UTF-8 as U+FFFD.
  const size_t keep = count == kNameWidth ? kNameWidth : kShortened;
  size_t i = 0;
  for (size_t k = 0; k < keep; ++k) {
    char32_t r;
    i += RuneAt(name, i, &r);
    AppendRune(*shown, r);
  }
  if (count > kNameWidth) *shown += "...";
}

}  // namespace internal

namespace {

// Produces the view a line at a time.
class ViewReader final : public internal::PieceReader {
 public:
  explicit ViewReader(std::shared_ptr<const Index> index) : index_(std::move(index)) {}

 private:
  bool Next(std::string& piece) override {
    switch (stage_) {
      case 0:
        // One allocation for the head, which holds the path twice (a deep folder's is long).
        piece.reserve(160 + 2 * index_->Path.size());
        piece = "<!DOCTYPE html>\n<html>\n<head><title>Index of ";
        internal::AppendHTMLText(piece, index_->Path);
        piece += "</title></head>\n<body bgcolor=\"white\">\n<h1>Index of ";
        internal::AppendHTMLText(piece, index_->Path);
        piece += "</h1><hr><pre>";
        if (index_->Path != "/") piece += "<a href=\"../\">../</a>";
        piece += "\n";
        stage_ = 1;
        return true;
      case 1:
        while (next_item_ < index_->Items.size() && piece.size() < 16384) {
          AppendItem(piece, index_->Items[next_item_++]);
        }
        if (next_item_ == index_->Items.size()) stage_ = 2;
        return true;
      case 2:
        piece = "</pre><hr></body>\n</html>\n";
        stage_ = 3;
        return true;
      default:
        return false;
    }
  }

  static void AppendItem(std::string& piece, const Item& it) {
    std::string shown;
    std::string pad;
    internal::ShownName(it.Name, &shown, &pad);
    piece += "<a href=\"";
    internal::AppendHTMLLink(piece, it.Name);
    piece += "\">";
    internal::AppendHTMLText(piece, shown);
    piece += "</a>";
    piece += pad;
    piece += ' ';
    piece += internal::ListingTime(it.Modified);
    piece += "          ";
    piece += std::to_string(it.Size);
    piece += '\n';
  }

  std::shared_ptr<const Index> index_;
  int stage_ = 0;
  size_t next_item_ = 0;
};

}  // namespace

std::unique_ptr<base::Reader> Render(std::shared_ptr<const Index> index) {
  return std::make_unique<ViewReader>(std::move(index));
}

}  // namespace fileserver
