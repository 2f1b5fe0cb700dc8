#include "cmd/depot-api/server/api.h"

#include <cstdio>
#include <mutex>

#include "base/quote.h"
#include "httpserve/content.h"
#include "objstore/filesystem.h"

namespace depotapi::server {

namespace {

constexpr base::Duration kRequestTimeout = std::chrono::minutes(30);

// Ends a scope when it goes out of reach.
struct CancelAtEnd {
  base::CancelFunc f;
  CancelAtEnd() = default;
  explicit CancelAtEnd(base::CancelFunc c) : f(std::move(c)) {}
  CancelAtEnd(CancelAtEnd&& o) noexcept : f(std::move(o.f)) { o.f = nullptr; }
  CancelAtEnd& operator=(CancelAtEnd&&) = delete;
  ~CancelAtEnd() {
    if (f) f();
  }
};

// A loaded object as the content of an answer. It keeps the request's scope (and with it any
// response cache) until the content has been sent, then closes the object and ends the scope.
class ObjectContent final : public httpserve::Content {
 public:
  ObjectContent(objstore::ObjectPtr o, CancelAtEnd cache, CancelAtEnd request)
      : o_(std::move(o)), cache_(std::move(cache)), request_(std::move(request)) {}
  ~ObjectContent() override { (void)o_->Close(); }

  int FileDescriptor() override { return o_->FileDescriptor(); }

  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    std::lock_guard lock(mu_);
    if (offset != pos_) {
      auto at = o_->Seek(offset, SEEK_SET);
      if (!at) return base::Err(at.error());
      pos_ = *at;
    }
    auto got = o_->Read(buf, n);
    if (got) pos_ += static_cast<int64_t>(*got);
    return got;
  }

  objstore::Object& object() { return *o_; }

 private:
  std::mutex mu_;
  objstore::ObjectPtr o_;
  CancelAtEnd cache_;
  CancelAtEnd request_;
  int64_t pos_ = 0;
};

void Reply(httpserve::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(status);
  (void)w.Write(text);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    const size_t n = base::DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

base::Status CheckKey(std::string_view key) {
  auto refuse = [&](std::string_view why) {
    return base::Err("server.API " + std::string(why) + ": " + base::Quote(key),
                     base::ErrorKind::kInvalidArgument);
  };
  if (key.find('\0') != std::string_view::npos) return refuse("key with a NUL byte");
  if (!ValidUTF8(key)) return refuse("key that is not UTF-8");
  std::string_view last;
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    std::string_view seg = key.substr(i, j - i);
    if (seg == "." || seg == "..") return refuse("key with a dot segment");
    if (!seg.empty()) last = seg;
    i = j + 1;
  }
  if (!last.empty() && !key.ends_with('/') && objstore::IsTempFileName(last)) {
    return refuse("key of a temporary file");
  }
  return base::Ok();
}

void API::ServeHTTP(httpserve::ResponseWriter& w, httpserve::Request& r) {
  if (MiddlewareHandler(w, r)) return;
  if (r.method == "GET" || r.method == "HEAD") return GetHandler(w, r);
  if (r.method == "POST") return PostHandler(w, r);
  if (r.method == "DELETE") return DeleteHandler(w, r);
  w.WriteHeader(501);
}

bool API::ServeWithoutWaiting(httpserve::ResponseWriter& w, httpserve::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  if (MiddlewareHandler(w, r)) return true;
  return Get(w, r, true);
}

bool API::MiddlewareHandler(httpserve::ResponseWriter& w, httpserve::Request&) {
  w.Header().Set("Cache-Control", "public, no-cache");
  return false;
}

void API::GetHandler(httpserve::ResponseWriter& w, httpserve::Request& r) {
  (void)Get(w, r, false);
}

bool API::Get(httpserve::ResponseWriter& w, httpserve::Request& r, bool no_wait) {
  if (auto st = CheckKey(r.path); !st) {
    Reply(w, 400, st.error().Text());
    return true;
  }
  // A load that must not wait is over at once: it needs no deadline of its own, and no response
  // cache of the file store, which is never asked without waiting.
  base::Context ctx;
  CancelAtEnd request_end;
  CancelAtEnd cache_end;
  if (no_wait) {
    ctx = objstore::WithoutWaiting(r.ctx);
  } else {
    auto [request_ctx, cancel] = base::WithTimeout(r.ctx, kRequestTimeout);
    request_end.f = cancel;
    ctx = request_ctx;
    if (r.method == "GET") {
      auto [cached, end] = ConfigureCache(ctx);
      ctx = cached;
      cache_end.f = end;
    }
  }
  auto o = Data->Load(ctx, r.path);
  if (!o && no_wait && objstore::IsWouldWait(o.error())) return false;
  if (!o) {
    Reply(w, 400, o.error().Text());
    return true;
  }
  if (!*o) {
    Reply(w, 404, "Not Found");
    return true;
  }

  auto content =
      std::make_shared<ObjectContent>(std::move(*o), std::move(cache_end), std::move(request_end));
  objstore::Object& obj = content->object();
  httputil::Header& h = w.Header();
  if (std::string strong = obj.StrongETag(); !strong.empty()) {
    h.Set("ETag", "\"" + strong + "\"");
  } else if (std::string weak = obj.WeakETag(); !weak.empty()) {
    h.Set("ETag", "W/\"" + weak + "\"");
  }
  if (std::string type = obj.ContentType(); !type.empty()) h.Set("Content-Type", type);
  if (std::string disp = obj.ContentDisposition(); !disp.empty()) {
    h.Set("Content-Disposition", disp);
  }
  // The size, by seeking to the end and back.
  auto size = obj.Seek(0, SEEK_END);
  if (size) {
    auto back = obj.Seek(0, SEEK_SET);
    if (!back) size = base::Err(back.error());
  }
  if (!size) {
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(500);
    (void)w.Write(size.error().Text() + "\n");
    return true;
  }
  httpserve::ServeContent(w, r, obj.LastModified(), *size, content);
  return true;
}

void API::PostHandler(httpserve::ResponseWriter& w, httpserve::Request& r) {
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kRequestTimeout);
  CancelAtEnd request_end(cancel);
  if (auto st = CheckKey(r.path); !st) return Reply(w, 400, st.error().Text());
  if (Resumable && !r.Query("resumableIdentifier").empty()) {
    StoreFunc store = [this, key = r.path](const base::Context& c, base::Reader* body) {
      return Data->Store(c, key, body);
    };
    Resumable(ctx, store, w, r);
    return;
  }
  base::Status st = Data->Store(ctx, r.path, &r.Body());
  if (!st) return Reply(w, 400, st.error().Text());
  Reply(w, 200, "OK");
}

void API::DeleteHandler(httpserve::ResponseWriter& w, httpserve::Request& r) {
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kRequestTimeout);
  CancelAtEnd request_end(cancel);
  if (auto st = CheckKey(r.path); !st) return Reply(w, 400, st.error().Text());
  base::Status st = Data->Store(ctx, r.path, nullptr);
  if (!st) return Reply(w, 400, st.error().Text());
  Reply(w, 200, "OK");
}

}  // namespace depotapi::server
