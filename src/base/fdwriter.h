// FdWriter: a Writer over a file descriptor that it does not own (standard output, say). Each
// Write writes all of its bytes, retrying after interruptions and short writes.
//
// Thread safety: Write may be called from any thread; concurrent writes are not ordered with
// respect to each other (callers that need whole writes serialise them).
#pragma once

#include "base/io.h"

namespace base {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // Fails with "write: <reason>" when the descriptor refuses the bytes.
  Result<size_t> Write(const char* buf, size_t n) override;

 private:
  int fd_;
};

}  // namespace base
