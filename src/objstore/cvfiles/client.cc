#include "objstore/cvfiles/client.h"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/process.h"
#include "base/quote.h"
#include "httputil/client.h"
#include "httputil/wire.h"
#include "objstore/cvfiles/cache.h"

namespace cvfiles {

namespace internal {

base::Result<size_t> LimitedReader::Read(char* buf, size_t n) {
  if (n_ < 0) return base::Err(err_);
  size_t want = std::min<uint64_t>(n, static_cast<uint64_t>(n_) + 1);
  auto got = r_.Read(buf, want);
  if (!got) return got;
  n_ -= static_cast<int64_t>(*got);
  if (n_ < 0) return base::Err(err_);  // at least one byte beyond the limit
  return got;
}

base::Result<objstore::Time> ParseHTTPDate(std::string_view text) {
  if (auto t = httputil::ParseHTTPDate(text)) return objstore::Time(std::chrono::seconds(*t));
  return base::Err("parsing time " + base::Quote(text) + ": not an HTTP date",
                   base::ErrorKind::kInvalidArgument);
}

}  // namespace internal

namespace {

std::string Sprintf(const char* fmt, long long a, long long b = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

base::Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return base::Err(
        "strconv.ParseInt: parsing " + base::Quote(s) + ": " +
            (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"),
        base::ErrorKind::kInvalidArgument);
  }
  return v;
}

struct Meta {
  int64_t content_length = 0;
  objstore::Time last_modified;
  std::string strong_etag;
};

// The three headers every object answer carries.
base::Result<Meta> ReadHeaders(const httputil::Header& h) {
  Meta m;
  auto n = ParseInt(h.Get("Content-Length"));
  if (!n) return base::Err(n.error());
  if (*n < 0) return base::Err(Sprintf("cvfiles.Client unexpected content length: %lld", *n));
  m.content_length = *n;
  auto t = internal::ParseHTTPDate(h.Get("Last-Modified"));
  if (!t) return base::Err(t.error());
  m.last_modified = *t;
  std::string etag = h.Get("ETag");
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') {
    return base::Err("cvfiles.Client invalid strong etag: " + etag);
  }
  m.strong_etag = etag.substr(1, etag.size() - 2);
  return m;
}

// A reader the caller owns, for a request that shares it.
std::shared_ptr<base::Reader> Borrow(base::Reader* r) {
  return std::shared_ptr<base::Reader>(r, [](base::Reader*) {});
}

// The bytes left in a reader whose length is known, or -1.
int64_t KnownLength(base::Reader* r) {
  auto* sr = dynamic_cast<base::StringReader*>(r);
  if (sr == nullptr) return -1;
  auto cur = sr->Seek(0, SEEK_CUR);
  auto end = sr->Seek(0, SEEK_END);
  if (!cur || !end) return -1;
  (void)sr->Seek(*cur, SEEK_SET);
  return *end - *cur;
}

// The object of a load: holds no connection until it is read.
class LazyObject final : public objstore::Object {
 public:
  LazyObject(Client client, base::Context ctx, std::string key, Meta meta)
      : client_(std::move(client)), ctx_(std::move(ctx)), key_(std::move(key)), meta_(meta) {}
  ~LazyObject() override {
    std::lock_guard lock(mu_);
    (void)CloseBody();
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard lock(mu_);
    if (!body_ && !at_end_) {
      if (auto s = Open(); !s) return base::Err(s.error());
    }
    if (at_end_) return base::Err(base::EndOfFile());
    auto got = body_->Read(buf, n);
    if (got) index_ += static_cast<int64_t>(*got);
    return got;
  }

  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    std::lock_guard lock(mu_);
    int64_t distance;
    switch (whence) {
      case SEEK_SET:
        distance = offset - index_;
        break;
      case SEEK_CUR:
        distance = offset;
        break;
      case SEEK_END:
        distance = offset + meta_.content_length - index_;
        break;
      default:
        return base::Err(Sprintf("cvfiles.Client invalid whence: %lld", whence));
    }
    return Skip(distance);
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    return CloseBody();
  }

