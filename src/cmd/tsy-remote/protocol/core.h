// The session manager's state and operations, shared by the files of the package (not part of
// its interface). Docker (docker.h) makes one Core at Init and forwards to it.
//
// Locks: mu is held for reading while a task is registered and while a shared container's view
// is read, for writing while stop is ended and while such a view is replaced; nothing else is
// done under it. The store, the notifier, the heartbeat holds and the task registry keep locks
// of their own, never taken while mu is held.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "asyncio/ondone.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "brask/notifier.h"
#include "cmd/tsy-remote/protocol/docker.h"
#include "crypto/password.h"
#include "dockerapi/engine.h"
#include "logutil/logger.h"

namespace tsyremote::protocol {

using namespace std::chrono_literals;

// Limits of the manager's work.
inline constexpr base::Duration kSessionLimit = 300s;           // one creation or deletion
inline constexpr base::Duration kCheckLimit = 300s;             // a shared container on request
inline constexpr base::Duration kPassLimit = 180s;              // a shared-container pass
inline constexpr base::Duration kStatusCheckLimit = 180s;       // a session's status check
inline constexpr base::Duration kRemoveLimit = 60s;             // removing one container
inline constexpr base::Duration kRemoveContainersLimit = 180s;  // removing leftovers
// At most this many sessions of each kind exist after a creation.
inline constexpr size_t kGuacamoleSessionLimit = 1;
inline constexpr size_t kSshttydSessionLimit = 100;

inline constexpr const char* kLabelModuleName = "com.vantrel.pellix.module.name";
inline constexpr const char* kLabelModuleVersion = "com.vantrel.pellix.module.version";
inline constexpr const char* kLabelOwner = "com.vantrel.pellix.config.owner";
inline constexpr const char* kLabelType = "com.vantrel.pellix.config.type";
inline constexpr const char* kTypeGuacamole = "guacamole";
inline constexpr const char* kTypeGuacd = "guacd";
inline constexpr const char* kTypeSshttyd = "sshttyd";
inline constexpr const char* kNetwork = "bridge";

// Notifier messages: only their kind counts.
struct MsgHeartbeat {};
struct MsgDeleted {};
struct MsgControllerStopped {};

// Notifier topics: a host name (traffic for it was seen) and a session's name (its status task
// is to end; it has ended).
struct TopicHostname {
  std::string host;
  bool operator==(const TopicHostname&) const = default;
};
struct TopicResource {
  std::string name;
  bool operator==(const TopicResource&) const = default;
};

}  // namespace tsyremote::protocol

template <>
struct std::hash<tsyremote::protocol::TopicHostname> {
  size_t operator()(const tsyremote::protocol::TopicHostname& t) const {
    return std::hash<std::string>{}(t.host);
  }
};
template <>
struct std::hash<tsyremote::protocol::TopicResource> {
  size_t operator()(const tsyremote::protocol::TopicResource& t) const {
    return std::hash<std::string>{}(t.name);
  }
};

namespace tsyremote::protocol {

// A done signal: closed once, never sent on.
using Done = base::Chan<bool>;

// One request to a controller, answered once: by the controller when it has done the work, or
// at once with the status of the caller's scope ("service stopped" at the manager's stop) when
// that ends first. The controller's late answer is then dropped, and a record answered before
// the controller took it is skipped.
template <typename Req, typename Res>
class Request : public std::enable_shared_from_this<Request<Req, Res>> {
 public:
  using Result = base::Result<Res>;
  using DoneFunc = std::function<void(Result)>;

  Request(Req r, DoneFunc done) : req(std::move(r)), done_(std::move(done)) {}

  const Req req;

  // Answers the caller at the end of ctx or of stop, whichever comes first, unless the record
  // has been answered already.
  void Watch(const base::Context& ctx, const base::Context& stop);
  // For the controller: false when the record has been answered (it is skipped).
  bool Take() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(done_);
  }
  // Answers the caller, on the calling thread; later answers are dropped.
  void Answer(Result r);

 private:
  std::mutex mu_;
  DoneFunc done_;                               // empty once answered; guarded by mu_
  asyncio::DoneHandle scopeWatch_, stopWatch_;  // guarded by mu_
};

// The records waiting for a controller, oldest first, and the wake-up of the controller's wait.
template <typename R>
class RequestQueue {
 public:
  void Push(std::shared_ptr<R> rec) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(rec));
  }
  // The oldest record that is still to be answered, or null.
  std::shared_ptr<R> Take() {
    std::lock_guard lock(mu_);
    while (!queue_.empty()) {
      auto rec = std::move(queue_.front());
      queue_.pop_front();
      if (rec->Take()) return rec;
    }
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::deque<std::shared_ptr<R>> queue_;
};

// The messages of a kind of session (GuacamoleSession, SshttydSession), for the code that both
// kinds share.
template <typename S>
struct SessionTypes;

