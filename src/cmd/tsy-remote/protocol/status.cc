// Session status tasks: one per session, from the end of its creation until its deletion. The
// task keeps "Ready" from the state of the containers that serve the session and "Active" from
// the heartbeats of the session's host; a session without a heartbeat for a minute turns
// inactive, and one inactive for half a minute deletes itself. Its results go back through the
// session's own update and delete requests, so every change of a stored session is still made
// by the session controller.
//
// A task is not a thread: it lives on a strand of the shared executor, its period is a timer on
// the time source, heartbeats and its end notice reach it through function subscriptions of the
// notifier, and what it waits for (the container's inspection, its update and delete requests)
// completes on the shared executor and comes back to the strand. So a hundred sessions cost a
// hundred strands and no thread, and a busy session controller delays only the tasks whose
// requests wait for it. The task's order of events is the same as a loop's: at most one check at a
// time (a tick during a check runs one more check after it), the latest update waiting while one is
// under way, one deletion waiting while one is under way.
#include <google/protobuf/util/message_differencer.h>

#include <boost/asio/post.hpp>

#include "asyncio/executor.h"
#include "asyncio/ondone.h"
#include "base/process.h"
#include "base/quote.h"
#include "cmd/tsy-remote/protocol/conditions.h"
#include "cmd/tsy-remote/protocol/core.h"
#include "pellix/tessary/resource.h"

namespace tsyremote::protocol {

namespace tessary = pellix::tessary;

namespace {

// The host of a URL without its port (and without the brackets of an IPv6 address).
std::string HostOf(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return "";
  std::string authority = url.substr(start + 3, url.find_first_of("/?#", start + 3) - start - 3);
  if (size_t at = authority.rfind('@'); at != std::string::npos)
    authority = authority.substr(at + 1);
  if (authority.starts_with("[")) {
    size_t end = authority.find(']');
    return end == std::string::npos ? "" : authority.substr(1, end - 1);
  }
  return authority.substr(0, authority.find(':'));
}

template <typename S>
struct Traits;

template <>
struct Traits<GuacamoleSession> {
  static constexpr const char* kDaemonCheck = "GuacdCheck";
  static constexpr const char* kDaemonReady = "GuacdReady";
  static constexpr const char* kOwnCheck = "GuacamoleCheck";
  static constexpr const char* kOwnReady = "GuacamoleReady";
  static const DaemonKind& Daemon(Core& c) { return c.GuacdKind(); }
  // The session's own container.
  static std::string Container(const GuacamoleSession& s) { return tessary::GetResourceID(s); }
  static base::Duration Period(const Core& c) { return c.timing.GuacamoleStatusPeriod; }
};

template <>
struct Traits<SshttydSession> {
  static constexpr const char* kDaemonCheck = "SshttydCheck";
  static constexpr const char* kDaemonReady = "SshttydReady";
  static constexpr const char* kOwnCheck = "SshttydCheck";
  static constexpr const char* kOwnReady = "SshttydReady";
  static const DaemonKind& Daemon(Core& c) { return c.SshttydKind(); }
  // The shared container: when it is gone, every web-terminal session deletes itself.
  static std::string Container(const SshttydSession&) { return kTypeSshttyd; }
  static base::Duration Period(const Core& c) { return c.timing.SshttydStatusPeriod; }
};

template <typename S>
class StatusController : public std::enable_shared_from_this<StatusController<S>> {
 public:
  using T = Traits<S>;
  using UpdateRequest = typename SessionTypes<S>::UpdateRequest;

  StatusController(std::shared_ptr<Core> core, std::shared_ptr<const S> session,
                   std::string hostname)
      : core_(std::move(core)),
        strand_(asyncio::Shared().MakeStrand()),
        session_(std::move(session)),
        name_(session_->name()),
        hostname_(std::move(hostname)) {
    std::tie(subCtx_, subCancel_) = base::WithCancel(base::Background());
    std::tie(workCtx_, workCancel_) = base::WithCancel(base::Background());
  }

