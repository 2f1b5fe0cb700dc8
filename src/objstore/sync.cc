#include "objstore/sync.h"

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/process.h"
#include "base/rwlock.h"

namespace objstore {

namespace {

struct SyncedKey {
  base::RWLock mutex;
  int count = 0;  // holders and waiters of mutex
};

class SyncedStore;

// Releases one hold of a key's lock, once.
class KeyHold {
 public:
  KeyHold() = default;
  KeyHold(std::shared_ptr<SyncedStore> store, std::string key, std::shared_ptr<SyncedKey> k,
          bool write)
      : store_(std::move(store)), key_(std::move(key)), k_(std::move(k)), write_(write) {}
  KeyHold(KeyHold&& o) noexcept { *this = std::move(o); }
  KeyHold& operator=(KeyHold&& o) noexcept {
    Release();
    store_ = std::move(o.store_);
    key_ = std::move(o.key_);
    k_ = std::move(o.k_);
    write_ = o.write_;
    return *this;
  }
  ~KeyHold() { Release(); }
  void Release();

 private:
  std::shared_ptr<SyncedStore> store_;
  std::string key_;
  std::shared_ptr<SyncedKey> k_;
  bool write_ = false;
};

class SyncedStore : public Interface, public std::enable_shared_from_this<SyncedStore> {
 public:
  explicit SyncedStore(std::shared_ptr<Interface> data) : data_(std::move(data)) {}

  base::Result<ObjectPtr> Load(const base::Context& ctx, std::string_view key) override;
  base::Status Store(const base::Context& ctx, std::string_view key,
                     base::Reader* content) override;

  // Takes the key's lock; the hold releases it.
  base::Result<KeyHold> Acquire(const base::Context& ctx, std::string_view key, bool write);
  // Gives back a lock taken by Acquire (or a count whose lock was never taken).
  void Release(const std::string& key, const std::shared_ptr<SyncedKey>& k, bool locked,
               bool write);

 private:
  // The keys in use, spread over shards by their hash so that loads of different keys seldom
  // meet on one mutex.
  struct Shard {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SyncedKey>, std::less<>> keys;
  };
  static constexpr size_t kShards = 64;
  Shard& ShardOf(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }

  std::array<Shard, kShards> shards_;
  std::shared_ptr<Interface> data_;
};

void KeyHold::Release() {
  if (!store_) return;
  store_->Release(key_, k_, true, write_);
  store_.reset();
  k_.reset();
}

// The object of a load together with the key's read lock, released after the object's Close.
class CloseHookObject final : public Object {
 public:
  CloseHookObject(ObjectPtr o, KeyHold hold) : o_(std::move(o)), hold_(std::move(hold)) {}
  ~CloseHookObject() override {
    o_.reset();
    hold_.Release();
  }

  base::Result<size_t> Read(char* buf, size_t n) override { return o_->Read(buf, n); }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    return o_->Seek(offset, whence);
  }
  base::Status Close() override {
    base::Status s = o_->Close();
    hold_.Release();
    return s;
  }
  std::string ContentDisposition() override { return o_->ContentDisposition(); }
  std::string ContentType() override { return o_->ContentType(); }
  std::optional<Time> LastModified() override { return o_->LastModified(); }
  std::string StrongETag() override { return o_->StrongETag(); }
  std::string WeakETag() override { return o_->WeakETag(); }
  int FileDescriptor() override { return o_->FileDescriptor(); }

 private:
  ObjectPtr o_;
  KeyHold hold_;
};

base::Result<KeyHold> SyncedStore::Acquire(const base::Context& ctx, std::string_view key,
                                           bool write) {
  std::shared_ptr<SyncedKey> k;
  {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mutex);
    auto it = shard.keys.find(key);
    if (it == shard.keys.end()) {
      it = shard.keys.emplace(std::string(key), std::make_shared<SyncedKey>()).first;
    }
    k = it->second;
    ++k->count;
  }
  base::Status locked = base::Ok();
  if (MustNotWait(ctx)) {
    if (!(write ? k->mutex.try_lock() : k->mutex.try_lock_shared())) {
      locked = base::Err(WouldWaitError("objstore.Sync lock of " + std::string(key)));
    }
  } else {
    locked = write ? k->mutex.Lock(ctx) : k->mutex.RLock(ctx);
  }
  if (!locked) {
    Release(std::string(key), k, false, write);
    return base::Err(locked.error());
  }
  return KeyHold(shared_from_this(), std::string(key), std::move(k), write);
}

void SyncedStore::Release(const std::string& key, const std::shared_ptr<SyncedKey>& k, bool locked,
                          bool write) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mutex);
  if (locked) {
    if (write) {
      k->mutex.unlock();
    } else {
      k->mutex.unlock_shared();
    }
  }
  if (--k->count <= 0) {
    auto it = shard.keys.find(key);
    if (it != shard.keys.end() && it->second == k) shard.keys.erase(it);
  }
}

base::Result<ObjectPtr> SyncedStore::Load(const base::Context& ctx, std::string_view key) {
  auto hold = Acquire(ctx, key, false);
  if (!hold) return base::Err(hold.error());
  auto o = data_->Load(ctx, key);
  if (!o || !*o) return o;  // the hold ends here, releasing the lock
  return ObjectPtr(std::make_unique<CloseHookObject>(std::move(*o), std::move(*hold)));
}

base::Status SyncedStore::Store(const base::Context& ctx, std::string_view key,
                                base::Reader* content) {
  auto hold = Acquire(ctx, key, true);
  if (!hold) return base::Err(hold.error());
  return data_->Store(ctx, key, content);
}

}  // namespace

std::shared_ptr<Interface> Sync(std::shared_ptr<Interface> store) {
  if (!store) base::Invariant("objstore.Sync nil store");
  return std::make_shared<SyncedStore>(std::move(store));
}

}  // namespace objstore
