#include "objstore/fileserver/wrapper.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "objstore/filesystem.h"

namespace fileserver {

// The update tasks of a wrapper and its copies: their threads and the scope they work under.
struct Wrapper::Tasks {
  Tasks() {
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx = c;
    stop = cancel;
  }
  base::Context ctx;
  base::CancelFunc stop;
  std::mutex mu;
  std::vector<std::thread> threads;
  bool closed = false;
};

// What the update task carries from one directory to the next.
struct Wrapper::Entry {
  std::string name;
  int64_t size = 0;
  int64_t modified = 0;
  bool present = false;
};

namespace {

constexpr base::Duration kExamineTimeout = std::chrono::seconds(60);
constexpr base::Duration kDirectoryTimeout = std::chrono::seconds(30);

std::string_view LastSegment(std::string_view key, std::string_view sep) {
  const size_t at = key.rfind(sep);
  return at == std::string_view::npos ? key : key.substr(at + sep.size());
}

// Ends a scope when it goes out of reach.
struct CancelAtEnd {
  base::CancelFunc f;
  ~CancelAtEnd() {
    if (f) f();
  }
};

int64_t UnixNanos(const std::optional<objstore::Time>& t) {
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

}  // namespace

Wrapper::Wrapper() : tasks_(std::make_shared<Tasks>()) {}

base::Status Wrapper::Start(Renderer renderer) {
  if (!Data) return base::Err("fileserver.Wrapper.Start nil data");
  if (Separator.empty()) return base::Err("fileserver.Wrapper.Start empty separator");
  if (Index.empty()) return base::Err("fileserver.Wrapper.Start empty index");
  if (View.empty()) return base::Err("fileserver.Wrapper.Start empty view");
  if (!Updates) return base::Err("fileserver.Wrapper.Start nil updates");
  std::lock_guard lock(tasks_->mu);
  if (tasks_->closed) return base::Err("fileserver.Wrapper.Start closed");
  Wrapper self = *this;
  tasks_->threads.emplace_back(
      [self, renderer = std::move(renderer)]() mutable { self.Run(std::move(renderer)); });
  return base::Ok();
}

void Wrapper::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->closed = true;
    threads.swap(tasks_->threads);
  }
  tasks_->stop();
  if (Updates) Updates->Close();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::string Wrapper::Normalise(std::string_view key) const {
  std::string out;
  out.reserve(key.size() + Separator.size());
  size_t i = 0;
  bool last_sep = false;
  while (i < key.size()) {
    if (key.substr(i, Separator.size()) == Separator) {
      if (!last_sep) out += Separator;
      last_sep = true;
      i += Separator.size();
      continue;
    }
    out.push_back(key[i]);
    last_sep = false;
    ++i;
  }
  if (!std::string_view(out).starts_with(Separator)) out.insert(0, Separator);
  return out;
}

bool Wrapper::Reserved(std::string_view key) const {
  const size_t at = key.rfind(Separator);
  if (at == std::string_view::npos) base::Invariant("fileserver.Wrapper.Reserved invalid key");
  const std::string_view tail = key.substr(at + Separator.size());
  return tail.empty() || tail == Index || tail == View;
}

std::vector<std::string> Wrapper::Dirs(std::string_view key) const {
  const std::string doubled = Separator + Separator;
  if (key.empty() || key.ends_with(Separator) || key.find(doubled) != std::string_view::npos ||
      key.find(Separator) == std::string_view::npos) {
    base::Invariant("fileserver.Wrapper.Dirs invalid key");
  }
  std::vector<std::string> dirs;
  size_t at = key.rfind(Separator);
  for (;;) {
    dirs.emplace_back(key.substr(0, at + Separator.size()));
    if (at == 0) break;
    at = key.rfind(Separator, at - 1);
    if (at == std::string_view::npos) break;
  }
  return dirs;
}

base::Result<objstore::ObjectPtr> Wrapper::Load(const base::Context& ctx, std::string_view raw) {
  const std::string key = Normalise(raw);
  if (key.ends_with(Separator)) return Data->Load(ctx, key + View);
  auto o = Data->Load(ctx, key);
  if (!o || *o) return o;
  auto view = Data->Load(ctx, key + Separator + View);
  if (view && *view) return view;
  // A view that could not be loaded without waiting is no answer yet: the caller loads again
  // where it may wait.
  if (!view && objstore::IsWouldWait(view.error())) return view;
  return objstore::ObjectPtr();
}

base::Status Wrapper::Store(const base::Context& ctx, std::string_view raw, base::Reader* content) {
  const std::string key = Normalise(raw);
  if (Reserved(key)) return base::Err("fileserver.Wrapper.Store reserved key: " + key);
  base::Status stored = Data->Store(ctx, key, content);
  if (!stored && !objstore::IsStored(stored.error())) return stored;
  base::Status indexed = Reindex(ctx, key, false);
  if (!stored) {
    if (!indexed) return base::Err(base::Join({stored.error(), indexed.error()}));
    return stored;
  }
  return indexed;
}

base::Status Wrapper::Reindex(const base::Context& ctx, std::string_view raw, bool no_wait,
                              bool* queued) {
  if (queued) *queued = false;
  const std::string key = Normalise(raw);
  if (Reserved(key)) return base::Err("fileserver.Wrapper.Reindex reserved key: " + key);
  Update u{key, std::nullopt};
  if (!no_wait) u.Done = base::Chan<bool>(1);
  std::optional<base::Chan<bool>> done = u.Done;
  if (auto st = Updates->Send(ctx, std::move(u)); !st) return st;
  if (queued) *queued = true;
  if (done) {
    auto r = done->Recv(ctx);
    if (!r && !r.error().Is(base::ErrorKind::kClosed)) return base::Err(r.error());
  }
  return base::Ok();
}

void Wrapper::Run(Renderer renderer) {
  for (;;) {
    auto u = Updates->Recv(tasks_->ctx);
    if (!u) break;
    Apply(*u, renderer);
    if (u->Done) (void)u->Done->TrySend(true);
  }
  // Closed: what is still queued is abandoned, its waiters released.
  while (auto u = Updates->TryRecv()) {
    if (u->Done) (void)u->Done->TrySend(true);
  }
}

void Wrapper::Apply(const Update& u, const Renderer& renderer) {
  const std::string key = Normalise(u.Path);
  if (Reserved(key)) return;
  Entry entry;
  entry.name = std::string(LastSegment(key, Separator));
  // The store's own temporary files are no objects.
  if (Separator == "/" && objstore::IsTempFileName(entry.name)) return;
  {
    auto [ctx, cancel] = base::WithTimeout(tasks_->ctx, kExamineTimeout);
    CancelAtEnd end{cancel};
    auto o = Data->Load(ctx, key);
    if (!o) return;
    if (*o) {
      entry.present = true;
      auto size = (*o)->Seek(0, SEEK_END);
      entry.size = size ? *size : 0;
      entry.modified = UnixNanos((*o)->LastModified());
      (void)(*o)->Close();
    }
  }
  for (const std::string& dir : Dirs(key)) {
    if (!DirectoryStep(dir, entry, renderer)) return;
  }
}

// One directory's read-modify-write; false to stop the update.
bool Wrapper::DirectoryStep(const std::string& dir, Entry& entry, const Renderer& renderer) {
  auto [ctx, cancel] = base::WithTimeout(tasks_->ctx, kDirectoryTimeout);
  CancelAtEnd end{cancel};
  // A failed write of the index or the view leaves the directory's listing stale: it is logged,
  // and the update goes on or stops as for any error.
  auto write = [&](const std::string& key, base::Reader* content) {
    base::Status s = Data->Store(ctx, key, content);
    if (!s && Logger)
      Logger->WithField("key", key)->WithError(s.error())->Error("index write error");
    return s;
  };
  auto index = std::make_shared<fileserver::Index>();
  {
    auto o = Data->Load(ctx, dir + Index);
    if (!o) return false;
    if (*o) {
      auto text = base::ReadAll(**o);
      (void)(*o)->Close();
      if (!text) return false;
      auto decoded = DecodeIndex(*text);
      if (!decoded) return false;
      *index = std::move(*decoded);
    }
  }
  index->Path = dir;
  std::erase_if(index->Items, [&](const Item& it) { return it.Name == entry.name; });
  if (entry.present) index->Items.push_back(Item{entry.name, entry.size, entry.modified});
  index->Sort();

  // This directory's own entry for the next directory up.
  std::string_view parent = std::string_view(dir).substr(0, dir.size() - Separator.size());
  entry.name = std::string(LastSegment(parent, Separator)) + Separator;
  entry.size = index->Size();

  if (!index->Items.empty()) {
    std::unique_ptr<base::Reader> doc = EncodeJSON(index);
    if (!write(dir + Index, doc.get())) return false;
    if (renderer) {
      std::unique_ptr<base::Reader> view = renderer(index);
      (void)write(dir + View, view.get());
    }
    return entry.present;
  }
  if (!write(dir + Index, nullptr)) return false;
  (void)write(dir + View, nullptr);
  if (dir != Separator) (void)Data->Store(ctx, dir, nullptr);
  return true;
}

}  // namespace fileserver