template <>
struct SessionTypes<GuacamoleSession> {
  using CreateRequest = CreateGuacamoleSessionRequest;
  using UpdateRequest = UpdateGuacamoleSessionRequest;
  using DeleteRequest = DeleteGuacamoleSessionRequest;
  using ListResponse = ListGuacamoleSessionsResponse;
  static const GuacamoleSession& Of(const UpdateRequest& r) { return r.guacamole_session(); }
  static GuacamoleSession* MutableOf(UpdateRequest& r) { return r.mutable_guacamole_session(); }
  static GuacamoleSession* Add(ListResponse& r) { return r.add_guacamole_sessions(); }
};

template <>
struct SessionTypes<SshttydSession> {
  using CreateRequest = CreateSshttydSessionRequest;
  using UpdateRequest = UpdateSshttydSessionRequest;
  using DeleteRequest = DeleteSshttydSessionRequest;
  using ListResponse = ListSshttydSessionsResponse;
  static const SshttydSession& Of(const UpdateRequest& r) { return r.sshttyd_session(); }
  static SshttydSession* MutableOf(UpdateRequest& r) { return r.mutable_sshttyd_session(); }
  static SshttydSession* Add(ListResponse& r) { return r.add_sshttyd_sessions(); }
};

template <typename S>
using CreateRecord = Request<typename SessionTypes<S>::CreateRequest, S>;
template <typename S>
using UpdateRecord = Request<typename SessionTypes<S>::UpdateRequest, S>;
template <typename S>
using DeleteRecord = Request<typename SessionTypes<S>::DeleteRequest, Empty>;
// A shared container's check: the recorded container, with the error of its latest inspection.
using CheckRecord =
    Request<std::monostate, dockerapi::Checked<dockerapi::ContainerInspectResponse>>;

// The answer of a request to a controller.
template <typename Res>
using Completion = std::function<void(base::Result<Res>)>;

// The queues of a session controller and the count of creations under way (the caller's part
// until it is answered, the controller's while it creates).
template <typename S>
struct SessionQueues {
  RequestQueue<CreateRecord<S>> create;
  RequestQueue<UpdateRecord<S>> update;
  RequestQueue<DeleteRecord<S>> del;
  Done wake{1};  // holds a value while a record may be waiting
  std::atomic<uint32_t> creating{0};
};

// A shared-container controller's queue and its view of its container. The view is written by
// the controller under mu (writing) and read by others under mu (reading).
struct DaemonState {
  RequestQueue<CheckRecord> check;
  Done wake{1};
  std::optional<dockerapi::ContainerInspectResponse> container;
  std::optional<base::Error> err;
};

using StoredResource =
    std::variant<std::shared_ptr<const GuacamoleSession>, std::shared_ptr<const SshttydSession>>;

// A count of running tasks with a wait for zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// The threads of the manager's tasks, joined: each finished one by the next start, all at
// Close.
class Threads {
 public:
  // An error, and fn not run, when the system refuses the thread.
  base::Status Go(std::function<void()> fn);
  void JoinAll();

 private:
  void JoinFinished(std::unique_lock<std::mutex>& lock);
  std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, std::thread> running_;
  std::vector<uint64_t> finished_;
};

