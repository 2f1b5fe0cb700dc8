#include "objstore/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/quote.h"
#include "base/unique_fd.h"
#include "objstore/oserror.h"

namespace objstore {

namespace internal {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string WeakTagInput(std::string_view base_name, int64_t size, uint32_t mode, int64_t mtime_ns,
                         bool is_dir) {
  std::string out = base::Quote(base_name);
  out += ' ';
  out += std::to_string(size);
  out += ' ';
  out += std::to_string(mode);
  out += ' ';
  out += std::to_string(mtime_ns);
  out += is_dir ? " true" : " false";
  return out;
}

uint32_t PortableMode(uint32_t st_mode) {
  uint32_t m = st_mode & 0777;
  switch (st_mode & S_IFMT) {
    case S_IFBLK:
      m |= 1u << 26;
      break;
    case S_IFCHR:
      m |= (1u << 26) | (1u << 21);
      break;
    case S_IFDIR:
      m |= 1u << 31;
      break;
    case S_IFIFO:
      m |= 1u << 25;
      break;
    case S_IFLNK:
      m |= 1u << 27;
      break;
    case S_IFSOCK:
      m |= 1u << 24;
      break;
    default:
      break;
  }
  if (st_mode & S_ISGID) m |= 1u << 22;
  if (st_mode & S_ISUID) m |= 1u << 23;
  if (st_mode & S_ISVTX) m |= 1u << 20;
  return m;
}

namespace {

std::string Hex(const unsigned char* d, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 15];
  }
  return out;
}

// An incremental MD5 digest.
class MD5 {
 public:
  MD5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~MD5() { EVP_MD_CTX_free(ctx_); }
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;
  void Update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string HexDigest() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return Hex(d, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::string MD5Hex(std::string_view data) {
  MD5 h;
  h.Update(data.data(), data.size());
  return h.HexDigest();
}

std::string TempNamePart(std::string_view key, size_t max_len) {
  std::string out;
  bool in_run = false;
  for (char c : key) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
    if (out.size() >= max_len) break;
  }
  if (out.size() > max_len) out.resize(max_len);
  return out;
}

}  // namespace internal

bool IsTempFileName(std::string_view name) {
  constexpr std::string_view kTag = ".tmp-";
  constexpr size_t kSuffix = 16;
  if (name.size() < 1 + 1 + kTag.size() + kSuffix || name.front() != '.') return false;
  const std::string_view hex = name.substr(name.size() - kSuffix);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (name.substr(name.size() - kSuffix - kTag.size(), kTag.size()) != kTag) return false;
  const std::string_view part = name.substr(1, name.size() - 1 - kTag.size() - kSuffix);
  if (part.empty() || part.size() > 100) return false;
  for (char c : part) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int64_t MtimeNs(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

// What identifies one content of a file: a store replaces a file by renaming a new one into
// place (a new inode), and any write in place changes the change time.
struct TagKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime_ns;
  int64_t ctime_ns;
  bool operator==(const TagKey&) const = default;
};

TagKey KeyOf(const struct stat& st) {
  return TagKey{st.st_dev, st.st_ino, st.st_size, MtimeNs(st),
                int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

struct TagKeyHash {
  size_t operator()(const TagKey& k) const {
    size_t h = std::hash<uint64_t>()(k.ino);
    h ^= std::hash<uint64_t>()(k.dev) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int64_t>()(k.mtime_ns) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int64_t>()(k.ctime_ns) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// The strong tags computed so far, at most kRememberedTags of them (then it starts afresh).
constexpr size_t kRememberedTags = 4096;
std::shared_mutex tags_mu;
std::unordered_map<TagKey, std::string, TagKeyHash>& Tags() {
  static auto* tags = new std::unordered_map<TagKey, std::string, TagKeyHash>();
  return *tags;
}

std::optional<std::string> RememberedTag(const TagKey& key) {
  std::shared_lock lock(tags_mu);
  auto it = Tags().find(key);
  if (it == Tags().end()) return std::nullopt;
  return it->second;
}

void Remember(const TagKey& key, const std::string& tag) {
  std::lock_guard lock(tags_mu);
  if (Tags().size() >= kRememberedTags) Tags().clear();
  Tags().emplace(key, tag);
}

// A local file opened for reading, with the status read when it was opened.
class FileObject final : public Object {
 public:
  FileObject(int fd, std::string path, const struct stat& st)
      : fd_(fd), path_(std::move(path)), st_(st) {}
  ~FileObject() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return base::Err(FileClosed("read"));
    if (n == 0) return 0;
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return base::Err(base::EndOfFile());
      if (errno != EINTR) return base::Err(OsError("read", path_, errno));
    }
  }

  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return base::Err(FileClosed("seek"));
    off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) return base::Err(OsError("seek", path_, errno));
    return static_cast<int64_t>(pos);
  }

  base::Status Close() override {
    if (fd_ < 0) return base::Err(FileClosed("close"));
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return base::Err(OsError("close", path_, errno));
    return base::Ok();
  }

  std::string ContentDisposition() override { return ""; }
  std::string ContentType() override { return ""; }
  std::optional<Time> LastModified() override {
    return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(MtimeNs(st_))));
  }

