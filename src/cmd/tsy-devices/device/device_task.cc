#include "cmd/tsy-devices/device/device_task.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

namespace tsydevices::device {

namespace {

// The time a task that ends while the program runs (a registry reset, a removal) gives its
// final write, on a scope of its own: the task's end does not cut it.
constexpr auto kFinalWriteLimit = std::chrono::minutes(30);

}  // namespace

std::pair<base::Context, base::CancelFunc> StopWriteScope(const base::Context& program,
                                                          std::optional<base::Duration> limit) {
  if (program.Done()) return base::WithTimeout(base::Background(), kStopWriteLimit);
  std::optional<base::TimePoint> deadline;
  if (limit) deadline = base::Clock::now() + *limit;
  auto [ctx, end] = base::WithCancelError(base::Background(), deadline);
  // A stop that comes while the write is under way leaves it the stop's time from then.
  auto atStop = std::make_shared<base::OnDoneHandle>();
  *atStop = program.OnDone([end = end] {
    (void)base::AfterFunc(kStopWriteLimit, [end] { end(base::DeadlineExceeded()); });
  });
  return {ctx, [end = end, atStop] {
            atStop->Stop();
            end(base::Canceled());
          }};
}

int64_t UnixNanos(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t ProcessRandom(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng(static_cast<uint64_t>(UnixNanos(std::chrono::system_clock::now())));
  std::lock_guard lock(mu);
  return static_cast<int64_t>(
      std::uniform_int_distribution<uint64_t>(0, static_cast<uint64_t>(n) - 1)(rng));
}

base::Duration FlushJitter(base::Duration interval, const RandomFunc& random) {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
  if (n <= 0) return base::Duration::zero();
  int64_t r = random ? random(n) : ProcessRandom(n);
  // Up to 10 % of the interval, in whole nanoseconds; r * 10 cannot overflow for any
  // interval below 29 years.
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(r * 10 / 100));
}

std::shared_ptr<DeviceTask> DeviceTask::NewRW(const Config& cfg, Device_State record,
                                              asyncio::Executor& ex) {
  std::shared_ptr<DeviceTask> s(new DeviceTask());
  s->cfg_ = cfg;
  if (!s->cfg_.Writes) s->cfg_.Writes = WriteGate::New(cfg.Clock, cfg.FlushInterval);
  s->id_ = record.id();
  s->writable_ = true;
  s->log_ = cfg.Logger;
  auto [ctx, cancel] = base::WithCancel(cfg.Context);
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  s->strand_.emplace(ex.MakeStrand());
  s->model_.init(std::move(record), s->Now());
  s->Publish();
  std::weak_ptr<DeviceTask> weak = s;
  s->on_done_ = s->ctx_.OnDone([weak] {
    if (auto self = weak.lock()) self->Post([](DeviceTask& d) { d.AfterEvent(); });
  });
  return s;
}

std::shared_ptr<DeviceTask> DeviceTask::NewRO(Device_State record, int64_t now) {
  std::shared_ptr<DeviceTask> s(new DeviceTask());
  s->id_ = record.id();
  s->done_ = ClosedSignal();
  s->ended_done_ = true;
  s->model_.init(std::move(record), now);
  s->Publish();
  return s;
}

DeviceTask::~DeviceTask() {
  on_done_.Stop();
  if (cancel_) cancel_();
}

int64_t DeviceTask::Now() { return UnixNanos(base::TimeOf(cfg_.Clock).WallNow()); }

std::shared_ptr<const Device> DeviceTask::Device() const {
  std::shared_lock lock(mu_);
  return view_;
}

void DeviceTask::Cancel() {
  if (cancel_) cancel_();
}

void DeviceTask::Publish() {
  auto v = std::make_shared<const pellix::tessary::Device>(model_.view());
  std::unique_lock lock(mu_);
  view_ = std::move(v);
}

bool DeviceTask::Post(std::function<void(DeviceTask&)> fn) {
  std::lock_guard lock(post_mu_);
  if (ended_posting_) return false;
  boost::asio::post(*strand_, [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  return true;
}

void DeviceTask::Write(const base::Context& ctx,
                       std::function<void(DeviceTask&, base::Status)> then) {
  // The Backend reads the record until it answers; the task goes on changing its own. The
  // outcome comes back on the strand itself, past the end of posting: the task waits for it
  // before it ends, so the executor is still there.
  auto record = std::make_shared<const Device_State>(model_.State);
  cfg_.backend->StoreAsync(
      ctx, *record, [self = shared_from_this(), record, then = std::move(then)](base::Status st) {
        boost::asio::post(*self->strand_, [self, then, st = std::move(st)] { then(*self, st); });
      });
}

void DeviceTask::Deliver(DeviceMessage m) {
  if (!writable_) {
    m.reply(base::Err(base::Canceled()));
    return;
  }
  auto shared = std::make_shared<DeviceMessage>(std::move(m));
  if (!Post([shared](DeviceTask& d) { d.OnMessage(*shared); })) {
    shared->reply(base::Err(ctx_.Err().value_or(base::Canceled())));
  }
}

void DeviceTask::SendDelete() {
  if (!writable_) return;
  (void)Post([](DeviceTask& d) { d.OnDelete(); });
}

void DeviceTask::OnMessage(DeviceMessage& m) {
  if (ended_) {
    m.reply(base::Err(ctx_.Err().value_or(base::Canceled())));
    return;
  }
  model_.Now = Now();
  bool changed = false;
  base::Status result;
  auto& u = m.update;
  switch (u.data_case()) {
    case DevicesPublish_Request::kNmapScan:
      changed = model_.handleNmapScan(std::move(*u.mutable_nmap_scan()));
      break;
    case DevicesPublish_Request::kUnavailability: {
      auto r = model_.handleUnavailability(u.unavailability());
      if (r) {
        changed = *r;
      } else {
        result = base::Err(r.error());
      }
      break;
    }
    case DevicesPublish_Request::kManualMacName:
      changed = model_.handleManualMacName(u.manual_mac_name());
      break;
    default:
      break;
  }
  if (changed) {
    Regenerate(false);
    Publish();
  }
  m.reply(result);
  AfterEvent();
}

void DeviceTask::OnDelete() {
  if (ended_) return;
  // Taken at once, also while a write is under way (the task's end waits for that write): the
  // device's messages do not wait for the store's queue, and neither do the publishes that
  // wait for their answers.
  model_.Now = Now();
  model_.Flush = false;
  model_.Delete = true;
  flush_due_.reset();
  Regenerate(false);
  Publish();
  AfterEvent();
}

void DeviceTask::OnChanged() {
  changed_queued_.store(false);
  if (ended_) return;
  model_.Now = Now();
  Regenerate(false);
  Publish();
  AfterEvent();
}

void DeviceTask::OnFlush(bool probe) {
  flush_queued_.store(false);
  if (ended_) return;
  if (writing_) {
    flush_due_ = probe;  // one write at a time: this one goes once the write under way ends
    return;
  }
  model_.Now = Now();
  if (model_.Delete || !model_.Flush) {
    AfterEvent();
    return;
  }
  model_.Flush = false;
  probe_ = probe;
  Regenerate(true);
  DoFlush();  // the event goes on in OnStored
}

void DeviceTask::Regenerate(bool flushing) {
  model_.State.mutable_updated()->set_last(model_.Now);
  log_->WithFields(
          {{"id", id_}, {"flushing", flushing}, {"flush", model_.Flush}, {"delete", model_.Delete}})
      ->Debug("device updated");
  if (!flushing && !model_.Flush && !model_.Delete) {
    model_.Flush = true;
    ScheduleFlush();
  }
}

void DeviceTask::ScheduleFlush() {
  std::weak_ptr<DeviceTask> weak = weak_from_this();
  auto fire = [weak](bool probe) {
    auto self = weak.lock();
    if (!self || self->ctx_.Done()) return;
    if (self->flush_queued_.exchange(true)) return;  // one already queued
    if (!self->Post([probe](DeviceTask& d) { d.OnFlush(probe); })) {
      self->flush_queued_.store(false);
    }
  };
  auto enter = [gate = cfg_.Writes, fire = std::move(fire)] { gate->Enter(fire); };
  if (cfg_.FlushInterval <= base::Duration::zero()) {
    enter();
    return;
  }
  flush_timer_ = base::TimeOf(cfg_.Clock)
                     .AfterFunc(cfg_.FlushInterval + FlushJitter(cfg_.FlushInterval, cfg_.Random),
                                std::move(enter));
}

void DeviceTask::DoFlush() {
  writing_ = true;
  Write(ctx_, [](DeviceTask& d, base::Status st) { d.OnStored(std::move(st)); });
}

void DeviceTask::OnStored(base::Status st) {
  writing_ = false;
  cfg_.Writes->Outcome(probe_, st.has_value());
  std::optional<bool> due = std::exchange(flush_due_, std::nullopt);
  if (st) {
    log_->WithField("id", id_)->Debug("device flush success");
  } else {
    log_->WithError(st.error())->WithField("id", id_)->Error("device flush error");
    if (model_.Delete) {
      // Nothing more of a deleted record is written.
    } else if (ctx_.Done()) {
      // The task is ending: keep the write pending so that the final write carries it.
      model_.Flush = true;
    } else {
      SignalChanged();
      // The changes made during the failed write are retried after another interval, as the
      // failed record is.
      if (due) ScheduleFlush();
      due.reset();
    }
  }
  Publish();
  if (ended_) {
    cancel_();
    FinalWrite();
    return;
  }
  AfterEvent();
  if (due && !ended_) OnFlush(*due);
}

void DeviceTask::SignalChanged() {
  if (changed_queued_.exchange(true)) return;
  if (!Post([](DeviceTask& d) { d.OnChanged(); })) changed_queued_.store(false);
}

void DeviceTask::AfterEvent() {
  if (ended_) return;
  if (ctx_.Done() || model_.Delete) Finish();
}

void DeviceTask::Finish() {
  ended_ = true;
  {
    std::lock_guard lock(post_mu_);
    ended_posting_ = true;
  }
  flush_timer_.Stop();
  // A write under way keeps its scope until it has ended (OnStored ends it then): a store that
  // answers at the end of its caller's scope may write the record after that answer, and a
  // deletion that waits for the task's end must come after the write.
  if (writing_) return;
  cancel_();
  FinalWrite();
}

void DeviceTask::FinalWrite() {
  log_->WithFields({{"id", id_}, {"flush", model_.Flush}, {"delete", model_.Delete}})
      ->Debug("device service stopping");
  if (model_.Flush) {
    auto [ctx, cancel] = FinalWriteScope();
    Write(ctx, [cancel = cancel](DeviceTask& d, base::Status st) {
      cancel();
      d.OnFinalStored(std::move(st));
    });
    return;
  }
  Ended();
}

std::pair<base::Context, base::CancelFunc> DeviceTask::FinalWriteScope() const {
  return StopWriteScope(cfg_.Context, kFinalWriteLimit);
}

void DeviceTask::Ended() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(done_mu_);
    ended_done_ = true;
    waiting.swap(when_done_);
  }
  done_.Close();
  for (auto& fn : waiting) fn();
}

void DeviceTask::WhenDone(std::function<void()> fn) {
  {
    std::lock_guard lock(done_mu_);
    if (!ended_done_) {
      when_done_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void DeviceTask::OnFinalStored(base::Status st) {
  if (!st) {
    log_->WithError(st.error())->WithField("id", id_)->Error("device flush error");
    // A store that left read-write refuses every write: the record is another instance's to
    // keep now, not one this stop failed to store.
    if (!st.error().Is(base::ErrorKind::kUnsupported)) unstored_.store(true);
  } else {
    log_->WithField("id", id_)->Debug("device flush success");
    model_.Flush = false;
    Publish();
  }
  Ended();
}

}  // namespace tsydevices::device
