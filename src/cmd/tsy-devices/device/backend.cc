#include "cmd/tsy-devices/device/backend.h"

#include <limits>

namespace tsydevices::device {

std::string String(BackendMode mode) {
  switch (mode) {
    case BackendMode::kRW:
      return "rw";
    case BackendMode::kRO:
      return "ro";
    default:
      return std::to_string(static_cast<int>(mode));
  }
}

Signal ClosedSignal() {
  static const Signal closed = [] {
    Signal s;
    s.Close();
    return s;
  }();
  return closed;
}

BackendMode Backend::State::Mode() const {
  if (rw && !ro) return BackendMode::kRW;
  if (ro && !rw) return BackendMode::kRO;
  return BackendMode::kInvalid;
}

Backend::State Backend::Read() {
  std::call_once(state_once_, [this] {
    std::unique_lock lock(mu_);
    Renew();
  });
  std::shared_lock lock(mu_);
  return state_;
}

void Backend::SetReadWrite(ReadWriteBackendPtr face) {
  Read();
  std::unique_lock lock(mu_);
  state_.rw = std::move(face);
}

void Backend::SetReadOnly(ReadOnlyBackendPtr face) {
  Read();
  std::unique_lock lock(mu_);
  state_.ro = std::move(face);
}

BackendMode Backend::Mode() { return Read().Mode(); }

void Backend::Renew() {
  state_.changed = Signal();
  auto [scope, end] = base::WithCancel(base::Background());
  state_.scope = scope;
  state_.endScope = end;
}

ModeWatch Backend::Watch() {
  State s = Read();
  return {s.Mode(), s.changed, s.scope};
}

void Backend::InitStats() {
  std::call_once(stats_once_, [this] {
    std::unique_lock lock(stats_mu_);
    stats_.mutable_rw_store_count();
    stats_.mutable_rw_delete_count();
    stats_.mutable_rw_range_count();
    stats_.mutable_ro_range_count();
    stats_.mutable_ro_subscribe_count();
  });
}

BackendStats Backend::Stats() {
  InitStats();
  std::shared_lock lock(stats_mu_);
  return stats_;
}

template <typename F>
base::Status Backend::Count(pellix::tessary::OpCount* (BackendStats::*field)(), F&& call) {
  {
    std::unique_lock lock(stats_mu_);
    auto* c = (stats_.*field)();
    c->set_pending(c->pending() + 1);
  }
  base::Status st = call();
  {
    std::unique_lock lock(stats_mu_);
    auto* c = (stats_.*field)();
    c->set_pending(c->pending() - 1);
    if (st) {
      c->set_success(c->success() + 1);
    } else {
      c->set_failure(c->failure() + 1);
    }
  }
  return st;
}

void Backend::Add(void (*bump)(BackendStats&)) {
  std::unique_lock lock(stats_mu_);
  bump(stats_);
}

base::Status Backend::Store(const base::Context& ctx, const Device_State& record) {
  InitStats();
  State s = Read();
  switch (s.Mode()) {
    case BackendMode::kRW:
      return Count(&BackendStats::mutable_rw_store_count, [&] { return s.rw->Store(ctx, record); });
    case BackendMode::kRO:
      Add([](BackendStats& st) { st.set_ro_store_count(st.ro_store_count() + 1); });
      [[fallthrough]];
    default:
      return base::Err("device.Backend.Store unavailable", base::ErrorKind::kUnsupported);
  }
}

void Backend::OnWriters(std::function<base::Status()> work, StoreDone done) {
  asyncio::CallPool* writers = nullptr;
  {
    std::lock_guard lock(writers_mu_);
    if (!writers_) {
      // No cap on the queue: every device may have a write waiting.
      auto made = asyncio::CallPool::New(kStoreWriters, std::numeric_limits<size_t>::max());
      if (!made) return done(base::Err(made.error()));
      writers_ = std::move(*made);
    }
    writers = writers_.get();
  }
  auto shared = std::make_shared<StoreDone>(std::move(done));
  // Refused only while the Backend is destroyed, when nothing may write any more.
  if (!writers->TrySubmit([work = std::move(work), shared] { (*shared)(work()); })) {
    (*shared)(base::Err("device.Backend writers stopped"));
  }
}

void Backend::Stored(const base::Status& st) {
  std::unique_lock lock(stats_mu_);
  auto* c = stats_.mutable_rw_store_count();
  c->set_pending(c->pending() - 1);
  if (st) {
    c->set_success(c->success() + 1);
  } else {
    c->set_failure(c->failure() + 1);
  }
}

void Backend::StoreAsync(const base::Context& ctx, const Device_State& record, StoreDone done) {
  InitStats();
  State s = Read();
  switch (s.Mode()) {
    case BackendMode::kRW: {
      {
        std::unique_lock lock(stats_mu_);
        auto* c = stats_.mutable_rw_store_count();
        c->set_pending(c->pending() + 1);
      }
      StoreDone counted = [this, done = std::move(done)](base::Status st) {
        Stored(st);
        done(std::move(st));
      };
      if (auto* async = dynamic_cast<AsyncStore*>(s.rw.get())) {
        async->StoreAsync(ctx, record, std::move(counted));
        return;
      }
      OnWriters([rw = std::move(s.rw), ctx, record = &record] { return rw->Store(ctx, *record); },
                std::move(counted));
      return;
    }
    case BackendMode::kRO:
      Add([](BackendStats& st) { st.set_ro_store_count(st.ro_store_count() + 1); });
      [[fallthrough]];
    default:
      done(base::Err("device.Backend.Store unavailable", base::ErrorKind::kUnsupported));
  }
}

base::Status Backend::Delete(const base::Context& ctx, const std::string& id) {
  InitStats();
  State s = Read();
  switch (s.Mode()) {
    case BackendMode::kRW:
      return Count(&BackendStats::mutable_rw_delete_count, [&] { return s.rw->Delete(ctx, id); });
    case BackendMode::kRO:
      Add([](BackendStats& st) { st.set_ro_delete_count(st.ro_delete_count() + 1); });
      [[fallthrough]];
    default:
      return base::Err("device.Backend.Delete unavailable");
  }
}

void Backend::DeleteAsync(const base::Context& ctx, const std::string& id, StoreDone done) {
  OnWriters([this, ctx, id] { return Delete(ctx, id); }, std::move(done));
}

base::Status Backend::Range(const base::Context& ctx, const RecordFunc& fn) {
  InitStats();
  State s = Read();
  switch (s.Mode()) {
    case BackendMode::kRW:
      return Count(&BackendStats::mutable_rw_range_count, [&] { return s.rw->Range(ctx, fn); });
    case BackendMode::kRO:
      return Count(&BackendStats::mutable_ro_range_count, [&] { return s.ro->Range(ctx, fn); });
    default:
      return base::Err("device.Backend.Range unavailable");
  }
}

base::Status Backend::Subscribe(const base::Context& ctx, const RecordFunc& fn) {
  InitStats();
  State s = Read();
  switch (s.Mode()) {
    case BackendMode::kRO:
      return Count(&BackendStats::mutable_ro_subscribe_count,
                   [&] { return s.ro->Subscribe(ctx, fn); });
    case BackendMode::kRW:
      Add([](BackendStats& st) { st.set_rw_subscribe_count(st.rw_subscribe_count() + 1); });
      [[fallthrough]];
    default:
      return base::Err("device.Backend.Subscribe unavailable");
  }
}

base::Status Backend::Run(const base::Context& ctx) {
  InitStats();
  for (;;) {
    if (ctx.Done()) return base::Err(*ctx.Err());
    State s = Read();
    State next;
    bool ended = false;
    switch (s.Mode()) {
      case BackendMode::kRW:
        base::Select({base::RecvCase(s.rw->ReadOnly(),
                                     [&](std::optional<ReadOnlyBackendPtr> face) {
                                       next.ro = face.value_or(nullptr);
                                     }),
                      base::DoneCase(ctx, [&] { ended = true; })});
        if (ended) return base::Err(*ctx.Err());
        Add([](BackendStats& st) { st.set_ro_transition_count(st.ro_transition_count() + 1); });
        break;
      case BackendMode::kRO:
        base::Select({base::RecvCase(s.ro->ReadWrite(),
                                     [&](std::optional<ReadWriteBackendPtr> face) {
                                       next.rw = face.value_or(nullptr);
                                     }),
                      base::DoneCase(ctx, [&] { ended = true; })});
        if (ended) return base::Err(*ctx.Err());
        Add([](BackendStats& st) { st.set_rw_transition_count(st.rw_transition_count() + 1); });
        break;
      default:
        return base::Err("device.Backend invalid state");
    }
    State old;
    {
      std::unique_lock lock(mu_);
      old = state_;
      Renew();
      state_.rw = std::move(next.rw);
      state_.ro = std::move(next.ro);
    }
    // Outside the lock, so that what the change wakes reads the new state at once (a scope's
    // callbacks run here). The scope ends before the signal closes, so that a waiter on the
    // signal sees the scope ended.
    old.endScope();
    old.changed.Close();
  }
}

}  // namespace tsydevices::device