  // MD5 of the whole content, read without moving the read position; empty above the size
  // limit and when the file cannot be read. Remembered per file identity, so that a file read
  // again and again is digested once.
  std::string StrongETag() override {
    if (fd_ < 0) return "";
    struct stat now;
    if (::fstat(fd_, &now) != 0 || now.st_size > internal::kMaxStrongETagSize) return "";
    const TagKey key = KeyOf(now);
    if (auto known = RememberedTag(key)) return *known;
    std::string tag = Digest();
    if (!tag.empty()) {
      struct stat after;
      // A file that changed while it was read has no reliable digest to remember.
      if (::fstat(fd_, &after) == 0 && KeyOf(after) == key) Remember(key, tag);
    }
    return tag;
  }

  int FileDescriptor() override { return fd_; }

 private:
  std::string Digest() {
    internal::MD5 h;
    std::vector<char> buf(1 << 20);
    off_t at = 0;
    for (;;) {
      ssize_t got = ::pread(fd_, buf.data(), buf.size(), at);
      if (got < 0) {
        if (errno == EINTR) continue;
        return "";
      }
      if (got == 0) break;
      h.Update(buf.data(), static_cast<size_t>(got));
      at += got;
      if (at > internal::kMaxStrongETagSize) return "";  // grew while being read
    }
    return h.HexDigest();
  }

 public:
  // Copies the rest of this file to out inside the kernel. nullopt when the file systems
  // cannot do that before anything was copied (the caller then copies through memory).
  std::optional<base::Status> CopyTo(int out, const std::string& out_path) {
    if (fd_ < 0) return base::Status(base::Err(FileClosed("read")));
    bool copied = false;
    for (;;) {
      ssize_t n = ::copy_file_range(fd_, nullptr, out, nullptr, size_t{1} << 30, 0);
      if (n > 0) {
        copied = true;
        continue;
      }
      if (n == 0) return base::Ok();
      if (errno == EINTR) continue;
      if (!copied &&
          (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        return std::nullopt;
      }
      return base::Status(base::Err(OsError("copy", out_path, errno)));
    }
  }

  std::string WeakETag() override {
    return internal::MD5Hex(internal::WeakTagInput(BaseName(path_), st_.st_size,
                                                   internal::PortableMode(st_.st_mode),
                                                   MtimeNs(st_), S_ISDIR(st_.st_mode)));
  }

 private:
  base::Error FileClosed(const char* op) const {
    return base::Error(std::string(op) + " " + path_ + ": file already closed",
                       base::ErrorKind::kClosed);
  }

  int fd_;
  std::string path_;
  struct stat st_;
};

// Creates dir and its missing parents with mode; appends the directories it made, outermost
// first, to made. A loop, not a recursion: a key may be thousands of folders deep, and a store
// may run on a small stack.
base::Status MkdirAll(const std::string& dir, mode_t mode, std::vector<std::string>& made) {
  // The missing levels, deepest first (each as the length of its prefix of dir), found by
  // walking up to the deepest directory that exists.
  std::vector<size_t> missing;
  size_t end = dir.size();
  struct stat st;
  for (;;) {
    const std::string at = dir.substr(0, end);
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Err(OsError("mkdir", at, ENOTDIR));
      break;
    }
    missing.push_back(end);
    const size_t slash = at.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    end = slash;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string at = dir.substr(0, *it);
    if (::mkdir(at.c_str(), mode) != 0) {
      int e = errno;
      if (e == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return base::Err(OsError("mkdir", at, e));
    }
    made.push_back(at);
  }
  return base::Ok();
}

// Removes the directories a failed store made (made, outermost first), innermost first. One
// that is no longer empty (another store put a file in it meanwhile) stays, and so do the
// directories above it.
void RemoveMade(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) return;
  }
}

