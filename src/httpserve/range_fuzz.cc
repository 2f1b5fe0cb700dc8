// Fuzz target: a client's Range header against content of a size. The input's first line is the
// size (a decimal number; 1000 when it is none), the rest the header's value. Besides the
// sanitizers' faults, these are faults (abort):
//   - ranges with an answer that has none, or none with an answer that has ranges;
//   - a range that is empty or reaches outside the content;
//   - a range whose own header ("bytes=<first>-<last>", as its Content-Range states it) does
//     not select that range alone;
//   - an answer that changes with the letter case of the unit.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "httpserve/content.h"

namespace {

using httpserve::internal::ParseRange;
using httpserve::internal::Range;
using httpserve::internal::RangeResult;

void Check(bool ok) {
  if (!ok) std::abort();
}

int64_t ReadSize(std::string_view line) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  if (ec != std::errc() || p != line.data() + line.size() || n < 0) return 1000;
  return n;
}

bool Same(const std::vector<Range>& a, const std::vector<Range>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != b[i].start || a[i].length != b[i].length) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const int64_t content = nl == std::string_view::npos ? 1000 : ReadSize(text.substr(0, nl));
  const std::string_view header = nl == std::string_view::npos ? text : text.substr(nl + 1);

  std::vector<Range> ranges;
  const RangeResult res = ParseRange(header, content, &ranges);
  if (res == RangeResult::kRanges) {
    Check(!ranges.empty());
  } else if (res != RangeResult::kInvalid) {
    Check(ranges.empty());
  }
  if (res != RangeResult::kRanges) ranges.clear();
  for (const Range& r : ranges) {
    Check(r.start >= 0 && r.length >= 1 && r.length <= content - r.start);
    const int64_t last = r.start + r.length - 1;
    std::vector<Range> own;
    Check(ParseRange("bytes=" + std::to_string(r.start) + "-" + std::to_string(last), content,
                     &own) == RangeResult::kRanges);
    Check(own.size() == 1 && own[0].start == r.start && own[0].length == r.length);
  }

  if (header.size() >= 6) {
    std::string upper(header);
    for (size_t i = 0; i < 5; ++i) {
      if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
    }
    std::vector<Range> again;
    const RangeResult res2 = ParseRange(upper, content, &again);
    Check(res2 == res);
    if (res == RangeResult::kRanges) Check(Same(again, ranges));
  }
  return 0;
}
