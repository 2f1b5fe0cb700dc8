#include "objstore/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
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
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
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

DirId IdOf(const struct stat& st) { return DirId{st.st_dev, st.st_ino}; }

// The folders that stores under way have made, by their paths: each with its identity and the
// number of those stores that have it on their path. A folder is made and taken onto a path, and
// a failed store's folders are removed, under new_dirs_mu: a failed store removes a folder only
// once no other store under way has it, so that one does not take away a folder another is about
// to fill, and the last one to fail removes what they made together. The folders are kept as a
// tree of path segments, so that a store finds those on its path in one pass over the path
// however deep it is; a node without holds is only the way to the folders below it.
struct NewDir {
  std::unordered_map<std::string, std::unique_ptr<NewDir>> kids;
  NewDir* parent = nullptr;
  std::string name;  // its key in parent->kids
  DirId id{};        // set while holds > 0
  size_t holds = 0;
};

std::mutex new_dirs_mu;
NewDir& NewDirs() {
  static auto* top = new NewDir();
  return *top;
}

// Drops one of a store's holds of a new folder; true when no store has it any more. A node left
// without holds and without nodes below leaves the tree, and so do the ways above it that lead
// nowhere else.
bool Let(NewDir* node) {
  if (node->holds > 0 && --node->holds > 0) return false;
  while (node != &NewDirs() && node->holds == 0 && node->kids.empty()) {
    NewDir* parent = node->parent;
    parent->kids.erase(node->name);  // ends node
    node = parent;
  }
  return true;
}

// The folders of one store's path, below the root down to the folder of its file, made where
// missing. The deepest folder that is there is opened with one call on its path (a few more when
// some are missing), and only missing folders are opened one after the other, each from the one
// above, so a store costs a bounded number of system calls for the folders that exist, however
// deep the key is.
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

  // The folder of the file, open while the chain is.
  int fd() const { return fd_; }

  // The store failed: the new folders on the path that no other store under way has are
  // removed, deepest first, as far as they are empty.
  void Remove();
  // Makes the names in the file's folder durable, and the names of the new folders on the path
  // in the folders above them. Ends the chain's descriptor.
  base::Status Sync();
  // The store is done: its folders stay.
  void Keep() {
    std::lock_guard lock(new_dirs_mu);
    for (const Held& h : held_) Let(h.node);
    held_.clear();
  }

 private:
  // A new folder on the path: its node and where its name is in the path.
  struct Held {
    NewDir* node;
    size_t begin;
    size_t end;
  };

  // One walk, under new_dirs_mu: true when the chain is open, false when a folder went
  // meanwhile.
  base::Result<bool> Walk();
  // Opens the deepest folder of the chain that is there; leaves fd_ and level_ at it.
  base::Status OpenDeepest(const std::vector<size_t>& ends, size_t& opened);
  // The node of the folder whose name ends at end, found (or, when create, made) below the
  // deepest node of the path found so far; null when absent.
  NewDir* NodeAt(size_t end, bool create);
  // Takes a hold of node for the folder whose name is path_[begin, end).
  void Hold(NewDir* node, size_t begin, size_t end) {
    ++node->holds;
    held_.push_back(Held{node, begin, end});
  }
  // Where the name of the folder above the one whose name begins at begin ends; npos: the root.
  size_t Above(size_t begin) const { return begin == at_ ? std::string::npos : begin - 1; }
  // Where the name of the folder whose name ends at end begins.
  size_t Begin(size_t end) const {
    const size_t slash = end == 0 ? std::string::npos : path_.rfind('/', end - 1);
    return slash == std::string::npos || slash < at_ ? at_ : slash + 1;
  }

  const std::string& root_;
  const std::string& path_;
  const size_t at_;   // where the first folder's name begins
  const size_t end_;  // where the file's folder ends
  const mode_t mode_;
  int fd_ = -1;
  size_t level_ = std::string::npos;  // where the name of fd_'s folder ends; npos: the root
  std::vector<Held> held_;            // outermost first
  NewDir* known_ = nullptr;           // the deepest node of the path found so far
  size_t known_next_ = 0;             // where the segment below known_ begins
};

