#include "objstore/fileserver/wrapper.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/process.h"
#include "objstore/fileserver/index_cache.h"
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

namespace {

constexpr base::Duration kExamineTimeout = std::chrono::seconds(60);
constexpr base::Duration kDirectoryTimeout = std::chrono::seconds(30);
constexpr base::Duration kIdleAfter = std::chrono::seconds(1);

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
  Update u{key, std::nullopt, {}};
  if (!no_wait) u.Done = base::Chan<bool>(1);
  return Queue(ctx, std::move(u), queued);
}

base::Status Wrapper::Reindex(const base::Context& ctx, const std::vector<std::string>& raw) {
  if (raw.empty()) return base::Ok();
  Update u;
  u.More.reserve(raw.size() - 1);
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string key = Normalise(raw[i]);
    if (Reserved(key)) return base::Err("fileserver.Wrapper.Reindex reserved key: " + key);
    if (i == 0) {
      u.Path = std::move(key);
    } else {
      u.More.push_back(std::move(key));
    }
  }
  u.Done = base::Chan<bool>(1);
  return Queue(ctx, std::move(u), nullptr);
}

base::Status Wrapper::Queue(const base::Context& ctx, Update u, bool* queued) {
  std::optional<base::Chan<bool>> done = u.Done;
  if (auto st = Updates->Send(ctx, std::move(u)); !st) return st;
  if (queued) *queued = true;
  if (done) {
    auto r = done->Recv(ctx);
    if (!r && !r.error().Is(base::ErrorKind::kClosed)) return base::Err(r.error());
  }
  return base::Ok();
}

namespace {

// One rewrite takes more updates from the queue while it holds fewer keys than this.
constexpr size_t kMaxBatch = 1000;

size_t Depth(std::string_view key, std::string_view sep) {
  size_t n = 0;
  for (size_t at = key.find(sep); at != std::string_view::npos; at = key.find(sep, at + sep.size()))
    ++n;
  return n;
}

}  // namespace

void Wrapper::Run(Renderer renderer) {
  IndexCache cache;
  bool worked = false;  // since the last idle call
  for (;;) {
    base::Result<Update> u = base::Err(base::Canceled());
    if (worked && Idle) {
      auto [ctx, cancel] = base::WithTimeout(tasks_->ctx, kIdleAfter);
      CancelAtEnd end{cancel};
      u = Updates->Recv(ctx);
      if (!u && u.error().Is(base::ErrorKind::kDeadlineExceeded) && !tasks_->ctx.Done()) {
        Idle();
        worked = false;
        continue;
      }
    } else {
      u = Updates->Recv(tasks_->ctx);
    }
    if (!u) break;
    worked = true;
    // The updates queued meanwhile go with this one: each folder is rewritten once for all of
    // them, and each waiter is released once that is done.
    std::vector<Update> batch;
    size_t keys = 1 + u->More.size();
    batch.push_back(std::move(*u));
    while (keys < kMaxBatch) {
      auto more = Updates->TryRecv();
      if (!more) break;
      keys += 1 + more->More.size();
      batch.push_back(std::move(*more));
    }
    Apply(batch, renderer, cache);
    for (const Update& b : batch) {
      if (b.Done) (void)b.Done->TrySend(true);
    }
  }
  // Closed: what is still queued is abandoned, its waiters released.
  while (auto u = Updates->TryRecv()) {
    if (u->Done) (void)u->Done->TrySend(true);
  }
}

// One key's entry as its update finds it; false when the update ends here.
bool Wrapper::Examine(const base::Context& batch, const std::string& key, Entry& entry) {
  entry.name = std::string(LastSegment(key, Separator));
  // The store's own temporary files are no objects.
  if (Separator == "/" && objstore::IsTempFileName(entry.name)) return false;
  auto [ctx, cancel] = base::WithTimeout(batch, kExamineTimeout);
  CancelAtEnd end{cancel};
  auto o = Data->Load(ctx, key);
  if (!o) return false;
  if (*o) {
    entry.present = true;
    auto size = (*o)->Seek(0, SEEK_END);
    entry.size = size ? *size : 0;
    entry.modified = UnixNanos((*o)->LastModified());
    (void)(*o)->Close();
  }
  return true;
}

