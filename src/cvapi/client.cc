#include "cvapi/client.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/rwlock.h"
#include "base/thread.h"
#include "base/timer.h"
#include "httputil/client.h"

namespace cvapi {
namespace {

struct State {
  Config config;
  std::shared_ptr<HTTPClient> client;
  std::shared_ptr<base::RWLock> client_mutex;
  std::optional<base::Context> client_context;
  base::CancelFunc client_cancel;
  std::shared_ptr<zem::ClientInterface> zem;
  std::shared_ptr<zemtsy::ClientInterface> zemtsy;
  std::shared_ptr<zemkal::ClientInterface> zemkal;
  std::shared_ptr<zemmirn::ClientInterface> zemmirn;
  std::shared_ptr<omlar::ClientInterface> omlar;

  bool Complete() const { return client && client_mutex && client_context; }
};

// Cancels one request when its state is retired and the grace period has passed.
class Watchdog {
 public:
  explicit Watchdog(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  static std::shared_ptr<Watchdog> Start(const State& st, base::CancelFunc cancel) {
    auto w = std::make_shared<Watchdog>(std::move(cancel));
    base::Duration grace = st.config.GracePeriod;
    std::weak_ptr<Watchdog> weak = w;
    auto handle = st.client_context->OnDone([weak, grace] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard l(self->mu_);
      if (self->stopped_) return;
      if (grace <= base::Duration::zero()) {
        self->cancel_();
      } else {
        self->timer_ = base::AfterFunc(grace, self->cancel_);
      }
    });
    std::lock_guard l(w->mu_);
    if (w->stopped_) return w;
    w->handle_ = std::move(handle);
    return w;
  }

  // Ends the request's scope and the watch over it.
  void Finish() {
    base::OnDoneHandle h;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      timer_.Stop();
      h = std::move(handle_);
    }
    h.Stop();
    cancel_();
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  base::CancelFunc cancel_;
  base::Timer timer_;          // guarded by mu_
  base::OnDoneHandle handle_;  // guarded by mu_
};

// A response body whose close also ends the request's scope.
class ReadCloserCanceler final : public base::ReadCloser, public httputil::AsyncReader {
 public:
  ReadCloserCanceler(std::unique_ptr<base::ReadCloser> body, std::shared_ptr<Watchdog> cancel)
      : body_(std::move(body)), cancel_(std::move(cancel)) {}
  ~ReadCloserCanceler() override { (void)Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override { return body_->Read(buf, n); }
  void ReadAsync(size_t max, httputil::BytesCallback done) override {
    httputil::ReadAsync(*body_, max, std::move(done));
  }
  base::Status Close() override {
    if (!cancel_) return base::Ok();
    base::Status st = body_->Close();
    auto c = std::move(cancel_);
    c->Finish();
    return st;
  }

 private:
  std::unique_ptr<base::ReadCloser> body_;
  std::shared_ptr<Watchdog> cancel_;
};

// The closer of one built state: once the state's scope has ended and every request holding
// its reader side has its answer's header, the state's idle connections are closed. Its thread
// belongs to the connection, which joins it.
struct Closer {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;

  static base::Result<Closer> Start(const base::Context& ctx, std::shared_ptr<base::RWLock> lock,
                                    std::shared_ptr<HTTPClient> client) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto t = base::StartThread(
        "cvapi connection closer",
        [ctx, lock = std::move(lock), client = std::move(client), done]() mutable {
          ctx.Wait();
          {
            std::unique_lock l(*lock);
            client->CloseIdleConnections();
          }
          client.reset();  // a last owner's close (which joins its threads) comes before done
          done->store(true);
        });
    if (!t) return base::Err(t.error());
    return Closer{std::move(*t), std::move(done)};
  }
};

// A request's reader side of its state's lock, let go when the answer's header is there, or
// when the completion that was to take it goes unrun (an executor stopped before its end).
class Hold {
 public:
  explicit Hold(std::shared_ptr<base::RWLock> lock) : lock_(std::move(lock)) {}
  ~Hold() { Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void Release() {
    if (!released_.exchange(true)) lock_->unlock_shared();
  }

 private:
  std::shared_ptr<base::RWLock> lock_;
  std::atomic<bool> released_{false};
};

// The answer of a request sent on a state: its body, when it has one, ends the request's scope
// when it is closed; else the scope ends now.
void Guard(base::Result<httputil::Response>& resp, const std::shared_ptr<Watchdog>& watchdog) {
  if (resp && resp->body && !httputil::IsNoBody(resp->body.get())) {
    resp->body = std::make_unique<ReadCloserCanceler>(std::move(resp->body), watchdog);
  } else {
    watchdog->Finish();
  }
}

}  // namespace

struct Client::Core : httputil::Doer {
  mutable std::mutex mutex;
  std::shared_ptr<State> state;  // guarded by mutex
  std::vector<Closer> closers;   // guarded by mutex: of every state built, until joined

