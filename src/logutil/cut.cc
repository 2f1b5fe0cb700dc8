#include "logutil/cut.h"

#include "base/quote.h"

namespace logutil {
namespace {

// The mark's bytes other than its number.
constexpr std::string_view kMarkOpen = "...[cut ", kMarkClose = " bytes]";

// The length of the character that starts at s[i]: a UTF-8 sequence, or one byte that is not
// part of one.
size_t CharAt(std::string_view s, size_t i) {
  char32_t r;
  const size_t n = base::DecodeRune(s, i, &r);
  return n == 0 ? 1 : n;
}

// The length of the character that ends at s[end - 1], none of it before from. Walking back
// this way meets the same characters as CharAt walking forward: a valid sequence starts with a
// lead byte, which no other character holds.
size_t CharBefore(std::string_view s, size_t end, size_t from) {
  for (size_t k = 2; k <= 4 && k <= end - from; ++k) {
    char32_t r;
    if (base::DecodeRune(s, end - k, &r) == k) return k;
  }
  return 1;
}

void Write(std::string& out, std::string_view part, Escape escape) {
  if (escape) {
    escape(out, part);
  } else {
    out += part;
  }
}

size_t Digits(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

}  // namespace

void AppendCut(std::string& out, std::string_view text, Escape escape, size_t limit) {
  const size_t begin = out.size();
  // Each byte is written as one byte at least, so a text longer than the limit is cut; a
  // shorter one is written whole first, and taken back when its escapes make it too long.
  if (text.size() <= limit) {
    Write(out, text, escape);
    if (out.size() - begin <= limit) return;
    out.resize(begin);
  }
  // The room for the two ends: what the mark leaves of the limit (it counts fewer bytes than
  // the text holds).
  const size_t mark = kMarkOpen.size() + Digits(text.size()) + kMarkClose.size();
  const size_t room = limit > mark ? limit - mark : 0;
  // The start: characters while their written form fits in half the room.
  size_t head = 0;
  while (head < text.size()) {
    const size_t n = CharAt(text, head);
    const size_t before = out.size();
    Write(out, text.substr(head, n), escape);
    if (out.size() - begin > room / 2) {
      out.resize(before);
      break;
    }
    head += n;
  }
  // The end: characters from the last one back, while they fit in the room the start left.
  size_t left = room - (out.size() - begin);
  size_t tail = text.size();
  std::string one;
  while (tail > head) {
    const size_t n = CharBefore(text, tail, head);
    one.clear();
    Write(one, text.substr(tail - n, n), escape);
    if (one.size() > left) break;
    left -= one.size();
    tail -= n;
  }
  out += kMarkOpen;
  out += std::to_string(tail - head);
  out += kMarkClose;
  Write(out, text.substr(tail), escape);
}

}  // namespace logutil