// The updates of a batch, folder by folder, deepest first. Each update's entry goes to its
// key's folder; each folder applies the entries that reach it in queue order, is written once,
// and passes on to the folder above, for each entry that goes on, its own entry as it stood
// after that entry: so every document ends as the updates one after another would leave it.
void Wrapper::Apply(const std::vector<Update>& batch, const Renderer& renderer, IndexCache& cache) {
  struct DeepestFirst {
    std::string_view sep;
    bool operator()(const std::string& a, const std::string& b) const {
      const size_t da = Depth(a, sep), db = Depth(b, sep);
      return da != db ? da > db : a < b;
    }
  };
  // The local store keeps the folders the batch opens, so that each folder's documents are
  // opened from the folder below or beside it, not through the whole path again.
  const base::Context scope = objstore::WithFolderCache(tasks_->ctx);
  std::map<std::string, std::vector<Reached>, DeepestFirst> folders(DeepestFirst{Separator});
  std::map<std::string, std::optional<Entry>> examined;  // one load per key
  size_t order = 0;
  auto add = [&](const std::string& path) {
    const size_t i = order++;
    const std::string key = Normalise(path);
    if (Reserved(key)) return;
    auto [it, fresh] = examined.try_emplace(key);
    if (fresh) {
      Entry e;
      if (Examine(scope, key, e)) it->second = std::move(e);
    }
    if (!it->second) return;
    const size_t at = key.rfind(Separator);
    folders[key.substr(0, at + Separator.size())].push_back(Reached{i, *it->second});
  };
  for (const Update& u : batch) {
    add(u.Path);
    for (const std::string& path : u.More) add(path);
  }
  while (!folders.empty()) {
    auto node = folders.extract(folders.begin());
    std::vector<Reached> up = DirectoryStep(scope, node.key(), node.mapped(), renderer, cache);
    if (up.empty() || node.key() == Separator) continue;
    std::string_view dir = node.key();
    std::string_view parent = dir.substr(0, dir.size() - Separator.size());
    parent = parent.substr(0, parent.rfind(Separator) + Separator.size());
    auto& next = folders[std::string(parent)];
    next.insert(next.end(), std::make_move_iterator(up.begin()), std::make_move_iterator(up.end()));
  }
}

// One directory's read-modify-write for the entries that reach it; answers the entries for the
// directory above (none to stop there).
std::vector<Wrapper::Reached> Wrapper::DirectoryStep(const base::Context& batch,
                                                     const std::string& dir,
                                                     std::vector<Reached>& reached,
                                                     const Renderer& renderer, IndexCache& cache) {
  auto [ctx, cancel] = base::WithTimeout(batch, kDirectoryTimeout);
  CancelAtEnd end{cancel};
  bool tagged = true;
  std::shared_ptr<fileserver::Index> index = LoadIndex(ctx, dir, cache, tagged);
  if (!index) return {};
  index->Path = dir;
  std::vector<Reached> up = ApplyEntries(dir, reached, *index);
  const bool written = index->Items.empty()
                           ? RemoveDocuments(ctx, dir)
                           : WriteDocuments(ctx, dir, std::move(index), renderer, tagged, cache);
  if (!written) return {};
  return up;
}

// The directory's index as its document holds it, sorted: the one the task wrote last while the
// document is unchanged, else read and decoded; an empty one when there is none. Null to stop.
// *tagged tells whether the document's tag is worth learning after the write (for the cache).
std::shared_ptr<fileserver::Index> Wrapper::LoadIndex(const base::Context& ctx,
                                                      const std::string& dir, IndexCache& cache,
                                                      bool& tagged) {
  auto o = Data->Load(ctx, dir + Index);
  if (!o) {
    cache.Drop(dir);
    return nullptr;
  }
  if (!*o) {
    cache.Drop(dir);
    return std::make_shared<fileserver::Index>();
  }
  const std::string tag = (*o)->WeakETag();
  tagged = !tag.empty();
  std::shared_ptr<fileserver::Index> index = cache.Take(dir, tag);
  if (index) {
    (void)(*o)->Close();
    return index;
  }
  auto text = base::ReadAll(**o);
  (void)(*o)->Close();
  if (!text) return nullptr;
  auto decoded = DecodeIndex(*text);
  if (!decoded) return nullptr;
  index = std::make_shared<fileserver::Index>(std::move(*decoded));
  index->SortIfNeeded();
  return index;
}