  base::Result<httputil::Response> Do(const httputil::Request& req) override;
  void DoAsync(const httputil::Request& req, httputil::ResponseCallback done) override;
  base::Status Open(Config config, const std::shared_ptr<httputil::Doer>& self_doer);
  base::Status Close();
  std::shared_ptr<State> Snapshot() const {
    std::lock_guard l(mutex);
    return state;
  }
};

namespace {

// The doer the generated clients send through: the connection itself, whatever its state.
class ConnectionDoer final : public httputil::Doer {
 public:
  explicit ConnectionDoer(std::weak_ptr<Client::Core> core) : core_(std::move(core)) {}
  base::Result<httputil::Response> Do(const httputil::Request& req) override {
    auto core = core_.lock();
    if (!core) return base::Err(base::Canceled());
    return core->Do(req);
  }
  void DoAsync(const httputil::Request& req, httputil::ResponseCallback done) override {
    auto core = core_.lock();
    if (!core) return httputil::DeliverAsync(std::move(done), base::Err(base::Canceled()));
    core->DoAsync(req, std::move(done));
  }

 private:
  std::weak_ptr<Client::Core> core_;
};

base::Status Validate(const Config& c) {
  if (!c.Context) return base::Err("cvapi.Client missing context");
  if (c.BaseURL.empty()) return base::Err("cvapi.Client missing base url");
  if (auto err = c.Context->Err()) return base::Err(*err);
  return base::Ok();
}

template <typename Iface, typename Opt, typename NewFn, typename DoerOpt, typename UrlOpt,
          typename EditorOpt>
base::Status BuildOne(std::shared_ptr<Iface>& out, const Config& c, std::string_view base_path,
                      const std::shared_ptr<httputil::Doer>& doer, NewFn new_client,
                      DoerOpt with_doer, UrlOpt with_url, EditorOpt with_editor) {
  std::vector<Opt> opts{with_doer(doer), with_url(c.BaseURL + std::string(base_path))};
  if (c.RequestEditor) opts.push_back(with_editor(c.RequestEditor));
  auto r = new_client("", std::move(opts));
  if (!r) return base::Err(r.error());
  out = std::move(*r);
  return base::Ok();
}

#define CVAPI_BUILD(pkg, field, path)                \
  BuildOne<pkg::ClientInterface, pkg::ClientOption>( \
      st->field, c, path, doer, pkg::NewClient, pkg::WithDoer, pkg::WithBaseURL, pkg::WithEditor)

base::Result<std::shared_ptr<State>> Build(const Config& c,
                                           const std::shared_ptr<httputil::Doer>& doer,
                                           std::vector<Closer>& closers) {
  auto st = std::make_shared<State>();
  st->config = c;
  st->client_mutex = std::make_shared<base::RWLock>();
  auto [ctx, cancel] = base::WithCancel(*c.Context);
  st->client_context = ctx;
  st->client_cancel = cancel;
  if (c.ClientProvider) {
    auto client = c.ClientProvider(ctx);
    if (!client) {
      cancel();
      return base::Err(client.error());
    }
    st->client = std::move(*client);
  } else {
    st->client = httputil::DefaultClient();
  }
  auto closer = Closer::Start(ctx, st->client_mutex, st->client);
  if (!closer) {
    cancel();
    return base::Err(closer.error());
  }
  closers.push_back(std::move(*closer));
  base::Status built = CVAPI_BUILD(zem, zem, "/api/v3/zem/modules/");
  if (built) built = CVAPI_BUILD(zemtsy, zemtsy, "/api/v3/zem/tsy/");
  if (built) built = CVAPI_BUILD(zemkal, zemkal, "/api/v3/zem/kal/");
  if (built) built = CVAPI_BUILD(zemmirn, zemmirn, "/api/v3/zem/mirn/");
  if (built) built = CVAPI_BUILD(omlar, omlar, "/api/v3.7/");
  if (!built) {
    cancel();
    return base::Err(built.error());
  }
  return st;
}

#undef CVAPI_BUILD

}  // namespace

base::Status Client::Core::Open(Config config, const std::shared_ptr<httputil::Doer>& self_doer) {
  std::lock_guard l(mutex);
  // The closers of states retired earlier that have finished.
  std::erase_if(closers, [](Closer& c) {
    if (!c.done->load()) return false;
    c.thread.join();
    return true;
  });
  if (auto st = Validate(config); !st) return st;
  std::shared_ptr<State> old = std::move(state);
  state = nullptr;
  auto built = Build(config, self_doer, closers);
  if (!built) {
    state = std::move(old);
    return base::Err(built.error());
  }
  state = std::move(*built);
  if (old && old->client_cancel) old->client_cancel();
  return base::Ok();
}

base::Status Client::Core::Close() {
  std::vector<Closer> retired;
  {
    std::lock_guard l(mutex);
    if (state && state->client_cancel) state->client_cancel();
    state = nullptr;
    retired = std::move(closers);
    closers.clear();
  }
  // Every state is retired now, so each closer ends once the requests running on its state
  // have their headers: at most the grace period, after which they are cancelled.
  for (auto& c : retired) c.thread.join();
  return base::Ok();
}

base::Result<httputil::Response> Client::Core::Do(const httputil::Request& req) {
  auto [rctx, rcancel] = base::WithCancel(req.ctx);
  if (auto err = rctx.Err()) {
    rcancel();
    return base::Err(*err);
  }
  std::shared_ptr<State> st = Snapshot();
  if (!st || !st->Complete()) {
    rcancel();
    return base::Err(base::Canceled());
  }
  std::shared_lock hold(*st->client_mutex);
  if (auto err = st->client_context->Err()) {
    hold.unlock();
    rcancel();
    return base::Err(*err);
  }
  auto watchdog = Watchdog::Start(*st, rcancel);
  auto resp = st->client->Do(req.WithContext(rctx));
  hold.unlock();
  Guard(resp, watchdog);
  return resp;
}

void Client::Core::DoAsync(const httputil::Request& req, httputil::ResponseCallback done) {
  auto [rctx, rcancel] = base::WithCancel(req.ctx);
  auto refuse = [&](base::Error err) {
    rcancel();
    httputil::DeliverAsync(std::move(done), base::Err(std::move(err)));
  };
  if (auto err = rctx.Err()) return refuse(*err);
  std::shared_ptr<State> st = Snapshot();
  if (!st || !st->Complete()) return refuse(base::Canceled());
  // Only the closer of a retired state takes the writer side, so a hold refused now is one of
  // a state whose scope has ended.
  if (!st->client_mutex->try_lock_shared()) {
    return refuse(st->client_context->Err().value_or(base::Canceled()));
  }
  auto hold = std::make_shared<Hold>(st->client_mutex);
  if (auto err = st->client_context->Err()) {
    hold->Release();
    return refuse(*err);
  }
  auto watchdog = Watchdog::Start(*st, rcancel);
  st->client->DoAsync(req.WithContext(rctx), [hold, watchdog, done = std::move(done)](
                                                 base::Result<httputil::Response> resp) {
    hold->Release();
    Guard(resp, watchdog);
    done(std::move(resp));
  });
}

Client::Client() : core_(std::make_shared<Core>()) {}

Client::~Client() { (void)core_->Close(); }

base::Result<std::shared_ptr<Client>> Client::New(Config config) {
  auto c = std::make_shared<Client>();
  if (auto st = c->Open(std::move(config)); !st) return base::Err(st.error());
  return c;
}

base::Status Client::Open(Config config) {
  return core_->Open(std::move(config), std::make_shared<ConnectionDoer>(core_));
}

base::Status Client::Close() { return core_->Close(); }

base::Result<httputil::Response> Client::Do(const httputil::Request& req) { return core_->Do(req); }

void Client::DoAsync(const httputil::Request& req, httputil::ResponseCallback done) {
  core_->DoAsync(req, std::move(done));
}

std::shared_ptr<zem::ClientInterface> Client::ZEM() const {
  auto st = core_->Snapshot();
  return st ? st->zem : nullptr;
}
std::shared_ptr<zemtsy::ClientInterface> Client::ZEMTSY() const {
  auto st = core_->Snapshot();
  return st ? st->zemtsy : nullptr;
}
std::shared_ptr<zemkal::ClientInterface> Client::ZEMKAL() const {
  auto st = core_->Snapshot();
  return st ? st->zemkal : nullptr;
}
std::shared_ptr<zemmirn::ClientInterface> Client::ZEMMIRN() const {
  auto st = core_->Snapshot();
  return st ? st->zemmirn : nullptr;
}
std::shared_ptr<omlar::ClientInterface> Client::OMLAR() const {
  auto st = core_->Snapshot();
  return st ? st->omlar : nullptr;
}

}  // namespace cvapi
