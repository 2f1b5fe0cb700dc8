#include "objstore/sync.h"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/park.h"
#include "base/process.h"

namespace objstore {

namespace {

// A key's reader/writer lock. It prefers writers: while a store waits, new loads queue behind
// it. Waiters queue in order and are handed the lock by the caller that lets it go, so that a
// waiting task parks (base/park.h) and holds no thread meanwhile. Either side may be released
// by a thread other than the one that took it.
class KeyLock {
 public:
  // Takes the lock, or fails with ctx's error if ctx ends first.
  base::Status Lock(const base::Context& ctx, bool write);
  // Takes the lock if that needs no wait.
  bool TryLock(bool write);
  void Unlock(bool write);

 private:
  struct Waiter {
    explicit Waiter(bool w) : write(w) {}
    const bool write;
    enum class State { kWaiting, kGranted, kCancelled } state = State::kWaiting;  // guarded by mu_
    base::WakeFunc wake;                                                          // guarded by mu_
  };
  using Wakes = std::vector<base::WakeFunc>;

  // With mu_ held.
  bool FreeFor(bool write) const { return !writer_ && queue_.empty() && (!write || readers_ == 0); }
  void Take(bool write) {
    if (write) {
      writer_ = true;
    } else {
      ++readers_;
    }
  }
  // Hands the lock to the waiters at the head of the queue that may have it now: one writer,
  // or every reader up to the next writer. Their wake-ups (of those already parked) go to
  // wakes, to be called once mu_ is let go. With mu_ held.
  void GrantLocked(Wakes& wakes);
  // Ends w's wait unless it has the lock already. Called when its context ends.
  void Cancel(const std::shared_ptr<Waiter>& w);
  static void Call(Wakes& wakes) {
    for (auto& wake : wakes) wake();
  }

  std::mutex mu_;
  int64_t readers_ = 0;                        // guarded by mu_
  bool writer_ = false;                        // guarded by mu_
  std::deque<std::shared_ptr<Waiter>> queue_;  // guarded by mu_
};

base::Status KeyLock::Lock(const base::Context& ctx, bool write) {
  auto w = std::make_shared<Waiter>(write);
  {
    std::lock_guard lock(mu_);
    if (FreeFor(write)) {
      Take(write);
      return base::Ok();
    }
    if (ctx.Done()) return base::Err(ctx.Err().value_or(base::Canceled()));
    queue_.push_back(w);
  }
  base::OnDoneHandle done = ctx.OnDone([this, w] { Cancel(w); });
  base::Park([this, w](base::WakeFunc wake) {
    std::unique_lock lock(mu_);
    if (w->state == Waiter::State::kWaiting) {
      w->wake = std::move(wake);
      return;
    }
    lock.unlock();
    wake();  // granted or cancelled meanwhile
  });
  done.Stop();  // waits for a cancellation that is running now
  std::lock_guard lock(mu_);
  if (w->state == Waiter::State::kGranted) return base::Ok();
  return base::Err(ctx.Err().value_or(base::Canceled()));
}

bool KeyLock::TryLock(bool write) {
  std::lock_guard lock(mu_);
  if (!FreeFor(write)) return false;
  Take(write);
  return true;
}

void KeyLock::Unlock(bool write) {
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    if (write ? !writer_ : readers_ <= 0) base::Invariant("objstore.Sync unlock of a free lock");
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
    GrantLocked(wakes);
  }
  Call(wakes);
}

void KeyLock::GrantLocked(Wakes& wakes) {
  while (!queue_.empty()) {
    Waiter& w = *queue_.front();
    if (writer_ || (w.write && readers_ > 0)) return;
    Take(w.write);
    w.state = Waiter::State::kGranted;
    if (w.wake) wakes.push_back(std::move(w.wake));
    queue_.pop_front();
    if (w.write) return;
  }
}

void KeyLock::Cancel(const std::shared_ptr<Waiter>& w) {
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    if (w->state != Waiter::State::kWaiting) return;
    w->state = Waiter::State::kCancelled;
    if (w->wake) wakes.push_back(std::move(w->wake));
    std::erase(queue_, w);
    // Readers held back only for this writer may go in now.
    GrantLocked(wakes);
  }
  Call(wakes);
}

struct SyncedKey {
  KeyLock mutex;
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
    if (!k->mutex.TryLock(write)) {
      locked = base::Err(WouldWaitError("objstore.Sync lock of " + std::string(key)));
    }
  } else {
    locked = k->mutex.Lock(ctx, write);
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
  if (locked) k->mutex.Unlock(write);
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