  std::optional<objstore::Time> LastModified() override {
    std::lock_guard lock(mu_);
    return meta_.last_modified;
  }
  std::string StrongETag() override {
    std::lock_guard lock(mu_);
    return meta_.strong_etag;
  }
  std::string WeakETag() override { return ""; }
  std::string ContentType() override { return ""; }
  std::string ContentDisposition() override { return ""; }

 private:
  // GETs the content from its start. With mu_ held.
  base::Status Open() {
    if (body_ || at_end_) return base::Err("cvfiles.Client body already open");
    if (auto s = CloseBody(); !s) return s;
    auto [ctx, cancel] = base::WithCancel(ctx_);
    cancel_ = cancel;
    auto resp = client_.Do(ctx, "GET", key_, nullptr);
    if (!resp) {
      (void)CloseBody();
      return base::Err(resp.error());
    }
    if (resp->status_code != 200) {
      httputil::DrainAndClose(*resp);
      (void)CloseBody();
      return base::Err("cvfiles.Client unexpected status: " + resp->status);
    }
    body_ = std::move(resp->body);
    auto meta = ReadHeaders(resp->header);
    if (!meta) {
      (void)CloseBody();
      return base::Err(meta.error());
    }
    meta_ = *meta;
    index_ = 0;
    return base::Ok();
  }

  // Ends the GET and forgets its body; the position goes back to 0. With mu_ held.
  base::Status CloseBody() {
    index_ = 0;
    at_end_ = false;
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    if (body_) {
      char buf[16384];
      for (int i = 0; i < 256; ++i) {
        if (!body_->Read(buf, sizeof buf)) break;
      }
      if (auto s = body_->Close(); !s) return s;
      body_.reset();
    }
    return base::Ok();
  }

  // Moves the position by distance. With mu_ held.
  base::Result<int64_t> Skip(int64_t distance) {
    const int64_t target = index_ + distance;
    if (target < 0) {
      return base::Err(
          Sprintf("cvfiles.Client skipping %lld when at %lld is illegal", distance, index_));
    }
    if (target < index_) {
      if (auto s = CloseBody(); !s) return base::Err(s.error());
      return Skip(target);
    }
    if (target == index_) return index_;
    if (target < meta_.content_length) {
      if (!body_) {
        if (auto s = Open(); !s) return base::Err(s.error());
      }
      const int64_t want = target - index_;
      int64_t done = 0;
      std::vector<char> buf(std::min<int64_t>(want, 256 << 10));
      while (done < want) {
        auto got = body_->Read(buf.data(), std::min<int64_t>(want - done, buf.size()));
        if (!got) {
          index_ += done;
          if (got.error().Is(base::ErrorKind::kEOF)) {
            return base::Err(Sprintf(
                "cvfiles.Client unexpected read of %lld bytes for start offset %lld", done, want));
          }
          return base::Err(got.error());
        }
        done += static_cast<int64_t>(*got);
      }
      index_ += done;
      return index_;
    }
    if (auto s = CloseBody(); !s) return base::Err(s.error());
    index_ = target;
    at_end_ = true;  // reads answer the end without a request
    return index_;
  }

  const Client client_;
  const base::Context ctx_;
  const std::string key_;
  std::mutex mu_;
  Meta meta_;
  std::unique_ptr<base::ReadCloser> body_;
  bool at_end_ = false;
  base::CancelFunc cancel_;
  int64_t index_ = 0;
};

}  // namespace

std::string Address(std::string_view host) {
  if (host.empty()) base::Invariant("cvfiles.Address empty host");
  return "https://" + std::string(host) + "/api/v3/files";
}

std::string Client::KeyURL(std::string_view key) const {
  if (Address.empty()) base::Invariant("cvfiles.Client empty address");
  auto u = httputil::URL::Parse(Address);
  if (!u) base::Invariant("cvfiles.Client invalid address: " + u.error().Text());
  if (Namespace.empty() || Namespace.find('/') != std::string::npos) {
    base::Invariant("cvfiles.Client invalid namespace: " + base::Quote(Namespace));
  }
  while (!u->path.empty() && u->path.back() == '/') u->path.pop_back();
  u->path += "/" + httputil::PathEscape(Namespace) + "/" + httputil::PathEscape(key);
  return u->String();
}

