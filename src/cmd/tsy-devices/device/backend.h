// Backend: the one handle on the device store. A store has a writable face (ReadWriteBackend)
// and a read-only face (ReadOnlyBackend); Backend holds one of them, switches when the held face
// hands over the other one, closes its change signal at every switch, routes each operation to
// the face that allows it and counts the operations for the Status call.
//
// Writes go out without holding their caller's thread (StoreAsync): a store that gathers writes
// itself (AsyncStore) takes them as they come; for any other store the switcher runs Store (and
// the deletions of DeleteAsync) on a call pool of its own (kStoreWriters threads, started at the
// first such write), so that a wave of writes takes no more than that from the readers of a
// store that blocks.
//
// Thread safety: every operation may be called from any thread at once; Run runs on one task
// only and is the only writer of the state after start-up. The state's lock is held only to
// copy or replace the state, never during a store call; the statistics have a lock of their own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>

#include "asyncio/callpool.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pellix/tessary/devices.pb.h"
#include "pellix/tessary/models.pb.h"

namespace tsydevices::device {

using pellix::tessary::Device_State;
using BackendStats = pellix::tessary::DevicesStatus_Stats_Backend;

enum class BackendMode : int { kInvalid = 0, kRW = 1, kRO = 2 };
// "rw", "ro", or the number in decimal for any other value.
std::string String(BackendMode mode);

// A queue that never carries a value; closing it is the signal.
using Signal = base::Chan<std::monostate>;
// A signal that is closed already.
Signal ClosedSignal();

// A mode with the change signal of the state it was read from: changed closes when that mode
// ends (at the next switch), so a waiter that wakes on it watches again.
struct ModeWatch {
  BackendMode mode = BackendMode::kInvalid;
  Signal changed;
  // Ends when changed closes, for code that waits by scope rather than on the queue.
  base::Context scope;
};

// Receives one record of a store.
using RecordFunc = std::function<void(Device_State)>;
// Receives the outcome of a write.
using StoreDone = std::function<void(base::Status)>;

class ReadOnlyBackend;
class ReadWriteBackend;
using ReadOnlyBackendPtr = std::shared_ptr<ReadOnlyBackend>;
using ReadWriteBackendPtr = std::shared_ptr<ReadWriteBackend>;

class ReadWriteBackend {
 public:
  virtual ~ReadWriteBackend() = default;
  // Removes the record of that device.
  virtual base::Status Delete(const base::Context& ctx, const std::string& id) = 0;
  // Hands every stored record to fn.
  virtual base::Status Range(const base::Context& ctx, const RecordFunc& fn) = 0;
  // Delivers the read-only face when the store turns read-only; never delivers for a store that
  // never does.
  virtual base::Chan<ReadOnlyBackendPtr> ReadOnly() = 0;
  // Writes one record under its id.
  virtual base::Status Store(const base::Context& ctx, const Device_State& record) = 0;
};

class ReadOnlyBackend {
 public:
  virtual ~ReadOnlyBackend() = default;
  virtual base::Status Range(const base::Context& ctx, const RecordFunc& fn) = 0;
  // Delivers the writable face when the store turns writable.
  virtual base::Chan<ReadWriteBackendPtr> ReadWrite() = 0;
  // Follows the store, handing fn each record that changes, until ctx ends or a failure.
  virtual base::Status Subscribe(const base::Context& ctx, const RecordFunc& fn) = 0;
};

// A store whose writes need no thread of their own while they are under way (it gathers them
// and answers each from its own worker).
class AsyncStore {
 public:
  virtual ~AsyncStore() = default;
  // Takes the record and calls done once, from any thread, with the outcome of its write, or
  // with ctx's error when ctx ends first (the record is written all the same).
  virtual void StoreAsync(const base::Context& ctx, const Device_State& record, StoreDone done) = 0;
};

class Backend {
 public:
  // At most this many writes to a store that blocks run at once.
  static constexpr int kStoreWriters = 4;

  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Set one face; the other is not touched. Start-up calls one of them once, before Run.
  void SetReadWrite(ReadWriteBackendPtr face);
  void SetReadOnly(ReadOnlyBackendPtr face);

  BackendMode Mode();
  // The current mode and its change signal, read together from one state.
  ModeWatch Watch();

  base::Status Store(const base::Context& ctx, const Device_State& record);
  // Writes one record without holding the calling thread: done gets the outcome once, from any
  // thread (this one when the write is refused at once, as Store refuses it). The record is not
  // copied: it must stay as it is until done is called (the device task hands over a copy of
  // its record, which the outcome's callback keeps).
  void StoreAsync(const base::Context& ctx, const Device_State& record, StoreDone done);
  base::Status Delete(const base::Context& ctx, const std::string& id);
  // Delete without holding the calling thread: it runs on the writers (below), and done gets
  // its outcome there.
  void DeleteAsync(const base::Context& ctx, const std::string& id, StoreDone done);
  base::Status Range(const base::Context& ctx, const RecordFunc& fn);
  base::Status Subscribe(const base::Context& ctx, const RecordFunc& fn);

  // The switcher: runs until ctx ends (its error) or the state is invalid
  // ("device.Backend invalid state").
  base::Status Run(const base::Context& ctx);

  // A copy of the statistics.
  BackendStats Stats();

 private:
  struct State {
    Signal changed;
    base::Context scope;  // ends with changed
    base::CancelFunc endScope;
    ReadWriteBackendPtr rw;
    ReadOnlyBackendPtr ro;
    BackendMode Mode() const;
  };
  State Read();
  // A new change signal and scope in state_ (lock held).
  void Renew();
  void InitStats();
  // Counts one call of a face in the OpCount that field selects.
  template <typename F>
  base::Status Count(pellix::tessary::OpCount* (BackendStats::*field)(), F&& call);
  void Add(void (*bump)(BackendStats&));

  // Counts a write that has ended.
  void Stored(const base::Status& st);
  // Runs work on the writers and hands its outcome to done there; done gets the error at once
  // when the writers' threads cannot be started (the next write asks for them again).
  void OnWriters(std::function<base::Status()> work, StoreDone done);

  std::once_flag stats_once_;
  std::shared_mutex stats_mu_;
  BackendStats stats_;

  // After the statistics: a face that answers its pending writes as it goes (the last
  // reference to it is here) counts them in statistics that are still there.
  std::once_flag state_once_;
  std::shared_mutex mu_;
  State state_;

  // Last: it ends (running what is queued) while the rest is still there.
  std::mutex writers_mu_;
  std::unique_ptr<asyncio::CallPool> writers_;  // guarded by writers_mu_
};

}  // namespace tsydevices::device
