#include "base/io.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

namespace base {

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  size_t len = 0;
  for (;;) {
    if (out.size() - len < 4096) out.resize(std::max<size_t>(8192, out.size() * 2));
    auto n = r.Read(out.data() + len, out.size() - len);
    if (!n) {
      if (n.error().Is(ErrorKind::kEOF)) break;
      return Err(n.error());
    }
    len += *n;
  }
  out.resize(len);
  return out;
}

Result<int64_t> Copy(Writer& dst, Reader& src) {
  char buf[32 * 1024];
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf, sizeof buf);
    if (!n) {
      if (n.error().Is(ErrorKind::kEOF)) return total;
      return Err(n.error());
    }
    if (*n == 0) continue;
    auto w = dst.Write(buf, *n);
    if (!w) return Err(w.error());
    total += static_cast<int64_t>(*n);
  }
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  if (pos_ >= static_cast<int64_t>(s_.size())) return Err(EndOfFile());
  size_t k = std::min(n, s_.size() - static_cast<size_t>(pos_));
  std::memcpy(buf, s_.data() + pos_, k);
  pos_ += static_cast<int64_t>(k);
  return k;
}

Result<int64_t> StringReader::Seek(int64_t offset, int whence) {
  int64_t base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = pos_;
      break;
    case SEEK_END:
      base = static_cast<int64_t>(s_.size());
      break;
    default:
      return Err("StringReader.Seek: invalid whence", ErrorKind::kInvalidArgument);
  }
  if (offset < 0 && base + offset < 0) {
    return Err("StringReader.Seek: negative position", ErrorKind::kInvalidArgument);
  }
  if (offset > 0 && offset > INT64_MAX - base) {
    return Err("StringReader.Seek: position out of range", ErrorKind::kInvalidArgument);
  }
  pos_ = base + offset;
  return pos_;
}

struct PipeState {
  std::mutex write_turn;  // one write at a time
  std::mutex mu;
  std::condition_variable readable;  // data arrived or an end closed
  std::condition_variable consumed;  // the pending write was taken or an end closed
  const char* data = nullptr;        // guarded by mu
  size_t left = 0;                   // guarded by mu
  bool done = false;                 // guarded by mu: either end closed
  std::optional<Error> rerr;         // guarded by mu
  std::optional<Error> werr;         // guarded by mu

  Error ReadCloseError() const {
    if (!rerr && werr) return *werr;
    return ClosedPipe();
  }
  Error WriteCloseError() const {
    if (!werr && rerr) return *rerr;
    return ClosedPipe();
  }
  void CloseEnd(std::optional<Error>& end, Error err) {
    std::lock_guard lock(mu);
    if (!end) end = std::move(err);
    done = true;
    readable.notify_all();
    consumed.notify_all();
  }
};

PipeReader::~PipeReader() { s_->CloseEnd(s_->rerr, ClosedPipe()); }

Result<size_t> PipeReader::Read(char* buf, size_t n) {
  std::unique_lock lock(s_->mu);
  s_->readable.wait(lock, [&] { return s_->left > 0 || s_->done; });
  if (s_->done) return Err(s_->ReadCloseError());
  size_t k = std::min(n, s_->left);
  std::memcpy(buf, s_->data, k);
  s_->data += k;
  s_->left -= k;
  if (s_->left == 0) s_->consumed.notify_all();
  return k;
}

Status PipeReader::Close() { return CloseWithError(ClosedPipe()); }

Status PipeReader::CloseWithError(Error err) {
  s_->CloseEnd(s_->rerr, std::move(err));
  return Ok();
}

PipeWriter::~PipeWriter() { s_->CloseEnd(s_->werr, ClosedPipe()); }

Result<size_t> PipeWriter::Write(const char* buf, size_t n) {
  std::lock_guard turn(s_->write_turn);
  std::unique_lock lock(s_->mu);
  if (s_->done) return Err(s_->WriteCloseError());
  if (n == 0) return 0;
  s_->data = buf;
  s_->left = n;
  s_->readable.notify_all();
  s_->consumed.wait(lock, [&] { return s_->left == 0 || s_->done; });
  bool all = s_->left == 0;
  s_->data = nullptr;
  s_->left = 0;
  if (!all) return Err(s_->WriteCloseError());
  return n;
}

Status PipeWriter::Close() { return CloseWithError(EndOfFile()); }

Status PipeWriter::CloseWithError(Error err) {
  s_->CloseEnd(s_->werr, std::move(err));
  return Ok();
}

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe() {
  auto s = std::make_shared<PipeState>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

}  // namespace base