// Makes the entries of dir (a file renamed into it, a directory made in it) durable.
base::Status SyncDir(const std::string& dir) {
  base::UniqueFd fd;
  do {
    fd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return base::Err(OsError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return base::Err(OsError("sync", dir, errno));
  return base::Ok();
}

base::Status WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Err(OsError("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

// Copies content to the end into fd; inside the kernel when content is a file of a store.
base::Status CopyContent(base::Reader& content, int fd, const std::string& path) {
  if (auto* file = dynamic_cast<FileObject*>(&content)) {
    if (auto s = file->CopyTo(fd, path)) return *s;
  }
  std::vector<char> buf(256 << 10);
  for (;;) {
    auto got = content.Read(buf.data(), buf.size());
    if (!got) {
      if (got.error().Is(base::ErrorKind::kEOF)) return base::Ok();
      return base::Err(got.error());
    }
    if (auto s = WriteAll(fd, buf.data(), *got, path); !s) return s;
  }
}

// Puts the temporary file temp, written through fd, in place of path: the content reaches the
// disk before its name does, and the name, with the directories made for it (made, outermost
// first), before this returns, so that a power loss leaves the previous object or the new one,
// never an empty or cut file. Closes fd; when it fails before the rename, removes temp and the
// directories made for it.
base::Status CommitTemp(int fd, const std::string& temp, const std::string& path,
                        const std::vector<std::string>& made) {
  auto fail = [&](base::Error e) -> base::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    RemoveMade(made);
    return base::Err(std::move(e));
  };
  if (::fsync(fd) != 0) return fail(OsError("sync", temp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0 && errno != EINTR) return fail(OsError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(OsError("rename", path, errno));
  for (const std::string& d : made) {
    if (auto s = SyncDir(DirName(d)); !s) return s;
  }
  return SyncDir(DirName(path));
}

// Temporary files beside their target: "." + up to this many characters of the target's name.
constexpr size_t kTempNameMax = 100;

std::string RandomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

base::Result<std::string> FileSystem::Path(std::string_view key) const {
  if (key.empty()) return base::Err("empty key", base::ErrorKind::kInvalidArgument);
  if (key.find('\0') != std::string_view::npos) {
    return base::Err("invalid key: NUL byte", base::ErrorKind::kInvalidArgument);
  }
  if (RootPath.empty()) return base::Err("empty root path", base::ErrorKind::kInvalidArgument);
  const std::string root = internal::CleanPath(RootPath);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    base::Error cause = OsError("stat", root, errno);
    return base::Err(
        cause.WrapAs("stat error for path " + base::Quote(RootPath) + ": " + cause.Text()));
  }
  if (!S_ISDIR(st.st_mode)) return base::Err("non-directory root path: " + RootPath);
  std::string path = internal::CleanPath(root + "/" + std::string(key));
  // path is below root when it equals root or continues it with "/"; a relative root of "."
  // takes every path that does not climb above it.
  bool inside;
  if (path == root) {
    inside = true;
  } else if (root == "/") {
    inside = path.front() == '/';
  } else if (root == ".") {
    inside = path != ".." && !path.starts_with("../") && path.front() != '/';
  } else {
    inside = path.starts_with(root) && path[root.size()] == '/';
  }
  if (!inside) return base::Err("not a subdirectory of the root path: " + path);
  return path;
}

base::Result<ObjectPtr> FileSystem::Load(const base::Context& ctx, std::string_view key) {
  auto path = Path(key);
  if (!path) return base::Err(path.error());
  // Without waiting for a writer: a named pipe is refused below like every other file that is
  // neither regular nor a directory.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (FollowLinks ? 0 : O_NOFOLLOW);
  auto notRegular = [&] { return base::Err("open " + *path + ": not a regular file"); };
  int fd;
  do {
    fd = ::open(path->c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ObjectPtr();
    if (!FollowLinks && errno == ELOOP) return notRegular();  // a symbolic link
    return base::Err(OsError("open", *path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Err(OsError("stat", *path, e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return ObjectPtr();
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegular();
  }
  // Digesting a large file for its strong tag takes long; small ones are read whole anyway.
  if (MustNotWait(ctx) && st.st_size > internal::kQuickDigestSize &&
      st.st_size <= internal::kMaxStrongETagSize && !RememberedTag(KeyOf(st))) {
    ::close(fd);
    return base::Err(WouldWaitError("objstore.FileSystem digest of " + *path));
  }
  return ObjectPtr(std::make_unique<FileObject>(fd, std::move(*path), st));
}

base::Status FileSystem::Store(const base::Context&, std::string_view key, base::Reader* content) {
  auto path = Path(key);
  if (!path) return base::Err(path.error());
  const std::string root = internal::CleanPath(RootPath);
  if (content == nullptr) {
    if (*path == root) {
      return base::Err("objstore.FileSystem.Store cannot delete the root path",
                       base::ErrorKind::kInvalidArgument);
    }
    if (::unlink(path->c_str()) == 0) return base::Ok();
    int e = errno;
    if (e == EISDIR || e == EPERM) {
      if (::rmdir(path->c_str()) == 0) return base::Ok();
      e = errno;
    }
    if (e == ENOENT) return base::Ok();
    return base::Err(OsError("remove", *path, e));
  }

  // The root itself holds no content; refusing here keeps the temporary file from being
  // written in the root's parent.
  if (*path == root) return base::Err(OsError("open", *path, EISDIR));

  const mode_t mode = FileMode == 0 ? 0777 : (FileMode & 07777);
  const std::string dir = DirName(*path);
  // A store that fails leaves no directory it made behind (a key too deep for the file system
  // fails only after many levels were made).
  std::vector<std::string> made;
  if (auto s = MkdirAll(dir, mode, made); !s) {
    RemoveMade(made);
    return s;
  }

  // The content goes to a temporary file beside the target, which replaces the target only
  // when the whole content has been written.
  const std::string prefix =
      dir + "/." + internal::TempNamePart(BaseName(*path), kTempNameMax) + ".tmp-";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = prefix + RandomSuffix();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == ENOENT) {
      // Another failed store, or the delete of an emptied directory, removed the directory
      // meanwhile: it is made again.
      if (auto s = MkdirAll(dir, mode, made); !s) {
        RemoveMade(made);
        return s;
      }
      continue;
    }
    if (fd < 0 && errno != EEXIST && errno != EINTR) {
      int e = errno;
      RemoveMade(made);
      return base::Err(OsError("open", temp, e));
    }
  }
  if (fd < 0) {
    RemoveMade(made);
    return base::Err(OsError("open", temp, EEXIST));
  }

  auto fail = [&](base::Error e) -> base::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    RemoveMade(made);
    return base::Err(std::move(e));
  };
  if (auto s = CopyContent(*content, fd, temp); !s) return fail(s.error());
  return CommitTemp(fd, temp, *path, made);
}

base::Result<size_t> FileSystem::RemoveTemporaries() const {
  if (RootPath.empty()) return base::Err("empty root path", base::ErrorKind::kInvalidArgument);
  const std::string root = internal::CleanPath(RootPath);
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return base::Err(OsError("open", root, errno));
  size_t removed = 0;
  base::Status failed;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) failed = base::Err(OsError("readdirent", root, errno));
      break;
    }
    if (!IsTempFileName(e->d_name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(::dirfd(d), e->d_name, 0) != 0) {
      if (errno == ENOENT) continue;
      failed = base::Err(OsError("remove", root + "/" + e->d_name, errno));
      break;
    }
    ++removed;
  }
  ::closedir(d);
  if (!failed) return base::Err(failed.error());
  return removed;
}

}  // namespace objstore