NewDir* DirChain::NodeAt(size_t end, bool create) {
  const size_t want_next = end == std::string::npos ? 0 : end + 1;
  while (known_next_ < want_next) {
    size_t seg_end = path_.find('/', known_next_);
    if (seg_end == std::string::npos || seg_end > end) seg_end = end;
    std::string name(path_, known_next_, seg_end - known_next_);
    auto it = known_->kids.find(name);
    if (it == known_->kids.end()) {
      if (!create) return nullptr;
      auto node = std::make_unique<NewDir>();
      node->parent = known_;
      node->name = name;
      it = known_->kids.emplace(std::move(name), std::move(node)).first;
    }
    known_ = it->second.get();
    known_next_ = seg_end + 1;
  }
  return known_next_ == want_next ? known_ : nullptr;
}

int OpenDir(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

base::Status DirChain::OpenDeepest(const std::vector<size_t>& ends, size_t& opened) {
  // The folders of a path are there up to some depth and missing below it (a path opens only
  // when every folder on it does), so the deepest one that opens is found by halving. A folder
  // that fails to open for another reason counts as missing here: the walk below meets it and
  // answers its error.
  size_t lo = 0, hi = ends.size() + 1;  // [lo]: opened (0: the root); hi: known not to
  int fd = -1;
  for (size_t probe = ends.size(); probe > lo; probe = lo + (hi - lo) / 2) {
    const int got = OpenDir(path_.substr(0, ends[probe - 1]));
    if (got >= 0) {
      if (fd >= 0) ::close(fd);
      fd = got;
      lo = probe;
    } else {
      hi = probe;
    }
    if (hi - lo <= 1) break;
  }
  if (fd < 0) {
    fd = OpenDir(root_);
    if (fd < 0) return base::Err(OsError("open", root_, errno));
  }
  fd_ = fd;
  opened = lo;
  level_ = lo == 0 ? std::string::npos : ends[lo - 1];
  return base::Ok();
}

base::Result<bool> DirChain::Walk() {
  std::lock_guard lock(new_dirs_mu);
  std::vector<size_t> ends;  // where each folder's name ends, outermost first
  for (size_t at = at_; at < end_;) {
    size_t end = path_.find('/', at);
    if (end == std::string::npos || end > end_) end = end_;
    ends.push_back(end);
    at = end + 1;
  }
  size_t opened = 0;
  if (auto s = OpenDeepest(ends, opened); !s) return base::Err(s.error());
  // The new folders of other stores on the part of the path that is there.
  known_ = &NewDirs();
  known_next_ = 0;
  for (size_t i = 0; i < opened; ++i) {
    NewDir* node = NodeAt(ends[i], false);
    if (node == nullptr) break;
    if (node->holds > 0) Hold(node, Begin(ends[i]), ends[i]);
  }
  // The rest, made one below the other.
  std::string name;
  for (size_t i = opened; i < ends.size(); ++i) {
    const size_t end = ends[i];
    const size_t at = Begin(end);
    name.assign(path_, at, end - at);
    bool made = false;
    int err = 0;
    int child = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (child < 0) err = errno;
    if (err == ENOENT) {
      // Missing: made here. A name that is there but cannot be opened (a link to nowhere) is
      // taken as there, as mkdir would.
      if (::mkdirat(fd_, name.c_str(), mode_) == 0) {
        made = true;
        child = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        err = child < 0 ? errno : 0;
        if (child < 0) ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR);
      } else {
        err = errno;  // ENOENT: the folder above went meanwhile
      }
    }
    struct stat st {};
    if (child >= 0 && ::fstat(child, &st) != 0) err = errno;
    if (err == 0) {
      const DirId id = IdOf(st);
      if (made) {
        NewDir* node = NodeAt(end, true);
        node->id = id;
        Hold(node, at, end);
      } else if (NewDir* node = NodeAt(end, false); node && node->holds > 0 && node->id == id) {
        Hold(node, at, end);  // made by another store under way
      }
    }
    if (err != 0) {
      if (child >= 0) ::close(child);
      if (err == ENOENT) return false;
      return base::Err(OsError("mkdir", path_.substr(0, end), err));
    }
    ::close(fd_);
    fd_ = child;
    level_ = end;
  }
  return true;
}

