#include "objstore/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/unique_fd.h"
#include "objstore/oserror.h"

namespace objstore {

namespace internal {

namespace {

// True for a path that cleaning leaves as it is: no "/" that another or a "." follows, none at
// its end (but the root's), and no "." at its start. One pass over the bytes without a branch,
// where cleaning takes a step for each of a deep path's thousands of segments.
bool IsClean(std::string_view p) {
  if (p == "/") return true;
  if (p.front() == '.' || p.back() == '/') return false;
  bool dirty = false;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    dirty |= p[i] == '/' && (p[i + 1] == '/' || p[i + 1] == '.');
  }
  return !dirty;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (IsClean(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  // The segments kept so far, joined by "/": a ".." takes the last one off again, so the work is
  // in proportion to the path's length however deep it is. A relative path keeps the ".." that
  // climb above its start at its front (the first dots bytes of out).
  std::string out;
  size_t dots = 0;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (out.size() > dots) {
        const size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos ? 0 : slash);
      } else if (!rooted) {
        out += out.empty() ? ".." : "/..";  // a relative path may climb above its start
        dots = out.size();
      }
      continue;
    }
    if (!out.empty()) out += '/';
    out += seg;
  }
  if (rooted) return "/" + out;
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

// The limits of the file system that holds root: the longest name of one folder or file, and
// the longest path the system calls take (the usual 255 and 4096 where it does not say).
struct NameLimits {
  size_t name_max;
  size_t path_max;
};

NameLimits LimitsOf(const std::string& root) {
  const long name = ::pathconf(root.c_str(), _PC_NAME_MAX);
  const long path = ::pathconf(root.c_str(), _PC_PATH_MAX);
  return {name > 0 ? static_cast<size_t>(name) : 255, path > 0 ? static_cast<size_t>(path) : 4096};
}

// The refusal of a path the file system cannot hold, before anything is made: its segments from
// at on are the folders to make and the file. A folder whose name or path is too long fails as
// its mkdir would, the file as its rename would.
base::Status CheckLength(const std::string& root, const std::string& path, size_t at) {
  const NameLimits lim = LimitsOf(root);
  // One pass over the bytes (a deep path has thousands of names).
  for (size_t end = at; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    if (end == path.size()) {
      if (end - at > lim.name_max || path.size() >= lim.path_max) {
        return base::Err(OsError("rename", path, ENAMETOOLONG));
      }
    } else if (end - at > lim.name_max || end >= lim.path_max) {
      return base::Err(OsError("mkdir", path.substr(0, end), ENAMETOOLONG));
    }
    at = end + 1;
  }
  return base::Ok();
}

// A folder, by its identity on the disk.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

struct DirIdHash {
  size_t operator()(const DirId& d) const {
    return std::hash<uint64_t>()(d.ino) ^ (std::hash<uint64_t>()(d.dev) << 1);
  }
};

DirId IdOf(const struct stat& st) { return DirId{st.st_dev, st.st_ino}; }

int OpenAt(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int OpenDirAt(int dir, const char* name) {
  return OpenAt(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int OpenDir(const std::string& path) { return OpenDirAt(AT_FDCWD, path.c_str()); }

// Opens the folder name in dir as an open of a path would, following a link; real: it is a
// folder there, no link.
int OpenChild(int dir, const char* name, bool& real) {
  int fd = OpenAt(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  real = fd >= 0;
  if (fd < 0 && errno == ENOTDIR) fd = OpenDirAt(dir, name);  // a link, or no folder
  return fd;
}

// True when the folder open at fd was removed (its name is gone).
bool Gone(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// True when name in dir is a symbolic link.
bool IsLink(int dir, const char* name) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

base::Status SyncFolder(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return base::Err(OsError("sync", path, errno));
  return base::Ok();
}

// The folders that stores under way have made, by their identity: each with the name it was made
// under and the number of those stores that have it on their path, however their paths reach it
// (an operator's link may lead there from elsewhere). A failed store removes a folder only once
// no other store under way has it, so that one does not take away a folder another is about to
// fill, and the last one to fail removes what they made together. Only this bookkeeping is done
// under the mutex; folders are opened and made outside it. A make counts from before its mkdir
// until its folder is taken in, and a store that opens a folder not taken in while makes are
// under way waits for those (one mkdir each) before it takes the folder for one that was there.
class NewDirs {
 public:
  // One store's hold of a new folder.
  struct Held {
    DirId id;
    std::string name;  // its name in the folder it was made in
  };

  static NewDirs& Get() {
    static auto* dirs = new NewDirs();
    return *dirs;
  }

  // Before a mkdir: its ticket.
  uint64_t BeginMake() {
    std::lock_guard lock(mu_);
    const uint64_t ticket = next_++;
    making_.insert(ticket);
    return ticket;
  }
  // After it: the folder made (null: none), taken in with the maker's hold.
  void EndMake(uint64_t ticket, const Held* made) {
    {
      std::lock_guard lock(mu_);
      if (made) {
        Dir& d = dirs_[made->id];
        if (d.holds++ == 0) d.name = made->name;
      }
      making_.erase(ticket);
    }
    made_.notify_all();
  }
  // A hold of the folder open at fd when a store under way made it; nullopt when none did. err:
  // the folder's status could not be read.
  std::optional<Held> HoldIfNew(int fd, int& err) {
    std::unique_lock lock(mu_);
    if (dirs_.empty() && making_.empty()) return std::nullopt;
    lock.unlock();
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      err = errno;
      return std::nullopt;
    }
    const DirId id = IdOf(st);
    lock.lock();
    // A folder made before fd was opened has its make's ticket below this one.
    const uint64_t upto = next_;
    made_.wait(lock, [&] { return making_.empty() || *making_.begin() >= upto; });
    auto it = dirs_.find(id);
    if (it == dirs_.end()) return std::nullopt;
    ++it->second.holds;
    return Held{id, it->second.name};
  }
  // Drops a hold; true when no store under way has the folder any more. Under mu().
  bool Let(const DirId& id) {
    auto it = dirs_.find(id);
    if (it == dirs_.end()) return true;
    if (--it->second.holds > 0) return false;
    dirs_.erase(it);
    return true;
  }
  std::mutex& mu() { return mu_; }

 private:
  struct Dir {
    size_t holds = 0;
    std::string name;
  };
  std::mutex mu_;
  std::condition_variable made_;  // a make ended
  std::unordered_map<DirId, Dir, DirIdHash> dirs_;
  std::set<uint64_t> making_;  // the tickets of makes under way
  uint64_t next_ = 0;
};

// The folders of one store's path, below the root down to the folder of its file: opened one
// after the other, each from the one above (no path is walked in the kernel), and made where
// missing.
class DirChain {
 public:
  DirChain(const std::string& root, const std::string& path, size_t at, size_t end, mode_t mode)
      : root_(root), path_(path), at_(at), end_(end), mode_(mode) {}
  ~DirChain() {
    if (!held_.empty()) Keep();
    if (fd_ >= 0) ::close(fd_);
  }
  DirChain(const DirChain&) = delete;
  DirChain& operator=(const DirChain&) = delete;

  // Opens the chain, making missing folders with the chain's mode. A folder removed meanwhile
  // (by a failed store, or the delete of an emptied folder) makes it start again. A failure
  // removes what it made.
  base::Status Open() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (fd_ >= 0) Remove();
      auto s = Walk();
      if (s.has_value() && *s) return base::Ok();
      if (!s.has_value()) {
        Remove();
        return base::Err(s.error());
      }
    }
    Remove();
    return base::Err(OsError("mkdir", path_.substr(0, end_), ENOENT));
  }
  // Takes the file's folder, open at fd, as the chain: no folder is made and none held.
  void Adopt(int fd) { fd_ = fd; }

  // The folder of the file, open while the chain is.
  int fd() const { return fd_; }
  // How many folders above it ".." reaches as the path names them: the last folders of the path
  // that are no links.
  size_t up() const { return up_; }

  // The store failed: the new folders on the path that no other store under way has are
  // removed, deepest first, those that are empty.
  void Remove();
  // Makes the names in the file's folder durable. Ends the chain's descriptor.
  base::Status Sync() {
    const int cur = std::exchange(fd_, -1);
    base::Status st = SyncFolder(cur, Folder(end_));
    ::close(cur);
    return st;
  }
  // The store is done: its folders stay.
  void Keep() {
    NewDirs& dirs = NewDirs::Get();
    std::lock_guard lock(dirs.mu());
    for (const NewDirs::Held& h : held_) dirs.Let(h.id);
    held_.clear();
  }

 private:
  // One walk from the root: true when the chain is open, false when a folder went meanwhile.
  base::Result<bool> Walk();
  // The path of the folder whose name ends at end (the root when there is none).
  std::string Folder(size_t end) const { return end == at_ ? root_ : path_.substr(0, end); }

  const std::string& root_;
  const std::string& path_;
  const size_t at_;   // where the first folder's name begins
  const size_t end_;  // where the file's folder ends
  const mode_t mode_;
  int fd_ = -1;
  size_t up_ = 0;
  std::vector<NewDirs::Held> held_;  // outermost first
};

base::Result<bool> DirChain::Walk() {
  NewDirs& dirs = NewDirs::Get();
  fd_ = OpenDir(root_);
  if (fd_ < 0) return base::Err(OsError("open", root_, errno));
  up_ = 0;
  size_t above = at_;  // where the name of fd_'s folder ends (at_: the root)
  std::string name;
  for (size_t at = at_; at < end_;) {
    size_t end = path_.find('/', at);
    if (end == std::string::npos || end > end_) end = end_;
    name.assign(path_, at, end - at);
    at = end + 1;
    bool real = false;
    int child = OpenChild(fd_, name.c_str(), real);
    int err = child < 0 ? errno : 0;
    bool made = false;
    bool exists = false;  // mkdir found the name taken
    // Missing: made here. A name another store made meanwhile is opened; one that is there but
    // does not open (a link to nowhere) is taken as there, as mkdir would.
    for (int tries = 0; err == ENOENT && tries < 3; ++tries) {
      const uint64_t ticket = dirs.BeginMake();
      if (::mkdirat(fd_, name.c_str(), mode_) == 0) {
        child = OpenDirAt(fd_, name.c_str());
        struct stat st;
        err = child < 0 ? errno : ::fstat(child, &st) != 0 ? errno : 0;
        if (err != 0) {
          dirs.EndMake(ticket, nullptr);
          if (child >= 0) ::close(child);
          child = -1;
          ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR);
          break;
        }
        held_.push_back(NewDirs::Held{IdOf(st), name});
        dirs.EndMake(ticket, &held_.back());
        made = real = true;
        break;
      }
      err = errno;
      dirs.EndMake(ticket, nullptr);
      if (err != EEXIST) break;  // ENOENT: the folder above went meanwhile
      exists = true;
      child = OpenChild(fd_, name.c_str(), real);
      err = child < 0 ? errno : 0;
    }
    if (err == ENOENT && exists) err = EEXIST;
    std::optional<NewDirs::Held> found;
    if (err == 0 && !made) {
      found = dirs.HoldIfNew(child, err);
      if (found) held_.push_back(*found);
    }
    if (err != 0) {
      if (child >= 0) ::close(child);
      if (err == ENOENT) return false;
      return base::Err(OsError("mkdir", path_.substr(0, end), err));
    }
    const int parent = std::exchange(fd_, child);
    // The name of a new folder is made durable in the folder that holds it: the one above, or
    // for another store's folder reached through a link, its own.
    base::Status synced = base::Ok();
    if (made) {
      synced = SyncFolder(parent, Folder(above));
    } else if (found) {
      const int holder = OpenDirAt(child, "..");
      synced = holder < 0 ? base::Status(base::Err(OsError("open", Folder(above), errno)))
                          : SyncFolder(holder, Folder(above));
      if (holder >= 0) ::close(holder);
    }
    ::close(parent);
    if (!synced) return base::Err(synced.error());
    above = end;
    up_ = real ? up_ + 1 : 0;
  }
  return true;
}

void DirChain::Remove() {
  NewDirs& dirs = NewDirs::Get();
  // From the file's folder up: each folder is removed through the one that holds it, reached by
  // "..", by the store that lets it last, when it is empty. A store that does not let a folder
  // last still climbs on: the others may let the folders above it before it does, and then it
  // is the one to remove those.
  int cur = std::exchange(fd_, -1);
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    int parent = -1;
    struct stat here;
    if (cur >= 0 && ::fstat(cur, &here) == 0 && IdOf(here) == it->id) {
      parent = OpenDirAt(cur, "..");
    }
    {
      std::lock_guard lock(dirs.mu());
      const bool last = dirs.Let(it->id);
      struct stat named;
      if (last && parent >= 0 &&
          ::fstatat(parent, it->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          IdOf(named) == it->id) {
        ::unlinkat(parent, it->name.c_str(), AT_REMOVEDIR);
      }
    }
    if (cur >= 0) ::close(cur);
    cur = parent;
  }
  if (cur >= 0) ::close(cur);
  held_.clear();
}

// The folders a scope of WithFolderCache keeps: each by its path, open, with the number of
// folders above it that ".." reaches as its path names them (its path's last names that are no
// links), the least recently used one closed to make room.
class FolderCache {
 public:
  FolderCache() = default;
  ~FolderCache() {
    for (const Kept& k : kept_) ::close(k.fd);
  }
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;

  // A descriptor of folder, opened from a kept folder: the folder itself, the one below it
  // (through ".."), or the one above it. None with err 0: no kept folder is near; with err: the
  // open failed so.
  base::UniqueFd Near(const std::string& folder, int& err);
  // Keeps folder, open at fd (the cache keeps a descriptor of its own), up as above.
  void Put(const std::string& folder, int fd, size_t up);
  // Forgets path and the folders kept below it.
  void Drop(const std::string& path);
  // Forgets every folder: a link was removed or replaced, and a kept folder may have been
  // reached through it.
  void Clear() {
    std::lock_guard lock(mu_);
    for (const Kept& k : kept_) ::close(k.fd);
    kept_.clear();
  }

 private:
  struct Kept {
    std::string path;
    int fd;
    size_t up;
    uint64_t used;
  };
  static constexpr size_t kKept = 16;

  // A descriptor of its own of the kept folder i.
  base::UniqueFd Use(size_t i) {
    kept_[i].used = ++clock_;
    return base::UniqueFd(::fcntl(kept_[i].fd, F_DUPFD_CLOEXEC, 0));
  }
  // Keeps path, open at fd (taken over); its index.
  size_t Keep(std::string path, int fd, size_t up);
  // The lexical parent of a folder's path ("/" for "/x", "." for "x").
  static std::string_view ParentOf(std::string_view p) {
    const size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? p.substr(0, 1) : p.substr(0, slash);
  }
  static bool IsParent(std::string_view above, std::string_view folder) {
    return folder != above && ParentOf(folder) == above;
  }

  std::mutex mu_;
  std::vector<Kept> kept_;
  uint64_t clock_ = 0;
};

size_t FolderCache::Keep(std::string path, int fd, size_t up) {
  size_t at = kept_.size();
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i].path == path) at = i;
  }
  if (at == kept_.size() && kept_.size() >= kKept) {
    at = 0;
    for (size_t i = 1; i < kept_.size(); ++i) {
      if (kept_[i].used < kept_[at].used) at = i;
    }
  }
  if (at == kept_.size()) {
    kept_.push_back(Kept{std::move(path), fd, up, 0});
  } else {
    ::close(kept_[at].fd);
    kept_[at] = Kept{std::move(path), fd, up, 0};
  }
  return at;
}

