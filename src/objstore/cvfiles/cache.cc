#include "objstore/cvfiles/cache.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/io.h"
#include "base/process.h"

namespace cvfiles {

namespace {

// A kept answer: everything but the body, and the whole body.
struct CacheResponse {
  httputil::Response head;  // body unset
  std::string body;

  httputil::Response New() const {
    httputil::Response r;
    r.status_code = head.status_code;
    r.status = head.status;
    r.proto = head.proto;
    r.header = head.header;
    r.content_length = head.content_length;
    r.body = std::make_unique<base::StringReader>(body);
    return r;
  }
};

struct CacheState {
  std::mutex mu;
  std::optional<std::map<std::string, CacheResponse>> data{std::in_place};  // nullopt: off
  // Set when the scope ends. The scope's end must not wait for a request in flight, so
  // whoever holds mu then drops the data once it lets go of mu.
  std::atomic<bool> ended{false};
  base::OnDoneHandle on_done;

  // With mu held.
  void DropIfEnded() {
    if (ended.load()) data.reset();
  }
};

const base::ContextKey<std::shared_ptr<CacheState>> kCacheKey{"cvfiles.cache"};

class CacheClient final : public httputil::Doer {
 public:
  CacheClient(std::shared_ptr<httputil::Doer> doer, std::shared_ptr<CacheState> cache)
      : doer_(std::move(doer)), cache_(std::move(cache)) {}

  base::Result<httputil::Response> Do(const httputil::Request& req) override {
    std::unique_lock lock(cache_->mu);
    cache_->DropIfEnded();
    if (!cache_->data) {
      lock.unlock();
      return doer_->Do(req);
    }
    auto& data = *cache_->data;
    const bool head = req.method == "HEAD";
    const bool get = head || req.method == "GET";
    const std::string key = req.url.String();

    base::Result<httputil::Response> resp = base::Err("unset");
    auto kept = data.find(key);
    if (get && kept != data.end()) {
      resp = kept->second.New();
    } else {
      if (kept != data.end()) data.erase(kept);
      if (head) {
        httputil::Request as_get = req;
        as_get.method = "GET";
        resp = doer_->Do(as_get);
      } else {
        resp = doer_->Do(req);
      }
      if (resp && get && resp->status_code == 200) {
        auto body = base::ReadAll(*resp->body);
        httputil::DrainAndClose(*resp);
        if (body) {
          CacheResponse c;
          c.head.status_code = resp->status_code;
          c.head.status = resp->status;
          c.head.proto = resp->proto;
          c.head.header = resp->header;
          c.head.content_length = resp->content_length;
          c.body = std::move(*body);
          resp = c.New();
          data[key] = std::move(c);
        } else {
          // The reading error is the answer, for a GET and for a HEAD sent as one alike.
          resp = base::Err(body.error());
        }
      }
    }
    if (head && resp && resp->body) {
      httputil::DrainAndClose(*resp);
      resp->body = httputil::NoBody();
    }
    lock.unlock();
    if (cache_->ended.load()) {
      std::lock_guard relock(cache_->mu);
      cache_->data.reset();
    }
    return resp;
  }

 private:
  std::shared_ptr<httputil::Doer> doer_;
  std::shared_ptr<CacheState> cache_;
};

}  // namespace

std::pair<base::Context, base::CancelFunc> Cache(const base::Context& ctx) {
  if (ctx.Value(kCacheKey) != nullptr)
    base::Invariant("cvfiles.Cache scope already carries a cache");
  auto state = std::make_shared<CacheState>();
  auto [child, cancel] = base::WithCancel(base::WithValue(ctx, kCacheKey, state));
  std::weak_ptr<CacheState> weak = state;
  state->on_done = child.OnDone([weak] {
    if (auto s = weak.lock()) {
      s->ended.store(true);
      std::unique_lock lock(s->mu, std::try_to_lock);
      if (lock.owns_lock()) s->data.reset();
    }
  });
  return {child, cancel};
}

namespace internal {

std::shared_ptr<httputil::Doer> CachedDoer(const base::Context& ctx,
                                           std::shared_ptr<httputil::Doer> doer) {
  const std::shared_ptr<CacheState>* c = ctx.Value(kCacheKey);
  if (c == nullptr) return doer;
  return std::make_shared<CacheClient>(std::move(doer), *c);
}

}  // namespace internal

}  // namespace cvfiles