base::Status DirChain::Sync() {
  int cur = fd_;
  fd_ = -1;
  size_t level_end = level_;
  auto folder = [&](size_t end) { return end == std::string::npos ? root_ : path_.substr(0, end); };
  base::Status st = base::Ok();
  if (::fsync(cur) != 0) st = base::Err(OsError("sync", folder(level_end), errno));
  // Up from the file's folder, one level at a time (through ".."), to the folder above each new
  // one, deepest first.
  for (auto it = held_.rbegin(); st && it != held_.rend(); ++it) {
    const size_t target = Above(it->begin);
    while (st && level_end != target && level_end != std::string::npos) {
      level_end = Above(Begin(level_end));
      const int parent = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (parent < 0) {
        st = base::Err(OsError("open", folder(level_end), errno));
        break;
      }
      ::close(cur);
      cur = parent;
    }
    if (st && ::fsync(cur) != 0) st = base::Err(OsError("sync", folder(level_end), errno));
  }
  ::close(cur);
  return st;
}

void DirChain::Remove() {
  std::lock_guard lock(new_dirs_mu);
  // From the file's folder up: each folder is removed through the one above it, reached by
  // "..", while it is one of the store's new folders that no other store has and it is empty.
  bool removing = true;
  size_t level_end = level_;
  int cur = fd_;
  fd_ = -1;
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    const DirId id = it->node->id;
    const bool last = Let(it->node);
    if (!removing || !last || it->end != level_end || cur < 0) {
      removing = false;
      continue;
    }
    const std::string name = path_.substr(it->begin, it->end - it->begin);
    const int parent = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat here, named;
    const bool same = parent >= 0 && ::fstat(cur, &here) == 0 && IdOf(here) == id &&
                      ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      IdOf(named) == id;
    if (!same || ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
      removing = false;
      if (parent >= 0) ::close(parent);
      continue;
    }
    ::close(cur);
    cur = parent;
    level_end = Above(it->begin);
  }
  if (cur >= 0) ::close(cur);
  held_.clear();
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

// Puts the temporary file temp (named temp_name in the chain's folder), written through fd, in
// place of path: the content reaches the disk before its name does, and the name, with the
// folders made for it, before this returns, so that a power loss leaves the previous object or
// the new one, never an empty or cut file. Closes fd; when it fails before the rename, removes
// temp and the folders made for it.
base::Status CommitTemp(int fd, const std::string& temp, const std::string& temp_name,
                        const std::string& path, DirChain& chain) {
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
  if (::renameat(chain.fd(), temp_name.c_str(), chain.fd(), name.c_str()) != 0) {
    return fail(OsError("rename", path, errno));
  }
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
  // The names below the root: refused at once when the file system cannot hold them, before any
  // folder is made.
  const size_t below = root == "/" ? 1 : root == "." ? 0 : root.size() + 1;
  if (auto s = CheckLength(root, *path, below); !s) return s;
  // The folders from the root down, made where missing; a store that fails removes those it
  // made (as far as no other store under way has them and they are empty).
  DirChain chain(root, *path, below, dir == root ? below : dir.size(), mode);
  if (auto s = chain.Open(); !s) return s;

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
      if (auto s = chain.Open(); !s) return s;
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
  return CommitTemp(fd, temp, temp_name, *path, chain);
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
