#include "logutil/cut.h"

#include "base/quote.h"

namespace logutil {
namespace {

// The length of the part kept of a text longer than kValueLimit: the limit, or the start of
// the UTF-8 character that the limit would split. Bytes that are not UTF-8 are written escaped
// one by one, so a cut among them splits nothing.
size_t KeptLength(std::string_view text) {
  for (size_t back = 1; back <= 3; ++back) {
    const size_t start = kValueLimit - back;
    const auto c = static_cast<unsigned char>(text[start]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the character starts earlier
    char32_t r;
    const size_t n = base::DecodeRune(text, start, &r);
    return start + n > kValueLimit ? start : kValueLimit;
  }
  return kValueLimit;
}

}  // namespace

void AppendCut(std::string& out, std::string_view text) {
  if (text.size() <= kValueLimit) {
    out += text;
    return;
  }
  const size_t kept = KeptLength(text);
  out += text.substr(0, kept);
  out += "...[cut ";
  out += std::to_string(text.size() - kept);
  out += " bytes]";
}

std::string_view Cut(std::string_view text, std::string& scratch) {
  if (text.size() <= kValueLimit) return text;
  scratch.clear();
  AppendCut(scratch, text);
  return scratch;
}

}  // namespace logutil
