// PrefixWriter: a Writer that starts every line it passes on with a prefix.
//
// Each write is split into parts (at newlines by default, which are removed) and the parts are
// written to the target joined by the separator (a newline by default). A part that begins a
// line gets the prefix first; a write that ends inside a line leaves the writer inside it, so
// the next write continues that line without a new prefix. Nothing follows the last newline of
// a write until more bytes come, so a line without bytes yet gets no prefix, and an output
// that ends without a newline stays unterminated.
//
// Thread safety: a PrefixWriter belongs to one stream. Several writers may share a Locker, held
// for the whole of each write, so that their writes reach a shared target whole and never
// interleave.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace cliutil {

// Splits at every newline byte, removing it: k newlines give k+1 parts, the last one empty
// when data ends with a newline; empty data gives one empty part.
std::vector<std::string_view> DefaultPrefixWriterSplitter(std::string_view data);

class PrefixWriter final : public base::Writer {
 public:
  // Where everything is written.
  base::Writer* Target = nullptr;
  // The prefix of a line; required.
  std::function<std::string()> Prefixer;
  // Optional; DefaultPrefixWriterSplitter when unset.
  std::function<std::vector<std::string_view>(std::string_view)> Splitter;
  // Optional, written between consecutive parts; a newline when unset.
  std::function<std::string()> Separator;
  // Optional; when set, held for the whole of each write.
  std::mutex* Locker = nullptr;

  // Returns n. When a write to the target fails, returns that error at once; the writer stays
  // at the line position it has reached.
  base::Result<size_t> Write(const char* buf, size_t n) override;

 private:
  base::Status Emit(std::string_view s);
  bool skip_ = false;  // inside a line whose prefix is written
};

}  // namespace cliutil