// Which shared container a daemon controller keeps.
struct DaemonKind;

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(const Docker& d);

  // Settings, copied from the Docker record at Init.
  logutil::FieldLoggerPtr log;
  const SessionSettings settings;
  dockerapi::Engine engine;
  crypto::PasswordGenerator passwords;
  Timing timing;
  base::TimeSource& time;

  std::shared_mutex mu;
  std::mutex closeMu;
  WaitGroup wg;
  Threads threads;
  base::Context stop;  // ends at Close
  base::CancelFunc stopCancel;
  std::atomic<bool> stopped{false};  // stop has ended; set under mu (writing)

  std::shared_mutex resourcesMu;
  std::map<std::string, StoredResource> resources;

  brask::Notifier notifier;

  SessionQueues<GuacamoleSession> guacamoleSession;
  DaemonState guacd;
  SessionQueues<SshttydSession> sshttydSession;
  DaemonState sshttyd;
  // The queues of the kind S: guacamoleSession or sshttydSession.
  template <typename S>
  SessionQueues<S>& Queues();

  // Per-host heartbeat holds: pending is true when heartbeats arrived during the hold.
  struct Hold {
    bool pending = false;
    base::Timer timer;
  };
  std::mutex holdsMu;
  bool holdsClosed = false;
  std::unordered_map<std::string, Hold> holds;

  // Start and stop.
  void Init();
  base::Status Close();

  // Registers a task without a thread of its own (a status task): false once stop has ended.
  // Each true is matched by one Unregister.
  bool Register();
  void Unregister() { wg.Done(); }
  // Runs work on a registered thread; answers its done signal, or none once stop has ended;
  // an error when the system refuses the thread.
  base::Result<std::optional<Done>> Start(std::function<void()> work);

  // Queues rec for the controller that wake wakes, answered as Request says.
  template <typename R>
  void Ask(const base::Context& ctx, RequestQueue<R>& queue, const Done& wake,
           const std::shared_ptr<R>& rec);
  // A scope not derived from any caller that ends after limit or at the stop.
  std::pair<base::Context, base::CancelFunc> BackgroundContext(base::Duration limit);

  // Publishes msg under topic on a task of its own; answers its done signal, or none once the
  // manager has stopped.
  template <typename Topic, typename Msg>
  std::optional<Done> Publish(Topic topic, Msg msg);
  void PublishHostnameHeartbeat(const std::string& host);
  // With holdsMu held: the hold of host ends after the hold time.
  void ArmHold(Hold& hold, const std::string& host);
  void HoldEnded(const std::string& host);
  void LogResourceHeartbeat(const std::string& name, const pellix::tessary::Condition& c);

  // The session store.
  template <typename S>
  std::optional<std::shared_ptr<const S>> LoadSession(const std::string& name);
  std::string StoreResource(StoredResource record);
  void DeleteResource(const std::string& name);
  // Visits a snapshot of the store, in no fixed order, until fn answers false.
  void RangeResources(const std::function<bool(const std::string&, const StoredResource&)>& fn);

  // Containers.
  base::Result<dockerapi::StringMap> BuildLabels(const std::string& type) const;
  base::Result<std::vector<dockerapi::Container>> ListContainers(const base::Context& ctx,
                                                                 const dockerapi::Filters& f);
  base::Status RemoveContainer(const base::Context& ctx, const std::string& id);
  base::Status RemoveContainerWithTimeout(const std::string& id, const std::string& method);
  void RemoveContainers(const std::string& type);
  // Logs the engine's warnings of a creation.
  void LogCreateWarnings(const dockerapi::ContainerCreateResponse& r, const std::string& method);

  // Either kind of session (sessions.cc), S being GuacamoleSession or SshttydSession. Reads
  // go to the store; changes are requests to the kind's controller.
  template <typename S>
  base::Result<typename SessionTypes<S>::ListResponse> ListSessions(const base::Context& ctx);
  template <typename S>
  base::Result<S> GetSession(const std::string& name);
  // The changes complete through done when the controller has made them (or at once with the
  // status of the caller's scope, or "service stopped"); done must not block.
  template <typename S>
  void CreateSession(const base::Context& ctx, const typename SessionTypes<S>::CreateRequest& req,
                     Completion<S> done);
  template <typename S>
  void UpdateSession(const base::Context& ctx, const typename SessionTypes<S>::UpdateRequest& req,
                     Completion<S> done);
  template <typename S>
  void DeleteSession(const base::Context& ctx, const typename SessionTypes<S>::DeleteRequest& req,
                     Completion<Empty> done);
  // The controller task of the kind: its requests, one at a time, until the stop.
  template <typename S>
  void SessionController();
  template <typename S>
  base::Result<S> UpdateSessionOnController(const typename SessionTypes<S>::UpdateRequest& req);
  template <typename S>
  base::Result<Empty> DeleteSessionWithContext(const base::Context& ctx,
                                               const typename SessionTypes<S>::DeleteRequest& req);
  // With limit or more sessions of the kind, deletes one: the first inactive one, else the
  // oldest.
  template <typename S>
  base::Status DeleteExistingSessionIfLimitReached(const base::Context& ctx, size_t limit);
  // The sessions of the kind, oldest first; the scope's status once ctx has ended.
  template <typename S>
  base::Result<std::vector<std::shared_ptr<const S>>> SortedSessions(const base::Context& ctx);

  // Guacamole sessions (guacamole.cc). Their controller removes the leftover containers of
  // their type before and after it runs.
  void GuacamoleSessionController();
  base::Result<GuacamoleSession> CreateSessionOnController(
      const CreateGuacamoleSessionRequest& req);
  base::Result<std::string> CreateGuacamoleContainer(const base::Context& ctx,
                                                     const std::string& guacdAddress);
  // The session of the created container id (its name, create time and a new password).
  base::Result<std::shared_ptr<GuacamoleSession>> NewGuacamoleSession(const base::Context& ctx,
                                                                      const std::string& id,
                                                                      const GuacamoleSession& in);
  // Writes the session's user mapping into the container, starts it, and returns its address.
  base::Result<std::string> StartGuacamoleContainer(const base::Context& ctx, const std::string& id,
                                                    const GuacamoleSession& session);

  // Web-terminal sessions (sshttyd.cc).
  base::Result<SshttydSession> CreateSessionOnController(const CreateSshttydSessionRequest& req);

  // The shared containers (daemon.cc).
  const DaemonKind& GuacdKind();
  const DaemonKind& SshttydKind();
  void DaemonController(const DaemonKind& kind);
  dockerapi::Checked<dockerapi::ContainerInspectResponse> CheckDaemon(const base::Context& ctx,
                                                                      const DaemonKind& kind);
  // The container's address on the bridge; the recorded one when the latest inspection failed.
  base::Result<std::string> DaemonHostname(const base::Context& ctx, const DaemonKind& kind);
  // The recorded view: "guacd not running" / "sshttyd not running" when there is none.
  dockerapi::Checked<std::optional<dockerapi::ContainerInspectResponse>> GetDaemon(
      const DaemonKind& kind);

  // Status tasks (status.cc).
  bool StartGuacamoleStatusController(std::shared_ptr<const GuacamoleSession> session);
  bool StartSshttydStatusController(std::shared_ptr<const SshttydSession> session);
  // Waits until the status task of name has ended (or the stop), after telling it to end.
  void StopStatusController(const std::string& name);
};