  // Subscribes, registers the task and starts it; false (with nothing left behind) once the
  // manager has stopped.
  bool Start() {
    std::weak_ptr<StatusController> weak = this->weak_from_this();
    core_->notifier.SubscribeFuncContext<MsgDeleted>(subCtx_, TopicResource{name_}, this,
                                                     [weak](const MsgDeleted&) {
                                                       if (auto s = weak.lock())
                                                         s->Post(&StatusController::Exit);
                                                     });
    core_->notifier.SubscribeFuncContext<MsgHeartbeat>(subCtx_, TopicHostname{hostname_}, this,
                                                       [weak](const MsgHeartbeat&) {
                                                         if (auto s = weak.lock())
                                                           s->Post(&StatusController::OnHeartbeat);
                                                       });
    if (!core_->Register()) {
      Unsubscribe();
      return false;
    }
    self_ = this->shared_from_this();  // the task keeps itself until it has ended
    Post(&StatusController::Begin);
    return true;
  }

 private:
  void Post(void (StatusController::*fn)()) {
    boost::asio::post(strand_, [self = this->shared_from_this(), fn] { ((*self).*fn)(); });
  }

  void Unsubscribe() {
    subCancel_();
    core_->notifier.UnsubscribeFunc(TopicResource{name_}, this);
    core_->notifier.UnsubscribeFunc(TopicHostname{hostname_}, this);
  }

  void Begin() {
    if (exiting_) return;  // told to end before it began
    core_->log->WithFields({{"name", name_}, {"hostname", hostname_}})
        ->Info("resource status start");
    std::weak_ptr<StatusController> weak = this->weak_from_this();
    stopWatch_ = asyncio::PostOnDone(core_->stop, strand_, [weak] {
      if (auto s = weak.lock()) s->Exit();
    });
    std::lock_guard lock(timerMu_);
    Arm(core_->time.Now() + T::Period(*core_));
  }

  // With timerMu_ held: the next tick at when. Ticks keep their grid; their work waits on the
  // strand.
  void Arm(base::TimePoint when) {
    std::weak_ptr<StatusController> weak = this->weak_from_this();
    timer_ = core_->time.AtFunc(when, [weak, when] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->timerMu_);
      if (self->timerStopped_) return;
      self->Post(&StatusController::OnTick);
      self->Arm(when + T::Period(*self->core_));
    });
  }

  void OnHeartbeat() {
    if (exiting_) return;
    const auto now = ToTimestamp(core_->time.WallNow());
    tessary::Condition current = tessary::GetCondition(session_.get(), kConditionActive);
    tessary::Condition active = MakeCondition(kConditionActive, tessary::kConditionTrue);
    *active.mutable_last_heartbeat_time() = now;
    *active.mutable_last_transition_time() =
        current.status() == tessary::kConditionTrue && current.has_last_transition_time()
            ? current.last_transition_time()
            : now;
    core_->LogResourceHeartbeat(name_, active);
    auto next = std::make_shared<S>(*session_);
    tessary::UpdateConditions(next.get(), {active});
    session_ = std::move(next);
    Update();
  }

  void OnTick() {
    if (exiting_) return;
    if (checking_) {
      tickPending_ = true;  // one more check once this one is done
      return;
    }
    StartCheck();
  }

  void StartCheck() {
    checking_ = true;
    auto daemon = core_->GetDaemon(T::Daemon(*core_));
    auto [ctx, cancel] = core_->BackgroundContext(kStatusCheckLimit);
    checkCancel_ = cancel;
    const uint64_t check = ++checks_;
    core_->engine.ContainerInspectAsync(
        ctx, {T::Container(*session_)},
        [self = this->shared_from_this(), check, daemon = std::move(daemon)](
            dockerapi::Checked<dockerapi::ContainerInspectResponse> inspected) mutable {
          boost::asio::post(self->strand_, [self, check, daemon = std::move(daemon),
                                            inspected = std::move(inspected)] {
            if (check == self->checks_) self->OnChecked(daemon, inspected);
          });
        });
  }

