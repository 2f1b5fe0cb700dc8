// UniqueFd: the one owner of a file descriptor. It closes the descriptor when it is destroyed or
// given another one, and is moved, never copied, so exactly one owner closes it.
//
//   base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return base::Err(base::OsError("open", path, errno));
//   ... ::read(fd.get(), ...) ...
//   return fd.release();  // the caller owns it now
//
// Thread safety: a plain value; one owner at a time.
#pragma once

#include <unistd.h>

#include <utility>

namespace base {

class UniqueFd {
 public:
  // No descriptor.
  UniqueFd() = default;
  // Owns fd; a negative fd (a failed open) is no descriptor.
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1.
  int get() const { return fd_; }
  // True while it holds a descriptor.
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up the descriptor without closing it; -1 when there was none.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (the result of close is not looked at), then owns fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd < 0 ? -1 : fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace base
