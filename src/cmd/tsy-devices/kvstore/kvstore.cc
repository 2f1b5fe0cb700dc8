#include "cmd/tsy-devices/kvstore/kvstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json_string.h"
#include "base/quote.h"
#include "base/thread.h"
#include "objstore/filesystem.h"
#include "objstore/oserror.h"

namespace tsydevices::kvstore {
namespace {

base::Status ValidID(const std::string& id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return base::Err("backend.ObjectStore invalid id: " + base::Quote(base::Cut(id)),
                     base::ErrorKind::kInvalidArgument);
  }
  return base::Ok();
}

// The error of the record stored under key (its file name), which names it.
base::Error RecordError(const std::string& key, const std::string& what) {
  return base::Error("backend.ObjectStore record " + base::Quote(key) + ": " + what);
}

// Reads at most limit bytes of a record; a longer one fails the read.
class LimitedRecord final : public base::Reader {
 public:
  LimitedRecord(base::Reader& r, size_t limit) : r_(r), left_(limit) {}
  bool Over() const { return over_; }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) {
      // One byte more tells a record of exactly the limit from a longer one.
      char extra;
      auto got = r_.Read(&extra, 1);
      if (!got) return got;
      over_ = true;
      return base::Err("record too large");
    }
    auto got = r_.Read(buf, std::min(n, left_));
    if (got) left_ -= *got;
    return got;
  }

 private:
  base::Reader& r_;
  size_t left_;
  bool over_ = false;
};

// The length of the first JSON value of s (leading blanks included); the whole text when it
// does not start with an object or an array.
size_t FirstValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i == s.size() || (s[i] != '{' && s[i] != '[')) return s.size();
  int depth = 0;
  // The value ends at the bracket that closes its first one.
  const size_t end = base::ForEachJSONBracket(s, i, [&](char c) {
    if (c == '{' || c == '[') {
      ++depth;
      return true;
    }
    return --depth != 0;
  });
  return end == std::string_view::npos ? s.size() : end + 1;
}

// The runtime indents its multi-line form by one blank per level; records are written with
// two. Values never hold a raw line break (the mapping escapes it), so doubling each line's
// leading blanks is exact.
std::string TwoBlankIndent(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  bool start = true;
  for (char c : in) {
    if (start && c == ' ') {
      out += "  ";
      continue;
    }
    start = c == '\n';
    out += c;
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

JSONEncoding::JSONEncoding() {
  Marshaler.add_whitespace = true;
  Marshaler.preserve_proto_field_names = true;
  Unmarshaler.ignore_unknown_fields = false;
}

base::Status JSONEncoding::Marshal(base::Writer& w, const Device_State& record) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts = Marshaler;
  bool indent = opts.add_whitespace;
  auto st = google::protobuf::util::MessageToJsonString(record, &out, opts);
  if (!st.ok()) return base::Err("proto: " + std::string(st.message()));
  if (indent) out = TwoBlankIndent(out);
  if (auto r = w.Write(out.data(), out.size()); !r) return base::Err(r.error());
  return base::Ok();
}

base::Status JSONEncoding::Unmarshal(base::Reader& r, Device_State* record) {
  auto data = base::ReadAll(r);
  if (!data) return base::Err(data.error());
  std::string_view text(*data);
  text = text.substr(0, FirstValue(text));
  record->Clear();
  auto st = google::protobuf::util::JsonStringToMessage(text, record, Unmarshaler);
  if (!st.ok()) return base::Err("proto: " + std::string(st.message()));
  return base::Ok();
}

IDFunc ReadDir(std::string dir) {
  return
      [dir](const base::Context& ctx, const std::function<void(std::string)>& fn) -> base::Status {
        if (ctx.Done()) return base::Err(*ctx.Err());
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return base::Err(objstore::OsError("open", dir, errno));
        struct Entry {
          std::string name;
          bool is_dir;
        };
        std::vector<Entry> entries;
        for (;;) {
          // A failure of the checks below leaves errno set; only readdir's own end may count.
          errno = 0;
          dirent* e = readdir(d);
          if (e == nullptr) break;
          std::string name = e->d_name;
          if (name == "." || name == "..") continue;
          // The file store writes a record as ".<name>.tmp-<random>" and renames it into place; one
          // left by a process killed mid-write is no record.
          if (name[0] == '.' && name.find(".tmp-") != std::string::npos) continue;
          // A directory is skipped, and so is a symbolic link to one: the entry's own type first
          // (from the listing, or from the entry itself where the file system gives none there),
          // then for a link the type of what it points to. No record is ever read through a link.
          bool is_dir = e->d_type == DT_DIR;
          if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            struct stat st;
            if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
              is_dir = S_ISDIR(st.st_mode);
              if (S_ISLNK(st.st_mode) && fstatat(dirfd(d), e->d_name, &st, 0) == 0) {
                is_dir = S_ISDIR(st.st_mode);
              }
            }
          }
          entries.push_back({std::move(name), is_dir});
        }
        int err = errno;
        closedir(d);
        if (err != 0) return base::Err(objstore::OsError("readdirent", dir, err));
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (auto& e : entries) {
          if (ctx.Done()) return base::Err(*ctx.Err());
          if (e.is_dir) continue;
          fn(std::move(e.name));
        }
        return base::Ok();
      };
}