template <>
inline SessionQueues<GuacamoleSession>& Core::Queues<GuacamoleSession>() {
  return guacamoleSession;
}
template <>
inline SessionQueues<SshttydSession>& Core::Queues<SshttydSession>() {
  return sshttydSession;
}

// Runs fn on every way out unless it was dismissed.
class Cleanup {
 public:
  explicit Cleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Cleanup() {
    if (fn_) fn_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

// err through the status mapping with the operation's code.
base::Error Mapped(grpc::StatusCode code, const base::Error& err);

// Errors of the request protocol.
base::Error ServiceStopped();  // CANCELLED "service stopped"
// The status of a scope's end: DEADLINE_EXCEEDED or CANCELLED with the scope's text.
base::Error ScopeError(const base::Context& ctx);
// NOT_FOUND "resource %q not found".
base::Error ResourceNotFound(const std::string& name);
// INVALID_ARGUMENT "invalid update mask: %q" with the paths as a list of quoted texts.
base::Error InvalidUpdateMask(const google::protobuf::RepeatedPtrField<std::string>& paths);

// The time as a protocol time stamp, and back.
google::protobuf::Timestamp ToTimestamp(base::SysTime t);
base::SysTime FromTimestamp(const google::protobuf::Timestamp& ts);
// a before b: the earlier creation time, then the smaller name.
template <typename S>
bool LessResourceCreateTime(const S& a, const S& b);
// Stops the program unless key, the record's name and parent + "/" + its id agree.
void ValidateResource(const std::string& key, const StoredResource& record);

template <typename Req, typename Res>
void Request<Req, Res>::Watch(const base::Context& ctx, const base::Context& stop) {
  std::weak_ptr<Request> weak = this->weak_from_this();
  auto scope = asyncio::PostOnDone(ctx, asyncio::Shared(), [weak, ctx] {
    if (auto rec = weak.lock()) rec->Answer(base::Err(ScopeError(ctx)));
  });
  auto stopped = asyncio::PostOnDone(stop, asyncio::Shared(), [weak] {
    if (auto rec = weak.lock()) rec->Answer(base::Err(ServiceStopped()));
  });
  std::unique_lock lock(mu_);
  if (!done_) return;  // answered already: the handles go (and stop) after the lock
  scopeWatch_ = std::move(scope);
  stopWatch_ = std::move(stopped);
}

template <typename Req, typename Res>
void Request<Req, Res>::Answer(Result r) {
  DoneFunc done;
  asyncio::DoneHandle scope, stopped;
  {
    std::lock_guard lock(mu_);
    if (!done_) return;
    done = std::exchange(done_, nullptr);
    scope = std::move(scopeWatch_);
    stopped = std::move(stopWatch_);
  }
  scope.Stop();
  stopped.Stop();
  done(std::move(r));
}

template <typename R>
void Core::Ask(const base::Context& ctx, RequestQueue<R>& queue, const Done& wake,
               const std::shared_ptr<R>& rec) {
  rec->Watch(ctx, stop);
  queue.Push(rec);
  (void)wake.TrySend(true);  // a value already there wakes the controller just as well
}

template <typename Topic, typename Msg>
std::optional<Done> Core::Publish(Topic topic, Msg msg) {
  auto done = Start([self = shared_from_this(), topic = std::move(topic), msg = std::move(msg)] {
    self->notifier.PublishContext(self->stop, brask::Key(topic), msg);
  });
  if (done) return *done;
  // A publication whose thread the system refuses is dropped, not run here: the publishers are
  // timers and strands that must not block, and a heartbeat comes again.
  log->WithError(done.error())->Error("publish error");
  return std::nullopt;
}

}  // namespace tsyremote::protocol