base::UniqueFd FolderCache::Near(const std::string& folder, int& err) {
  std::lock_guard lock(mu_);
  err = 0;
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i].path == folder) return Use(i);
  }
  // Up from the folder below.
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i].up == 0 || !IsParent(folder, kept_[i].path) || Gone(kept_[i].fd)) continue;
    const int up = OpenDirAt(kept_[i].fd, "..");
    if (up < 0) continue;
    return Use(Keep(folder, up, kept_[i].up - 1));
  }
  // Down from the folder above.
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (!IsParent(kept_[i].path, folder)) continue;
    bool real = false;
    const int fd = OpenChild(kept_[i].fd, BaseName(folder).c_str(), real);
    if (fd >= 0) return Use(Keep(folder, fd, real ? kept_[i].up + 1 : 0));
    err = errno;
    if (err != ENOENT || !Gone(kept_[i].fd)) return base::UniqueFd();
    err = 0;  // the folder above was removed meanwhile: not near
    break;
  }
  return base::UniqueFd();
}

void FolderCache::Put(const std::string& folder, int fd, size_t up) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  std::lock_guard lock(mu_);
  kept_[Keep(folder, own, up)].used = ++clock_;
}

void FolderCache::Drop(const std::string& path) {
  std::lock_guard lock(mu_);
  std::erase_if(kept_, [&](const Kept& k) {
    const bool below =
        k.path == path || (k.path.starts_with(path) && (path == "/" || k.path[path.size()] == '/'));
    if (below) ::close(k.fd);
    return below;
  });
}

