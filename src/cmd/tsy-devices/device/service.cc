#include "cmd/tsy-devices/device/service.h"

#include <chrono>
#include <mutex>
#include <random>

namespace device {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Duration FlushJitter(base::Duration interval) {
  static std::mutex mu;
  static std::mt19937_64 rng(static_cast<uint64_t>(NowNanos()));
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
  if (n <= 0) return base::Duration::zero();
  int64_t r;
  {
    std::lock_guard lock(mu);
    r = static_cast<int64_t>(std::uniform_int_distribution<uint64_t>(0, n - 1)(rng));
  }
  // Up to 10 % of the interval, in whole nanoseconds; r * 10 cannot overflow for any
  // interval below 29 years.
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(r / 10));
}

std::shared_ptr<service> service::NewRW(const Config& cfg, Device_State record, Executor& ex) {
  std::shared_ptr<service> s(new service());
  s->cfg_ = cfg;
  s->id_ = record.id();
  s->tasks_ = true;
  s->log_ = cfg.Logger;
  auto [ctx, cancel] = base::WithCancel(cfg.Context);
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  s->strand_ = std::make_shared<Strand>(ex);
  s->model_.init(std::move(record), NowNanos());
  s->Publish();
  std::weak_ptr<service> weak = s;
  s->on_done_ = s->ctx_.OnDone([weak] {
    if (auto self = weak.lock()) self->Post([](service& d) { d.AfterEvent(); });
  });
  return s;
}

std::shared_ptr<service> service::NewRO(Device_State record) {
  std::shared_ptr<service> s(new service());
  s->id_ = record.id();
  s->done_ = ClosedSignal();
  s->model_.init(std::move(record), NowNanos());
  s->Publish();
  return s;
}

service::~service() {
  on_done_.Stop();
  if (cancel_) cancel_();
}

std::shared_ptr<const Device> service::Device() const {
  std::shared_lock lock(mu_);
  return view_;
}

void service::Cancel() {
  if (cancel_) cancel_();
}

void service::Publish() {
  auto v = std::make_shared<const pellix::tessary::Device>(model_.view());
  std::unique_lock lock(mu_);
  view_ = std::move(v);
}

void service::Post(std::function<void(service&)> fn) {
  strand_->Post([self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

void service::Deliver(deviceMessage m) {
  if (!tasks_) {
    m.reply(base::Err(base::Canceled()));
    return;
  }
  auto shared = std::make_shared<deviceMessage>(std::move(m));
  Post([shared](service& d) { d.OnMessage(*shared); });
}

void service::SendDelete() {
  if (!tasks_) return;
  Post([](service& d) { d.OnDelete(); });
}

void service::OnMessage(deviceMessage& m) {
  if (ended_) {
    m.reply(base::Err(ctx_.Err().value_or(base::Canceled())));
    return;
  }
  model_.Now = NowNanos();
  bool changed = false;
  base::Status result;
  const auto& u = m.update;
  switch (u.data_case()) {
    case DevicesPublish_Request::kNmapScan:
      changed = model_.handleNmapScan(u.nmap_scan());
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

void service::OnDelete() {
  if (ended_) return;
  model_.Now = NowNanos();
  model_.Flush = false;
  model_.Delete = true;
  Regenerate(false);
  Publish();
  AfterEvent();
}

void service::OnChanged() {
  changed_queued_.store(false);
  if (ended_) return;
  model_.Now = NowNanos();
  Regenerate(false);
  Publish();
  AfterEvent();
}

void service::OnFlush() {
  flush_queued_.store(false);
  if (ended_) return;
  model_.Now = NowNanos();
  if (model_.Delete || !model_.Flush) {
    AfterEvent();
    return;
  }
  model_.Flush = false;
  Regenerate(true);
  DoFlush();
  Publish();
  AfterEvent();
}

void service::Regenerate(bool flushing) {
  model_.State.mutable_updated()->set_last(model_.Now);
  log_->WithFields({{"id", id_},
                    {"flushing", flushing},
                    {"flush", model_.Flush},
                    {"delete", model_.Delete}})
      ->Debug("device updated");
  if (!flushing && !model_.Flush && !model_.Delete) {
    model_.Flush = true;
    ScheduleFlush();
  }
}

void service::ScheduleFlush() {
  std::weak_ptr<service> weak = weak_from_this();
  auto fire = [weak] {
    auto self = weak.lock();
    if (!self || self->ctx_.Done()) return;
    if (self->flush_queued_.exchange(true)) return;  // one already queued
    self->Post([](service& d) { d.OnFlush(); });
  };
  if (cfg_.FlushInterval <= base::Duration::zero()) {
    fire();
    return;
  }
  base::AfterFunc(cfg_.FlushInterval + FlushJitter(cfg_.FlushInterval), std::move(fire));
}

void service::DoFlush() {
  base::Status st = cfg_.backend->Store(ctx_, model_.State);
  if (st) {
    log_->WithField("id", id_)->Debug("device flush success");
    return;
  }
  log_->WithError(st.error())->WithField("id", id_)->Error("device flush error");
  if (ctx_.Done()) {
    // The task is ending: keep the write pending so that the final write carries it.
    model_.Flush = true;
    return;
  }
  SignalChanged();
}

void service::SignalChanged() {
  if (changed_queued_.exchange(true)) return;
  Post([](service& d) { d.OnChanged(); });
}

void service::AfterEvent() {
  if (ended_) return;
  if (ctx_.Done() || model_.Delete) Finish();
}

void service::Finish() {
  ended_ = true;
  cancel_();
  log_->WithFields({{"id", id_}, {"flush", model_.Flush}, {"delete", model_.Delete}})
      ->Debug("device service stopping");
  if (model_.Flush) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(30));
    base::Status st = cfg_.backend->Store(ctx, model_.State);
    cancel();
    if (!st) {
      log_->WithError(st.error())->WithField("id", id_)->Error("device flush error");
    } else {
      log_->WithField("id", id_)->Debug("device flush success");
      model_.Flush = false;
      Publish();
    }
  }
  done_.Close();
}

}  // namespace device
