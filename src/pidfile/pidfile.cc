#include "pidfile/pidfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>

#include "base/oserror.h"
#include "base/process.h"
#include "base/unique_fd.h"

namespace pidfile {
namespace {

struct Marker final : base::ErrorDetail {
  explicit Marker(int k) : kind(k) {}
  int kind;
};
constexpr int kNoProcess = 1;
constexpr int kMismatched = 2;
constexpr int kTransient = 3;

bool HasMarker(const base::Error& err, int kind) {
  const Marker* m = err.As<Marker>();
  return m != nullptr && m->kind == kind;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A failure of open, read or stat that says nothing of the file or the entry looked at.
bool Passing(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN || err == EINTR;
}

// The error of Check for a system call that failed with err.
base::Error CallFailed(std::string_view op, std::string_view path, int err) {
  if (!Passing(err)) return NoProcessError();
  base::Error cause = base::OsError(op, path, err);
  return base::Error::WithDetail(std::make_shared<Marker>(kTransient), cause.Text());
}

// The whole file at path; ENOENT and the like answer the no-process error.
base::Result<std::string> ReadAll(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Err(CallFailed("open", path, errno));
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) return base::Err(CallFailed("read", path, errno));
    text.append(buf, static_cast<size_t>(n));
  }
}

// Whether the process's entry exists; a passing failure to look is the transient error.
base::Result<bool> Exists(pid_t pid) {
  const std::string entry = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(entry.c_str(), &st) == 0) return true;
  const int err = errno;
  if (Passing(err)) return base::Err(CallFailed("stat", entry, err));
  return false;
}

uint64_t RandomSuffix() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return v % 10000000000ull;
}

}  // namespace

base::Error NoProcessError() {
  return base::Error::WithDetail(std::make_shared<Marker>(kNoProcess), "pidfile: no process found");
}

base::Error MismatchedProcessError() {
  return base::Error::WithDetail(std::make_shared<Marker>(kMismatched),
                                 "pidfile: mismatched process found");
}

bool IsNoProcess(const base::Error& err) { return HasMarker(err, kNoProcess); }
bool IsMismatchedProcess(const base::Error& err) { return HasMarker(err, kMismatched); }
bool IsTransient(const base::Error& err) { return HasMarker(err, kTransient); }

bool ProcessExists(pid_t pid) {
  auto exists = Exists(pid);
  return exists && *exists;
}

base::Status Check(const std::string& path, pid_t pid) {
  if (path.empty()) base::Invariant("pidfile: expected non-empty string path");
  if (pid <= 0) base::Invariant("pidfile: expected pid greater than zero");
  auto text = ReadAll(path);
  if (!text) return base::Err(text.error());
  std::string_view num = TrimSpace(*text);
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  long long found = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), found);
  if (num.empty() || ec != std::errc() || end != num.data() + num.size() || found <= 0 ||
      found > std::numeric_limits<pid_t>::max()) {
    return base::Err(NoProcessError());
  }
  auto exists = Exists(static_cast<pid_t>(found));
  if (!exists) return base::Err(exists.error());
  if (!*exists) return base::Err(NoProcessError());
  if (found == pid) return base::Ok();
  return base::Err(MismatchedProcessError());
}

base::Status New(const std::string& path) {
  const pid_t self = ::getpid();
  auto checked = Check(path, self);
  if (checked.has_value() || !IsNoProcess(checked.error())) return checked;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Err(base::OsError("mkdir", dir.string(), ec.value()));
  }
  return NewAtomicFile(path, 0644, std::to_string(self));
}

base::Status NewAtomicFile(const std::string& path, mode_t mode, std::string_view content) {
  std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  const std::string base_name = p.filename().string();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    tmp = (dir / (base_name + std::to_string(RandomSuffix()))).string();
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Err(base::OsError("open", tmp, errno));
  }
  if (fd < 0) return base::Err(base::OsError("open", tmp, EEXIST));
  auto fail = [&](base::Error e) -> base::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Err(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return fail(base::OsError("chmod", tmp, errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(base::OsError("write", tmp, errno));
    }
    done += static_cast<size_t>(w);
  }
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(base::OsError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(base::OsError("rename " + tmp, path, errno));
  }
  return base::Ok();
}

}  // namespace pidfile