const base::ContextKey<std::shared_ptr<FolderCache>> kFolderCache{"objstore folders"};

FolderCache* FoldersOf(const base::Context& ctx) {
  const std::shared_ptr<FolderCache>* f = ctx.Value(kFolderCache);
  return f ? f->get() : nullptr;
}

// Where the first name below root begins in a path below it.
size_t Below(const std::string& root) {
  return root == "/" ? 1 : root == "." ? 0 : root.size() + 1;
}

// The folder of a scope (root, or a folder below it): opened near a kept one, else one folder
// below the other from root, and kept.
base::UniqueFd ScopedFolder(FolderCache& folders, const std::string& root,
                            const std::string& folder, int& err) {
  base::UniqueFd fd = folders.Near(folder, err);
  if (fd || err != 0) return fd;
  fd.reset(OpenDir(root));
  size_t up = 0;
  if (folder != root) {
    std::string name;
    for (size_t at = Below(root); fd && at <= folder.size();) {
      size_t end = folder.find('/', at);
      if (end == std::string::npos) end = folder.size();
      name.assign(folder, at, end - at);
      at = end + 1;
      bool real = false;
      fd.reset(OpenChild(fd.get(), name.c_str(), real));
      up = real ? up + 1 : 0;
    }
  }
  if (!fd) {
    err = errno;
    return fd;
  }
  folders.Put(folder, fd.get(), up);
  return fd;
}