// Applies the entries to the index in queue order; answers, for each entry that goes on, this
// directory's own entry for the next directory up as it stood after that entry.
std::vector<Wrapper::Reached> Wrapper::ApplyEntries(const std::string& dir,
                                                    std::vector<Reached>& reached,
                                                    fileserver::Index& index) const {
  std::string_view parent = std::string_view(dir).substr(0, dir.size() - Separator.size());
  const std::string own_name = std::string(LastSegment(parent, Separator)) + Separator;
  std::sort(reached.begin(), reached.end(),
            [](const Reached& a, const Reached& b) { return a.order < b.order; });
  std::vector<Reached> up;
  // Each name's item after the entries so far (none: removed), put into the index in one pass
  // at the end, so that many entries into a large folder cost one pass over it.
  std::unordered_map<std::string, std::optional<Item>> changes;
  int64_t size = index.Size();
  size_t count = index.Items.size();
  for (const Reached& r : reached) {
    auto [change, fresh] = changes.try_emplace(r.entry.name);
    if (fresh) {
      const auto [n, bytes] = index.Named(r.entry.name);
      count -= n;
      size -= bytes;
    } else if (change->second) {
      count -= 1;
      size -= change->second->Size;
    }
    change->second.reset();
    if (r.entry.present) {
      change->second = Item{r.entry.name, r.entry.size, r.entry.modified};
      count += 1;
      size += r.entry.size;
    }
    // A deletion below a directory that still has items ends there.
    if (count > 0 && !r.entry.present) continue;
    up.push_back(Reached{r.order, Entry{own_name, size, r.entry.modified, r.entry.present}});
  }
  index.Merge(changes);
  return up;
}

// Writes the index document and the view of a directory that has items, and keeps the index
// for the next update when the back end tags it; false to stop.
bool Wrapper::WriteDocuments(const base::Context& ctx, const std::string& dir,
                             std::shared_ptr<fileserver::Index> index, const Renderer& renderer,
                             bool tagged, IndexCache& cache) {
  const std::string doc_key = dir + Index;
  std::unique_ptr<base::Reader> doc = EncodeJSON(index);
  if (!WriteLogged(ctx, doc_key, doc.get())) return false;
  if (renderer) {
    std::unique_ptr<base::Reader> view = renderer(index);
    (void)WriteLogged(ctx, dir + View, view.get());
  }
  if (tagged) {
    auto o = Data->Load(ctx, doc_key);
    if (o && *o) {
      // Kept without its path, which the cache holds as the folder's key and a later update
      // sets again: a deep folder's path is long, and every folder of its key is kept.
      doc.reset();
      index->Path = std::string();
      cache.Put(dir, (*o)->WeakETag(), std::move(index));
      (void)(*o)->Close();
    }
  }
  return true;
}

// Deletes the index document and the view of a directory left without items, and the directory
// itself unless it is the root; false to stop.
bool Wrapper::RemoveDocuments(const base::Context& ctx, const std::string& dir) {
  if (!WriteLogged(ctx, dir + Index, nullptr)) return false;
  (void)WriteLogged(ctx, dir + View, nullptr);
  if (dir != Separator) (void)Data->Store(ctx, dir, nullptr);
  return true;
}

// A write of an index document or a view. One that fails leaves the directory's listing stale:
// it is logged, and the update goes on or stops as for any error.
base::Status Wrapper::WriteLogged(const base::Context& ctx, const std::string& key,
                                  base::Reader* content) {
  base::Status s = Data->Store(ctx, key, content);
  if (!s && Logger) Logger->WithField("key", key)->WithError(s.error())->Error("index write error");
  return s;
}

}  // namespace fileserver
