#include "cmd/depot-api/server/api.h"

#include <algorithm>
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

bool PathByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The length of the name of a store's temporary file at the start of s, or 0.
size_t TempNameAt(std::string_view s) {
  // ".<name>.tmp-<16 hexadecimal digits>", the name up to 100 letters, digits and "_".
  constexpr size_t kMax = 1 + 100 + 5 + 16;
  for (size_t n = 1 + 1 + 5 + 16; n <= std::min(kMax, s.size()); ++n) {
    if ((n == s.size() || !PathByte(s[n])) && objstore::IsTempFileName(s.substr(0, n))) return n;
  }
  return 0;
}

}  // namespace

std::string WithoutServerPaths(std::string_view text, std::string_view key,
                               const std::vector<std::string>& roots, std::string_view temp_dir) {
  std::vector<std::string_view> by_length;
  for (const std::string& r : roots) {
    if (!r.empty() && r != "/") by_length.push_back(r);
  }
  std::sort(by_length.begin(), by_length.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  const std::string copies = temp_dir.empty() ? "" : std::string(temp_dir) + "/objstore-";
  const size_t slash = key.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? key : key.substr(slash + 1);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    // A path of the server's begins a word of the text: one inside a path is part of a key.
    const bool word = i == 0 || (!PathByte(text[i - 1]) && text[i - 1] != '/');
    if (word && !copies.empty() && rest.starts_with(copies)) {
      size_t j = copies.size();
      while (j < rest.size() && PathByte(rest[j])) ++j;
      out += key;
      i += j;
      continue;
    }
    bool root = false;
    for (std::string_view r : by_length) {
      if (!word || !rest.starts_with(r)) continue;
      if (rest.size() > r.size() && rest[r.size()] != '/' && PathByte(rest[r.size()])) continue;
      // The path goes on as the key's below the root; the root alone is the key space's root.
      if (rest.size() == r.size() || rest[r.size()] != '/') out += '/';
      i += r.size();
      root = true;
      break;
    }
    if (root) continue;
    if (rest.starts_with("/.")) {
      if (const size_t n = TempNameAt(rest.substr(1))) {
        out += '/';
        out += base;
        i += 1 + n;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string API::Answer(const base::Error& err, std::string_view key, const char* what) const {
  std::string text = WithoutServerPaths(err.Text(), key, Roots, TempDir);
  if (text != err.Text() && Logger) {
    Logger->WithField("key", std::string(key))->WithError(err)->Warn(what);
  }
  return text;
}

base::Result<std::string> CheckKey(std::string_view key) {
  auto refuse = [&](std::string_view why) {
    return base::Err("server.API " + std::string(why) + ": " + base::Quote(key),
                     base::ErrorKind::kInvalidArgument);
  };
  if (key.find('\0') != std::string_view::npos) return refuse("key with a NUL byte");
  if (!ValidUTF8(key)) return refuse("key that is not UTF-8");
  auto segments = [&](auto f) {
    for (size_t i = 0; i <= key.size();) {
      size_t j = key.find('/', i);
      if (j == std::string_view::npos) j = key.size();
      f(key.substr(i, j - i));
      i = j + 1;
    }
  };
  bool dots = false;
  segments([&](std::string_view seg) { dots = dots || seg == "." || seg == ".."; });
  std::string clean;
  if (!dots) {
    clean = std::string(key);
  } else {
    // "." and ".." resolved as the local store resolves them: each segment kept is appended
    // after a "/", and a ".." takes the last one off again; one above the first segment leaves
    // the key space.
    size_t above = 0;
    segments([&](std::string_view seg) {
      if (seg.empty() || seg == ".") return;
      if (seg != "..") {
        clean += '/';
        clean += seg;
      } else if (clean.empty()) {
        ++above;
      } else {
        clean.resize(clean.rfind('/'));
      }
    });
    std::string out;
    for (size_t k = 0; k < above; ++k) out += "/..";
    out += clean;
    if (out.empty() || key.ends_with('/')) out += '/';
    if (above > 0) return base::Err("not a subdirectory of the root path: " + out);
    clean = std::move(out);
  }
  if (!clean.ends_with('/')) {
    const std::string_view last = std::string_view(clean).substr(clean.rfind('/') + 1);
    if (!last.empty() && objstore::IsTempFileName(last)) return refuse("key of a temporary file");
  }
  return clean;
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
  auto key = CheckKey(r.path);
  if (!key) {
    Reply(w, 400, key.error().Text());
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
  auto o = Data->Load(ctx, *key);
  if (!o && no_wait && objstore::IsWouldWait(o.error())) return false;
  if (!o) {
    Reply(w, 400, Answer(o.error(), *key, "load error"));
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
    (void)w.Write(Answer(size.error(), *key, "load error") + "\n");
    return true;
  }
  httpserve::ServeContent(w, r, obj.LastModified(), *size, content);
  return true;
}

void API::PostHandler(httpserve::ResponseWriter& w, httpserve::Request& r) {
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kRequestTimeout);
  CancelAtEnd request_end(cancel);
  auto key = CheckKey(r.path);
  if (!key) return Reply(w, 400, key.error().Text());
  if (Resumable && !r.Query("resumableIdentifier").empty()) {
    StoreFunc store = [this, key = *key](const base::Context& c, base::Reader* body) {
      return Data->Store(c, key, body);
    };
    Resumable(ctx, store, w, r);
    return;
  }
  base::Status st = Data->Store(ctx, *key, &r.Body());
  if (!st) return Reply(w, 400, Answer(st.error(), *key, "store error"));
  Reply(w, 200, "OK");
}

void API::DeleteHandler(httpserve::ResponseWriter& w, httpserve::Request& r) {
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kRequestTimeout);
  CancelAtEnd request_end(cancel);
  auto key = CheckKey(r.path);
  if (!key) return Reply(w, 400, key.error().Text());
  base::Status st = Data->Store(ctx, *key, nullptr);
  if (!st) return Reply(w, 400, Answer(st.error(), *key, "store error"));
  Reply(w, 200, "OK");
}

}  // namespace depotapi::server