// Runs op (a call on a name in the folder open at its argument; answers 0 or an errno) in the
// scope's folder dir: op's answer, or the folder's open's error. When op finds no name because
// the folder was removed meanwhile, the folder is opened again and op runs once more.
template <typename Op>
int InScopedFolder(FolderCache& folders, const std::string& root, const std::string& dir, Op&& op) {
  int err = 0;
  for (int tries = 0; tries < 2; ++tries) {
    base::UniqueFd folder = ScopedFolder(folders, root, dir, err);
    if (!folder) break;
    err = op(folder.get());
    if (err != ENOENT || !Gone(folder.get())) break;
    folders.Drop(dir);  // removed meanwhile: opened again
  }
  return err;
}

// Deletes path: the file, or the folder when it is empty; with folder_only (a key that names a
// folder) only a real empty folder, never a link or a file. A missing one is no error.
base::Status RemovePath(FolderCache* folders, const std::string& root, const std::string& path,
                        bool folder_only) {
  auto remove = [&](int dir, const char* name) {
    if (folder_only) return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno;
    if (::unlinkat(dir, name, 0) == 0) return 0;
    const int e = errno;
    if (e != EISDIR && e != EPERM) return e;
    return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno;
  };
  int e = 0;
  if (folders) {
    const std::string name = BaseName(path);
    e = InScopedFolder(*folders, root, DirName(path), [&](int folder) {
      const bool link = IsLink(folder, name.c_str());
      const int err = remove(folder, name.c_str());
      if (err == 0 && link) folders->Clear();
      if (err == 0 && !link) folders->Drop(path);
      return err;
    });
  } else {
    e = remove(AT_FDCWD, path.c_str());
  }
  if (e == 0 || e == ENOENT) return base::Ok();
  return base::Err(OsError("remove", path, e));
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
  // Small contents (index documents, views) go through a buffer on the stack; a larger one, not
  // cleared, takes over once a read fills that.
  char small[16 << 10];
  std::unique_ptr<char[]> large;
  char* buf = small;
  size_t size = sizeof small;
  for (;;) {
    auto got = content.Read(buf, size);
    if (!got) {
      if (got.error().Is(base::ErrorKind::kEOF)) return base::Ok();
      return base::Err(got.error());
    }
    if (auto s = WriteAll(fd, buf, *got, path); !s) return s;
    if (!large && *got == size) {
      size = size_t{256} << 10;
      large = std::make_unique_for_overwrite<char[]>(size);
      buf = large.get();
    }
  }
}