  void EndCheck() {
    checking_ = false;
    ++checks_;  // an answer still on its way is dropped
    if (checkCancel_) checkCancel_();
    checkCancel_ = nullptr;
  }

  void OnChecked(
      const dockerapi::Checked<std::optional<dockerapi::ContainerInspectResponse>>& daemon,
      const dockerapi::Checked<dockerapi::ContainerInspectResponse>& own) {
    EndCheck();
    if (exiting_) return;
    Check(daemon, own);
    if (tickPending_ && !exiting_) {
      tickPending_ = false;
      StartCheck();
    }
  }

  void Check(const dockerapi::Checked<std::optional<dockerapi::ContainerInspectResponse>>& daemon,
             const dockerapi::Checked<dockerapi::ContainerInspectResponse>& own) {
    std::vector<tessary::Condition> updates = {
        MakeCondition(kConditionReady, tessary::kConditionTrue, "ResourceStatus")};
    if (daemon.error) {
      updates.push_back(MakeCondition(kConditionReady, tessary::kConditionFalse, T::kDaemonCheck,
                                      daemon.error->Text()));
    } else if (auto st = daemon.value->Ready(); !st) {
      updates.push_back(MakeCondition(kConditionReady, tessary::kConditionFalse, T::kDaemonReady,
                                      st.error().Text()));
    }
    if (own.error && dockerapi::IsNotFound(*own.error)) {
      Delete();
      return;
    }
    if (own.error) {
      updates.push_back(MakeCondition(kConditionReady, tessary::kConditionFalse, T::kOwnCheck,
                                      own.error->Text()));
    } else if (auto st = own.value.Ready(); !st) {
      updates.push_back(MakeCondition(kConditionReady, tessary::kConditionFalse, T::kOwnReady,
                                      st.error().Text()));
    }
    const base::SysTime now = core_->time.WallNow();
    tessary::Condition active = tessary::GetCondition(session_.get(), kConditionActive);
    if (active.status() == tessary::kConditionTrue &&
        now - FromTimestamp(active.last_heartbeat_time()) >= core_->timing.InactiveAfter) {
      active.set_status(std::string(tessary::kConditionFalse));
      *active.mutable_last_transition_time() = ToTimestamp(now);
      updates.push_back(active);
    }
    auto next = std::make_shared<S>(*session_);
    tessary::UpdateConditions(next.get(), updates);
    std::shared_ptr<const S> old = std::exchange(session_, std::move(next));

    tessary::Condition after = tessary::GetCondition(session_.get(), kConditionActive);
    if (after.status() != tessary::kConditionTrue &&
        core_->time.WallNow() - FromTimestamp(after.last_transition_time()) >=
            core_->timing.DeleteAfter) {
      Delete();
      return;
    }
    if (!google::protobuf::util::MessageDifferencer::Equals(*old, *session_)) Update();
  }

  // Only the latest state waits to be sent.
  void Update() {
    UpdateRequest r;
    *SessionTypes<S>::MutableOf(r) = *session_;
    r.mutable_update_mask()->add_paths("conditions");
    pendingUpdate_ = std::move(r);
    if (!updating_) LaunchUpdate();
  }

  void LaunchUpdate() {
    auto req = std::move(*pendingUpdate_);
    pendingUpdate_.reset();
    updating_ = true;
    core_->template UpdateSession<S>(workCtx_, req,
                                     [self = this->shared_from_this()](base::Result<S>) {
                                       self->Post(&StatusController::OnUpdateDone);
                                     });
  }

  void OnUpdateDone() {
    updating_ = false;
    if (exiting_) {
      Finish();
      return;
    }
    if (pendingUpdate_) LaunchUpdate();
  }

