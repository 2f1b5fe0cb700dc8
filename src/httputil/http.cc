#include "httputil/http.h"

#include <algorithm>
#include <cctype>

#include "asyncio/executor.h"

namespace httputil {
namespace {

class NoBodyReader final : public base::ReadCloser {
 public:
  base::Result<size_t> Read(char*, size_t) override { return base::Err(base::EndOfFile()); }
  base::Status Close() override { return base::Ok(); }
};

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The largest read of a body without an asynchronous read of its own, and of one step of
// ReadAllAsync.
constexpr size_t kReadStep = 1 << 20;

base::Error TooLong(size_t limit) {
  auto detail = std::make_shared<BodyTooLong>();
  detail->limit = limit;
  return base::Error::WithDetail(std::move(detail),
                                 "http: body longer than " + std::to_string(limit) + " bytes");
}

// Reads a source to its end: keeping the bytes (at most limit) or dropping them.
class ReadLoop : public std::enable_shared_from_this<ReadLoop> {
 public:
  ReadLoop(std::shared_ptr<AsyncReader> source, size_t limit, bool keep, BytesCallback done)
      : source_(std::move(source)), limit_(limit), keep_(keep), done_(std::move(done)) {}

  void Next() {
    // One byte more than the limit leaves room tells a body that is too long.
    size_t want = std::min(limit_ - seen_, kReadStep) + 1;
    source_->ReadAsync(want, [self = shared_from_this()](base::Result<std::string> got) {
      self->Got(std::move(got));
    });
  }

 private:
  void Got(base::Result<std::string> got) {
    if (!got) {
      End(got.error().Is(base::ErrorKind::kEOF) ? base::Result<std::string>(std::move(data_))
                                                : base::Err(got.error()));
      return;
    }
    seen_ += got->size();
    if (seen_ > limit_) {
      End(base::Err(TooLong(limit_)));
      return;
    }
    if (keep_) data_ += *got;
    Next();
  }

  void End(base::Result<std::string> r) {
    source_.reset();  // a response body is closed here, before done learns the outcome
    if (done_) done_(std::move(r));
  }

  std::shared_ptr<AsyncReader> source_;
  const size_t limit_;
  const bool keep_;
  BytesCallback done_;
  size_t seen_ = 0;
  std::string data_;
};

// A response as an asynchronous source; its body is closed when the source goes.
class ResponseSource final : public AsyncReader {
 public:
  explicit ResponseSource(Response resp) : resp_(std::move(resp)) {}
  ~ResponseSource() override {
    if (resp_.body) (void)resp_.body->Close();
  }
  void ReadAsync(size_t max, BytesCallback done) override {
    if (!resp_.body) {
      asyncio::Shared().Post([done = std::move(done)] { done(base::Err(base::EndOfFile())); });
      return;
    }
    httputil::ReadAsync(*resp_.body, max, std::move(done));
  }

 private:
  Response resp_;
};

}  // namespace

void Doer::DoAsync(const Request& req, ResponseCallback done) {
  (void)req;
  DeliverAsync(std::move(done),
               base::Err(base::Error("http: this client cannot send without waiting",
                                     base::ErrorKind::kUnsupported)));
}

void DeliverAsync(ResponseCallback done, base::Result<Response> r) {
  asyncio::Shared().Post(
      [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
}

void ReadAsync(base::ReadCloser& body, size_t max, BytesCallback done) {
  if (auto* source = dynamic_cast<AsyncReader*>(&body)) {
    source->ReadAsync(max, std::move(done));
    return;
  }
  std::string buf(std::clamp<size_t>(max, 1, kReadStep), '\0');
  base::Result<std::string> r = base::Err(base::EndOfFile());
  if (auto n = body.Read(buf.data(), buf.size())) {
    buf.resize(*n);
    r = std::move(buf);
  } else {
    r = base::Err(n.error());
  }
  asyncio::Shared().Post(
      [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
}

base::Result<std::string> ReadAll(base::ReadCloser& body, size_t limit) {
  std::string data;
  std::string buf;
  for (;;) {
    // One byte more than the limit leaves room tells a body that is too long.
    buf.resize(std::min(limit - data.size(), kReadStep) + 1);
    auto n = body.Read(buf.data(), buf.size());
    if (!n) {
      if (n.error().Is(base::ErrorKind::kEOF)) return data;
      return base::Err(n.error());
    }
    if (data.size() + *n > limit) return base::Err(TooLong(limit));
    data.append(buf.data(), *n);
  }
}

void ReadAllAsync(std::shared_ptr<AsyncReader> source, size_t limit, BytesCallback done) {
  std::make_shared<ReadLoop>(std::move(source), limit, true, std::move(done))->Next();
}

void ReadAllAsync(Response resp, size_t limit, BytesCallback done) {
  ReadAllAsync(std::make_shared<ResponseSource>(std::move(resp)), limit, std::move(done));
}

Request Request::WithContext(base::Context c) const {
  Request r = *this;
  r.ctx = std::move(c);
  return r;
}

base::Result<Request> NewRequest(std::string_view method, std::string_view url,
                                 std::shared_ptr<base::Reader> body) {
  if (method.empty()) method = "GET";
  if (!ValidMethod(method)) {
    return base::Err("net/http: invalid method \"" + std::string(method) + "\"",
                     base::ErrorKind::kInvalidArgument);
  }
  auto u = URL::Parse(url);
  if (!u) return base::Err(u.error());
  Request r;
  r.method = std::string(method);
  r.url = std::move(*u);
  if (body) {
    if (auto* bytes = dynamic_cast<BytesBody*>(body.get())) {
      std::string data = bytes->data();
      r.content_length = static_cast<int64_t>(data.size());
      r.get_body = [data]() -> base::Result<std::shared_ptr<base::Reader>> {
        return std::make_shared<BytesBody>(data);
      };
      if (data.empty()) body = nullptr;
    } else if (auto* sr = dynamic_cast<base::StringReader*>(body.get())) {
      auto cur = sr->Seek(0, SEEK_CUR);
      auto end = sr->Seek(0, SEEK_END);
      if (cur && end) {
        (void)sr->Seek(*cur, SEEK_SET);
        r.content_length = *end - *cur;
      } else {
        r.content_length = -1;
      }
    } else {
      r.content_length = -1;
    }
  }
  r.body = std::move(body);
  return r;
}

std::unique_ptr<base::ReadCloser> NoBody() { return std::make_unique<NoBodyReader>(); }

bool IsNoBody(const base::ReadCloser* body) {
  return dynamic_cast<const NoBodyReader*>(body) != nullptr;
}

// DrainAndClose reads this much at most before it closes the body.
constexpr size_t kDrainLimit = 256 * 16384;

void DrainAndClose(Response& resp) {
  if (!resp.body) return;
  char buf[16384];
  for (size_t i = 0; i < kDrainLimit / sizeof buf; ++i) {
    auto n = resp.body->Read(buf, sizeof buf);
    if (!n) break;
  }
  (void)resp.body->Close();
}

void DrainAndCloseAsync(Response resp) {
  if (!resp.body) return;
  std::make_shared<ReadLoop>(std::make_shared<ResponseSource>(std::move(resp)), kDrainLimit, false,
                             nullptr)
      ->Next();
}

}  // namespace httputil