// Puts the temporary file temp (named temp_name in the chain's folder), written through fd, in
// place of path: the content reaches the disk before its name does, and the name before this
// returns (the chain made the names of its new folders durable as it opened them), so that a power
// loss leaves the previous object or the new one, never an empty or cut file. Closes fd; when it
// fails before the rename, removes temp and the folders made for it.
base::Status CommitTemp(int fd, const std::string& temp, const std::string& temp_name,
                        const std::string& path, DirChain& chain, FolderCache* folders) {
  auto fail = [&](base::Error e) -> base::Status {
    if (fd >= 0) ::close(fd);
    ::unlinkat(chain.fd(), temp_name.c_str(), 0);
    chain.Remove();
    return base::Err(std::move(e));
  };
  if (::fsync(fd) != 0) return fail(OsError("sync", temp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0 && errno != EINTR) return fail(OsError("close", temp, errno));
  const std::string name = BaseName(path);
  const bool link = folders && IsLink(chain.fd(), name.c_str());
  if (::renameat(chain.fd(), temp_name.c_str(), chain.fd(), name.c_str()) != 0) {
    return fail(OsError("rename", path, errno));
  }
  if (link) folders->Clear();  // the file replaced a link
  base::Status st = chain.Sync();
  chain.Keep();
  return st;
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

base::Context WithFolderCache(const base::Context& ctx) {
  return base::WithValue(ctx, kFolderCache, std::make_shared<FolderCache>());
}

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
  // Joined without a second "/" before a key that begins with one, so that a clean key leaves
  // nothing to clean.
  std::string joined = root;
  if (key.front() != '/') joined += '/';
  joined += key;
  std::string path = internal::CleanPath(joined);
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
  int fd = -1;
  int err = 0;
  FolderCache* folders = FoldersOf(ctx);
  const std::string root = internal::CleanPath(RootPath);
  if (folders && *path != root) {
    // The file from its folder, which the scope keeps.
    const std::string name = BaseName(*path);
    err = InScopedFolder(*folders, root, DirName(*path), [&](int folder) {
      fd = OpenAt(folder, name.c_str(), flags);
      return fd < 0 ? errno : 0;
    });
  } else {
    fd = OpenAt(AT_FDCWD, path->c_str(), flags);
    err = fd < 0 ? errno : 0;
  }
  if (fd < 0) {
    if (err == ENOENT || err == ENOTDIR) return ObjectPtr();
    if (!FollowLinks && err == ELOOP) return notRegular();  // a symbolic link
    return base::Err(OsError("open", *path, err));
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

base::Status FileSystem::Store(const base::Context& ctx, std::string_view key,
                               base::Reader* content) {
  auto path = Path(key);
  if (!path) return base::Err(path.error());
  const std::string root = internal::CleanPath(RootPath);
  FolderCache* folders = FoldersOf(ctx);
  if (content == nullptr) {
    if (*path == root) {
      return base::Err("objstore.FileSystem.Store cannot delete the root path",
                       base::ErrorKind::kInvalidArgument);
    }
    return RemovePath(folders, root, *path, key.back() == '/');
  }

  // The root itself holds no content; refusing here keeps the temporary file from being
  // written in the root's parent.
  if (*path == root) return base::Err(OsError("open", *path, EISDIR));

  const mode_t mode = FileMode == 0 ? 0777 : (FileMode & 07777);
  const std::string dir = DirName(*path);
  // The names below the root: refused at once when the file system cannot hold them, before any
  // folder is made.
  const size_t below = Below(root);
  if (auto s = CheckLength(root, *path, below); !s) return s;
  // The folders from the root down, made where missing; a store that fails removes those it
  // made (as far as no other store under way has them and they are empty).
  DirChain chain(root, *path, below, dir == root ? below : dir.size(), mode);
  // The folder the scope keeps, else the chain from the root (kept for what follows).
  auto open = [&]() -> base::Status {
    if (folders) {
      int err = 0;
      base::UniqueFd kept = folders->Near(dir, err);
      if (kept) {
        chain.Adopt(kept.release());
        return base::Ok();
      }
    }
    if (auto s = chain.Open(); !s) return s;
    if (folders) folders->Put(dir, chain.fd(), chain.up());
    return base::Ok();
  };
  if (auto s = open(); !s) return s;

  // The content goes to a temporary file beside the target, which replaces the target only
  // when the whole content has been written.
  const std::string prefix = "." + internal::TempNamePart(BaseName(*path), kTempNameMax) + ".tmp-";
  std::string temp_name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_name = prefix + RandomSuffix();
    fd = ::openat(chain.fd(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == ENOENT) {
      // Another failed store, or the delete of an emptied directory, removed the directory
      // meanwhile: it is made again.
      chain.Remove();
      if (folders) folders->Drop(dir);
      if (auto s = open(); !s) return s;
      continue;
    }
    if (fd < 0 && errno != EEXIST && errno != EINTR) {
      int e = errno;
      chain.Remove();
      return base::Err(OsError("open", dir + "/" + temp_name, e));
    }
  }
  const std::string temp = dir + "/" + temp_name;
  if (fd < 0) {
    chain.Remove();
    return base::Err(OsError("open", temp, EEXIST));
  }

  auto fail = [&](base::Error e) -> base::Status {
    if (fd >= 0) ::close(fd);
    ::unlinkat(chain.fd(), temp_name.c_str(), 0);
    chain.Remove();
    return base::Err(std::move(e));
  };
  if (auto s = CopyContent(*content, fd, temp); !s) return fail(s.error());
  return CommitTemp(fd, temp, temp_name, *path, chain, folders);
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