base::Result<httputil::Response> Client::Do(const base::Context& ctx, std::string_view method,
                                            std::string_view key, base::Reader* body) const {
  const std::string url = KeyURL(key);
  if (method != "GET" && method != "PUT" && method != "HEAD" && method != "POST" &&
      method != "DELETE") {
    return base::Err("cvfiles.Client unsupported method: " + std::string(method));
  }
  auto req = httputil::NewRequest(method, url, body ? Borrow(body) : nullptr);
  if (!req) return base::Err(req.error());
  req->ctx = ctx;
  std::shared_ptr<HTTPDoer> doer = Doer;
  if (!doer) doer = httputil::DefaultClient();
  return internal::CachedDoer(ctx, std::move(doer))->Do(*req);
}

base::Result<objstore::ObjectPtr> Client::Load(const base::Context& ctx, std::string_view key) {
  if (objstore::MustNotWait(ctx)) return base::Err(objstore::WouldWaitError("cvfiles.Client.Load"));
  auto resp = Do(ctx, "HEAD", key, nullptr);
  if (!resp) return base::Err(resp.error());
  httputil::DrainAndClose(*resp);
  if (resp->status_code == 404) return objstore::ObjectPtr();
  if (resp->status_code != 200) {
    return base::Err("cvfiles.Client unexpected status for HEAD: " + resp->status);
  }
  auto meta = ReadHeaders(resp->header);
  if (!meta) return base::Err(meta.error());
  return objstore::ObjectPtr(
      std::make_unique<LazyObject>(*this, ctx, std::string(key), std::move(*meta)));
}

base::Status Client::Store(const base::Context& ctx, std::string_view key, base::Reader* content) {
  if (content == nullptr) {
    auto resp = Do(ctx, "DELETE", key, nullptr);
    if (!resp) return base::Err(resp.error());
    httputil::DrainAndClose(*resp);
    if (resp->status_code == 204 || resp->status_code == 404) return base::Ok();
    return base::Err("cvfiles.Client unexpected status for DELETE: " + resp->status);
  }

  // A misconfigured client stops the process on every call, also when the limit refuses the
  // content before any request.
  (void)KeyURL(key);

  // The byte limit is checked before any request: a body of known length by its length, any
  // other by reading at most one byte more than the limit into memory.
  std::unique_ptr<base::Reader> buffered;
  base::Reader* body = content;
  if (MaxBytes >= 0) {
    const int64_t known = KnownLength(content);
    if (known > MaxBytes) {
      return base::Err(objstore::UnsupportedObjectError(base::Error(
          Sprintf("cvfiles.Client request body of %lld bytes exceeds the maximum of %lld bytes",
                  known, MaxBytes))));
    }
    if (known < 0) {
      internal::LimitedReader limited(
          *content, MaxBytes,
          objstore::UnsupportedObjectError(base::Error(
              Sprintf("cvfiles.Client unsupported request body exceeds the maximum of %lld bytes",
                      MaxBytes))));
      auto data = base::ReadAll(limited);
      if (!data) return base::Err(data.error());
      buffered = std::make_unique<httputil::BytesBody>(std::move(*data));
      body = buffered.get();
    }
  }

  auto head = Do(ctx, "HEAD", key, nullptr);
  if (!head) return base::Err(head.error());
  httputil::DrainAndClose(*head);
  bool exists;
  if (head->status_code == 200) {
    exists = true;
  } else if (head->status_code == 404) {
    exists = false;
  } else {
    return base::Err("cvfiles.Client unexpected status for HEAD: " + head->status);
  }

  const char* method = exists ? "PUT" : "POST";
  auto resp = Do(ctx, method, key, body);
  if (auto* closer = dynamic_cast<base::Closer*>(content)) (void)closer->Close();
  if (!resp) return base::Err(resp.error());
  httputil::DrainAndClose(*resp);
  if (resp->status_code == 204) return base::Ok();
  if (exists && resp->status_code == 404) return base::Err("cvfiles.Client store failed on update");
  if (!exists && resp->status_code == 409)
    return base::Err("cvfiles.Client store failed on create");
  return base::Err(std::string("cvfiles.Client unexpected status for ") + method + ": " +
                   resp->status);
}

}  // namespace cvfiles
