#include "cliutil/prefix_writer.h"

#include <optional>

namespace cliutil {

std::vector<std::string_view> DefaultPrefixWriterSplitter(std::string_view data) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) break;
    parts.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  parts.push_back(data.substr(start));
  return parts;
}

base::Status PrefixWriter::Emit(std::string_view s) {
  if (s.empty()) return base::Ok();
  auto w = Target->Write(s.data(), s.size());
  if (!w) return base::Err(w.error());
  return base::Ok();
}

base::Result<size_t> PrefixWriter::Write(const char* buf, size_t n) {
  std::optional<std::lock_guard<std::mutex>> lock;
  if (Locker) lock.emplace(*Locker);
  const std::string_view data(buf, n);
  const auto parts = Splitter ? Splitter(data) : DefaultPrefixWriterSplitter(data);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      auto s = Emit(Separator ? Separator() : std::string("\n"));
      if (!s) return base::Err(s.error());
    }
    if (i == 0 && skip_) {
      // The previous write ended inside this line.
    } else if (i + 1 == parts.size() && parts[i].empty()) {
      skip_ = false;
    } else {
      auto s = Emit(Prefixer());
      if (!s) return base::Err(s.error());
      skip_ = true;
    }
    auto s = Emit(parts[i]);
    if (!s) return base::Err(s.error());
  }
  return n;
}

}  // namespace cliutil
