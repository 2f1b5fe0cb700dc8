#include "objstore/union.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/chan.h"
#include "objstore/filesystem.h"
#include "objstore/oserror.h"

namespace objstore {

namespace internal {

// Keeps the temporary file's name well inside the usual 255-byte limit for any key length.
constexpr size_t kUnionTempNameMax = 200;

std::string UnionTempPrefix(std::string_view key) {
  return "objstore-" + TempNamePart(key, kUnionTempNameMax) + "-";
}

}  // namespace internal

namespace {

// A temporary file that is removed when it goes away.
class TempFile {
 public:
  static base::Result<std::unique_ptr<TempFile>> Create(std::string_view key) {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string path;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[17];
      std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
      path = dir + "/" + internal::UnionTempPrefix(key) + suffix;
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return std::unique_ptr<TempFile>(new TempFile(fd, path));
      if (errno != EEXIST && errno != EINTR) return base::Err(OsError("open", path, errno));
    }
    return base::Err(OsError("open", path, EEXIST));
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The copy of the content for a later back end stays in memory up to this size and moves to a
// temporary file beyond it.
constexpr size_t kKeptInMemory = 256 << 10;

// Gives a back end the content from its first byte: first what earlier back ends consumed
// (kept in memory, or in a temporary file once it outgrows kKeptInMemory), then the rest of the
// caller's reader, each byte of which is kept as it passes while a later back end may need it.
class TeeReader final : public base::Reader {
 public:
  TeeReader(std::string_view key, base::Reader& source) : key_(key), source_(source) {}

  // Starts again from the first byte. keep: the bytes still to come from the caller's reader
  // are kept for a later back end (the last back end needs no copy).
  void Rewind(bool keep) {
    pos_ = 0;
    keep_ = keep;
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    if (copy_failed_) return base::Err(*copy_failed_);
    if (pos_ < size_) return ReadKept(buf, n);
    if (source_done_) return base::Err(*source_done_);
    auto got = source_.Read(buf, n);
    if (!got) {
      // The end (or failure) of the caller's reader is final; later back ends see it too.
      source_done_ = got.error();
      return got;
    }
    if (!keep_) return *got;
    if (auto s = Keep(buf, *got); !s) {
      // Without its copy the content cannot be given whole again, to anyone.
      copy_failed_ = s.error();
      return base::Err(s.error());
    }
    pos_ = size_;
    return *got;
  }

 private:
  base::Result<size_t> ReadKept(char* buf, size_t n) {
    const size_t want = std::min<size_t>(n, static_cast<size_t>(size_ - pos_));
    if (!temp_) {
      std::memcpy(buf, memory_.data() + pos_, want);
      pos_ += want;
      return want;
    }
    for (;;) {
      ssize_t got = ::pread(temp_->fd(), buf, want, pos_);
      if (got > 0) {
        pos_ += got;
        return static_cast<size_t>(got);
      }
      if (got == 0) return base::Err(OsError("read", temp_->path(), EIO));
      if (errno != EINTR) return base::Err(OsError("read", temp_->path(), errno));
    }
  }

  // Appends bytes to the copy, moving it to a temporary file when it outgrows memory.
  base::Status Keep(const char* p, size_t n) {
    if (!temp_ && memory_.size() + n <= kKeptInMemory) {
      memory_.append(p, n);
      size_ += static_cast<off_t>(n);
      return base::Ok();
    }
    if (!temp_) {
      auto t = TempFile::Create(key_);
      if (!t) return base::Err(t.error());
      temp_ = std::move(*t);
      if (auto s = Append(memory_.data(), memory_.size(), 0); !s) return s;
      std::string().swap(memory_);
    }
    if (auto s = Append(p, n, size_); !s) return s;
    size_ += static_cast<off_t>(n);
    return base::Ok();
  }

  base::Status Append(const char* p, size_t n, off_t at) {
    while (n > 0) {
      ssize_t w = ::pwrite(temp_->fd(), p, n, at);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Err(OsError("write", temp_->path(), errno));
      }
      p += w;
      at += w;
      n -= static_cast<size_t>(w);
    }
    return base::Ok();
  }

  std::string key_;
  base::Reader& source_;
  std::string memory_;              // the copy while it is small
  std::unique_ptr<TempFile> temp_;  // the copy once it is not
  off_t size_ = 0;                  // bytes kept
  off_t pos_ = 0;                   // this back end's position
  std::optional<base::Error> source_done_;
  std::optional<base::Error> copy_failed_;
  bool keep_ = true;
};

}  // namespace

base::Result<ObjectPtr> Union::Load(const base::Context& ctx, std::string_view key) {
  for (const auto& b : backends_) {
    auto o = b->Load(ctx, key);
    if (!o || *o) return o;
  }
  return ObjectPtr();
}

base::Status Union::Store(const base::Context& parent, std::string_view key,
                          base::Reader* content) {
  auto [ctx, cancel] = base::WithCancel(parent);
  struct CancelAtEnd {
    base::CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel};

  // The content is copied only for a back end that may decline it while another follows; the
  // last one, and so the only one, reads the caller's reader itself.
  std::unique_ptr<TeeReader> tee;
  std::vector<base::Error> refusals{base::Error("objstore.Union.Store unsupported value")};
  for (size_t i = 0; i < backends_.size(); ++i) {
    const bool last = i + 1 == backends_.size();
    base::Reader* body = content;
    if (content != nullptr && (tee || !last)) {
      if (!tee) tee = std::make_unique<TeeReader>(key, *content);
      tee->Rewind(!last);
      body = tee.get();
    }
    base::Status s = backends_[i]->Store(ctx, key, body);
    if (!s) {
      if (IsUnsupportedObject(s.error())) {
        refusals.push_back(s.error());
        continue;
      }
      return s;
    }

    // Stored in back end i: delete the key from every other back end at once.
    const size_t others = backends_.size() - 1;
    if (others == 0) return base::Ok();
    // Every delete answers once, on the pool or here, so that the answers tell when all ended.
    base::Chan<base::Status> answers(others);
    asyncio::CallPool& pool = deletes_ ? *deletes_ : asyncio::SharedCallPool();
    const std::string k(key);
    for (size_t j = 0; j < backends_.size(); ++j) {
      if (j == i) continue;
      auto del = [b = backends_[j], ctx = ctx, k, answers]() mutable {
        base::Status s = b->Store(ctx, k, nullptr);
        b.reset();  // the back end is not held past its answer
        answers.TrySend(std::move(s));
      };
      // A delete the pool has no idle thread for runs here, before the next one starts.
      if (!pool.TryStart(del)) del();
    }
    base::Status result = base::Ok();
    size_t answered = 0;
    while (answered < others) {
      auto a = answers.Recv();
      ++answered;
      if (a && !*a && !IsUnsupportedObject(a->error())) {
        // The object is stored all the same; the caller learns both.
        result = base::Err(StoredError(a->error()));
        break;
      }
    }
    cancel();  // the remaining deletes see the scope end
    for (; answered < others; ++answered) (void)answers.Recv();
    return result;
  }
  // The union as a whole declines the object, so a union around this one passes it on too.
  base::Error all = base::Join(std::move(refusals));
  return base::Err(all.WrapAs(all.Text(), base::ErrorKind::kUnsupportedObject));
}

}  // namespace objstore