  // One deletion waits while another is under way; more are dropped.
  void Delete() {
    if (pendingDelete_) return;
    pendingDelete_ = true;
    if (!deleting_) LaunchDelete();
  }

  void LaunchDelete() {
    pendingDelete_ = false;
    deleting_ = true;
    core_->log->WithFields({{"name", name_}, {"reason", "status"}})->Warning("deleting resource");
    typename SessionTypes<S>::DeleteRequest req;
    req.set_name(name_);
    core_->template DeleteSession<S>(workCtx_, req,
                                     [self = this->shared_from_this()](base::Result<Empty>) {
                                       self->Post(&StatusController::OnDeleteDone);
                                     });
  }

  void OnDeleteDone() {
    deleting_ = false;
    if (exiting_) {
      Finish();
      return;
    }
    if (pendingDelete_) LaunchDelete();
  }

  // The end notice or the manager's stop: stop the ticks, end the check and the requests (their
  // scope, so that a request waiting for a busy session controller is answered at once), then,
  // once their answers are back, the subscriptions, then say that the task has ended.
  void Exit() {
    if (exiting_) return;
    exiting_ = true;
    core_->log->WithFields({{"name", name_}, {"hostname", hostname_}})
        ->Info("resource status stop");
    {
      std::lock_guard lock(timerMu_);
      timerStopped_ = true;
      timer_.Stop();
    }
    stopWatch_.Stop();
    EndCheck();
    workCancel_();
    Finish();
  }

  void Finish() {
    if (!exiting_ || finished_ || updating_ || deleting_) return;
    finished_ = true;
    Unsubscribe();
    core_->Publish(TopicResource{name_}, MsgControllerStopped{});
    core_->Unregister();
    self_.reset();
  }

  const std::shared_ptr<Core> core_;
  std::shared_ptr<StatusController> self_;  // set from the start until the end of the task
  asyncio::Strand strand_;
  std::shared_ptr<const S> session_;  // the task's own copy; replaced, never changed
  const std::string name_;
  const std::string hostname_;
  base::Context subCtx_;
  base::CancelFunc subCancel_;
  base::Context workCtx_;
  base::CancelFunc workCancel_;
  asyncio::DoneHandle stopWatch_;

  std::mutex timerMu_;
  base::Timer timer_;          // guarded by timerMu_
  bool timerStopped_ = false;  // guarded by timerMu_

  // On the strand.
  bool exiting_ = false;
  bool finished_ = false;
  bool checking_ = false;
  bool tickPending_ = false;
  base::CancelFunc checkCancel_;
  uint64_t checks_ = 0;  // the number of the check under way
  std::optional<UpdateRequest> pendingUpdate_;
  bool updating_ = false;  // an update under way
  bool pendingDelete_ = false;
  bool deleting_ = false;  // a deletion under way
};

template <typename S>
bool StartStatusController(Core& core, std::shared_ptr<const S> session) {
  std::string host = HostOf(session->url());
  if (host.empty()) base::Invariant("url " + base::Quote(session->url()) + " missing hostname");
  auto c = std::make_shared<StatusController<S>>(core.shared_from_this(), std::move(session),
                                                 std::move(host));
  return c->Start();
}

}  // namespace

bool Core::StartGuacamoleStatusController(std::shared_ptr<const GuacamoleSession> session) {
  return StartStatusController(*this, std::move(session));
}

bool Core::StartSshttydStatusController(std::shared_ptr<const SshttydSession> session) {
  return StartStatusController(*this, std::move(session));
}

void Core::StopStatusController(const std::string& name) {
  base::Chan<MsgControllerStopped> stopped_ch(0);
  base::CancelFunc cancel = notifier.SubscribeCancel(std::nullopt, TopicResource{name}, stopped_ch);
  if (Publish(TopicResource{name}, MsgDeleted{})) {
    base::Select({base::RecvCase(stopped_ch), base::DoneCase(stop)});
  }
  cancel();
}

}  // namespace tsyremote::protocol