base::Status ObjectStore::Store(const base::Context& ctx, const Device_State& record) {
  if (ctx.Done()) return base::Err(*ctx.Err());
  if (auto st = ValidID(record.id()); !st) return st;
  // The record is encoded into memory first: a write then costs no extra task, and an encoding
  // failure reaches the store as a failed read, which leaves the previous record whole.
  struct Buffer : base::Writer {
    std::string data;
    base::Result<size_t> Write(const char* buf, size_t n) override {
      data.append(buf, n);
      return n;
    }
  } buf;
  base::Status encoded = encoding->Marshal(buf, record);
  struct FailingReader : base::Reader {
    explicit FailingReader(base::Error e) : err(std::move(e)) {}
    base::Error err;
    std::string data;
    size_t pos = 0;
    base::Result<size_t> Read(char* out, size_t n) override {
      if (pos == data.size()) return base::Err(err);
      size_t k = std::min(n, data.size() - pos);
      std::memcpy(out, data.data() + pos, k);
      pos += k;
      return k;
    }
  };
  if (!encoded) {
    FailingReader r(encoded.error());
    r.data = std::move(buf.data);
    return Data->Store(ctx, record.id(), &r);
  }
  base::StringReader reader(std::move(buf.data));
  return Data->Store(ctx, record.id(), &reader);
}

base::Status ObjectStore::Delete(const base::Context& ctx, const std::string& id) {
  if (ctx.Done()) return base::Err(*ctx.Err());
  if (auto st = ValidID(id); !st) return st;
  return Data->Store(ctx, id, nullptr);
}

base::Status ObjectStore::Range(const base::Context& ctx, const device::RecordFunc& fn) {
  return Walk(ctx, RangeFunc, fn);
}

base::Status ObjectStore::Subscribe(const base::Context& ctx, const device::RecordFunc& fn) {
  if (!SubscribeFunc) return base::Err("backend.ObjectStore.Subscribe unsupported");
  return Walk(ctx, SubscribeFunc, fn);
}

base::Status ObjectStore::Walk(const base::Context& ctx, const IDFunc& list,
                               const device::RecordFunc& fn) {
  if (ctx.Done()) return base::Err(*ctx.Err());
  auto [child, cancel] = base::WithCancel(ctx);
  std::mutex mu;
  std::optional<base::Status> result;
  auto offer = [&](base::Status st) {
    {
      std::lock_guard lock(mu);
      if (!result) result = std::move(st);
    }
    cancel();
  };
  auto walk = [&, child = child] {
    base::Status st = list(child, [&](std::string id) {
      if (child.Done()) return offer(base::Err(*child.Err()));
      auto obj = Data->Load(child, id);
      if (!obj) return offer(base::Err(obj.error()));
      if (!*obj) return offer(base::Err("backend.ObjectStore missing id: " + base::Shown(id)));
      Device_State record;
      LimitedRecord limited(**obj, kMaxRecordBytes);
      if (auto st = encoding->Unmarshal(limited, &record); !st) {
        if (limited.Over()) {
          return offer(base::Err(
              RecordError(id, "larger than " + std::to_string(kMaxRecordBytes >> 20) + " MiB (" +
                                  std::to_string(kMaxRecordBytes) + " bytes)")));
        }
        // The decoder's text may hold the record's bytes: cut and quoted, they reach no text
        // raw or whole.
        return offer(base::Err(RecordError(id, base::Quote(base::Cut(st.error().Text())))));
      }
      // A record is kept under its id: one under another name (a copy an operator made) would be
      // written back as a second record of the device, and one whose id the store refuses could
      // never be written or deleted.
      if (auto st = ValidID(record.id()); !st) {
        return offer(
            base::Err(RecordError(id, "invalid id " + base::Quote(base::Cut(record.id())))));
      }
      if (record.id() != id) {
        return offer(base::Err(RecordError(
            id, "holds the id " + base::Quote(base::Cut(record.id())) + ", not its file name")));
      }
      fn(std::move(record));
      if (auto st = (*obj)->Close(); !st) offer(st);
    });
    offer(st);
  };
  // The walk runs on a task of its own while this caller waits; when the system refuses a
  // thread, it runs on the caller's, which waits all the same.
  if (auto lister = base::StartThread("backend.ObjectStore listing", walk)) {
    lister->join();
  } else {
    walk();
  }
  cancel();
  return *result;
}

std::shared_ptr<ObjectStore> NewDebugStore(const std::string& path) {
  auto s = std::make_shared<ObjectStore>();
  s->encoding = std::make_shared<JSONEncoding>();
  auto files = std::make_shared<objstore::FileSystem>(path, 0);
  files->FollowLinks = false;
  // No write of this process has begun, so every temporary file is one a killed process left.
  // A folder that cannot be cleaned is still read; the listing skips such files anyway.
  (void)files->RemoveTemporaries();
  s->Data = std::move(files);
  s->RangeFunc = ReadDir(path);
  return s;
}

}  // namespace tsydevices::kvstore
