#include "httputil/client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace httputil {
namespace {

// Bytes a body may buffer before the transfer pauses until the reader catches up.
constexpr size_t kMaxBuffered = 1 << 20;

// OpenSSL's own clean-up at exit is turned off before anything else in the process uses
// OpenSSL: a thread that still uses it while exit() runs (one that a library leaked) must not
// find its state freed. This runs at load, before main; the clients join their threads anyway.
const bool kOpenSSLNoAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// Go-style "Get \"url\": reason".
base::Error UrlError(const Request& req, const base::Error& cause) {
  return cause.Wrap(OpName(req.method) + " \"" + req.url.String() + "\"");
}

class Worker;

// One request in flight, shared by the caller's Do, the response body and the worker.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;

  // Set by the worker.
  bool header_done = false;
  bool finished = false;
  std::optional<base::Error> error;
  int status = 0;
  std::string proto;
  std::string reason;
  Header header;
  Header block;  // the header block being read
  std::string buf;
  size_t off = 0;
  bool paused = false;
  bool want_unpause = false;
  std::shared_ptr<Worker> worker;  // while the exchange runs

  // Set by the caller.
  bool aborted = false;
  std::optional<base::Error> abort_error;

  // Request data, read by the worker.
  Request req;
  std::optional<base::Error> read_error;  // of the request body
  char errbuf[CURL_ERROR_SIZE] = {};

  void Abort(base::Error why);
  void Wake();
};

// One connection and the thread that serves it. The pool that made it joins the thread: the
// pool outlives its workers, so a worker refers to it by a plain pointer.
class Worker {
 public:
  Worker(Client::Pool* pool, std::string key) : pool_(pool), key_(std::move(key)) {}

  const std::string& key() const { return key_; }
  base::TimePoint idle_since() const { return idle_since_; }
  void set_idle_since(base::TimePoint t) { idle_since_ = t; }

  // Starts the thread; with the pool's lock held. A start the system refuses is an error.
  base::Status Launch(const std::shared_ptr<Worker>& self) {
    auto t = base::StartThread("httputil connection", [self] { self->Run(self); });
    if (!t) return base::Err(t.error());
    thread_ = std::move(*t);
    return base::Ok();
  }
  // Waits for the thread, which has ended or is ending.
  void Join() { thread_.join(); }
  bool ended = false;  // the thread is past its last use of the pool; with the pool's lock

  void Start(std::shared_ptr<Exchange> ex, std::shared_ptr<const TransportSettings> settings,
             std::chrono::milliseconds timeout) {
    std::lock_guard l(mu_);
    job_ = std::move(ex);
    settings_ = settings;
    timeout_ = timeout;
    cv_.notify_one();
  }

  // Asks the thread to end once it is idle (closing its connection); the pool joins it.
  void Stop() {
    std::lock_guard l(mu_);
    stop_ = true;
    cv_.notify_one();
  }

  void Wake() {
    std::lock_guard l(wake_mu_);
    if (multi_) curl_multi_wakeup(multi_);
  }

 private:
  void Run(const std::shared_ptr<Worker>& self);
  bool Transfer(CURLM* m, CURL* e, Exchange& ex, const TransportSettings& s,
                std::chrono::milliseconds timeout);

  Client::Pool* pool_;
  std::string key_;
  base::TimePoint idle_since_{};
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Exchange> job_;
  std::shared_ptr<const TransportSettings> settings_;
  std::chrono::milliseconds timeout_{0};
  bool stop_ = false;

  std::mutex wake_mu_;
  CURLM* multi_ = nullptr;
};

void Exchange::Abort(base::Error why) {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard l(mu);
    if (finished || aborted) return;
    aborted = true;
    abort_error = std::move(why);
    w = worker;
    cv.notify_all();
  }
  if (w) w->Wake();
}

void Exchange::Wake() {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard l(mu);
    w = worker;
  }
  if (w) w->Wake();
}

}  // namespace

// The connections of one client: the idle workers by host key (most recently used last), and
// every worker whose thread has not been joined. The client and the bodies of its answers
// share the pool; whoever ends a worker's use joins its thread, and the pool's destruction
// joins the last ones, so no thread outlives the client and its answers.
struct Client::Pool {
  std::mutex mu;
  std::condition_variable ended_cv;
  std::vector<std::shared_ptr<Worker>> workers;  // threads not joined yet
  std::map<std::string, std::vector<std::shared_ptr<Worker>>> idle;
  int idle_count = 0;
  uint64_t generation = 0;
  bool closed = false;
  int max_idle = 100;
  int max_idle_per_host = 2;
  std::chrono::seconds idle_timeout{90};

  std::shared_ptr<Worker> Take(const std::string& key, std::vector<std::shared_ptr<Worker>>& expired) {
    std::lock_guard l(mu);
    auto now = base::Clock::now();
    std::shared_ptr<Worker> found;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      for (auto w = list.begin(); w != list.end();) {
        if (now - (*w)->idle_since() > idle_timeout) {
          expired.push_back(*w);
          w = list.erase(w);
          --idle_count;
        } else {
          ++w;
        }
      }
      if (!found && it->first == key && !list.empty()) {
        found = list.back();
        list.pop_back();
        --idle_count;
      }
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
    return found;
  }

  bool Put(const std::shared_ptr<Worker>& w, uint64_t gen) {
    std::lock_guard l(mu);
    if (closed || gen != generation || idle_count >= max_idle) return false;
    auto& list = idle[w->key()];
    if (static_cast<int>(list.size()) >= max_idle_per_host) return false;
    w->set_idle_since(base::Clock::now());
    list.push_back(w);
    ++idle_count;
    return true;
  }

  uint64_t Generation() {
    std::lock_guard l(mu);
    return generation;
  }

  // A worker with its thread started; an error when the system refuses the thread (the
  // exchange then fails, and the process goes on).
  base::Result<std::shared_ptr<Worker>> Launch(const std::string& key) {
    auto w = std::make_shared<Worker>(this, key);
    std::lock_guard l(mu);
    if (auto st = w->Launch(w); !st) return base::Err(st.error());
    workers.push_back(w);
    return w;
  }

  // Called by a worker's thread as its last use of the pool.
  void Ended(Worker& w) {
    std::lock_guard l(mu);
    w.ended = true;
    ended_cv.notify_all();
  }

  // Joins the threads that have ended.
  void Reap() {
    std::vector<std::shared_ptr<Worker>> done;
    {
      std::lock_guard l(mu);
      auto live = std::partition(workers.begin(), workers.end(), [](const auto& w) { return !w->ended; });
      done.assign(std::make_move_iterator(live), std::make_move_iterator(workers.end()));
      workers.erase(live, workers.end());
    }
    for (auto& w : done) w->Join();
  }

  // Stops the idle workers and joins their threads; connections serving an exchange are not
  // kept once it ends. close: none is kept idle from now on.
  void StopIdle(bool close) {
    std::vector<std::shared_ptr<Worker>> stopped;
    {
      std::lock_guard l(mu);
      for (auto& [k, list] : idle) stopped.insert(stopped.end(), list.begin(), list.end());
      idle.clear();
      idle_count = 0;
      ++generation;
      if (close) closed = true;
    }
    for (auto& w : stopped) w->Stop();
    {
      std::unique_lock l(mu);
      ended_cv.wait(l, [&] { return std::ranges::all_of(stopped, [](const auto& w) { return w->ended; }); });
    }
    Reap();
  }

  // Nothing refers to the pool any more: every exchange has ended or been aborted, so the
  // workers still running are about to end.
  ~Pool() {
    StopIdle(true);
    {
      std::unique_lock l(mu);
      ended_cv.wait(l, [&] { return std::ranges::all_of(workers, [](const auto& w) { return w->ended; }); });
    }
    Reap();
  }
};

namespace {

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard l(ex->mu);
  if (ex->aborted) return 0;
  if (line.starts_with("HTTP/")) {
    ex->block = Header();
    size_t sp = line.find(' ');
    ex->proto = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    ex->status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
    ex->reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
    if (ex->proto == "HTTP/2") ex->proto = "HTTP/2.0";
    return size * n;
  }
  if (line.empty()) {
    // End of one header block; informational answers are skipped.
    if (ex->status >= 200 || ex->status == 101) {
      ex->header = std::move(ex->block);
      ex->header_done = true;
      ex->cv.notify_all();
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->block.Add(name, std::string(value));
  }
  return size * n;
}

size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  std::lock_guard l(ex->mu);
  if (ex->aborted) return 0;
  if (ex->buf.size() - ex->off >= kMaxBuffered) {
    ex->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (ex->off > 0 && ex->off == ex->buf.size()) {
    ex->buf.clear();
    ex->off = 0;
  }
  ex->buf.append(data, size * n);
  ex->cv.notify_all();
  return size * n;
}

size_t OnRead(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  {
    std::lock_guard l(ex->mu);
    if (ex->aborted) return CURL_READFUNC_ABORT;
  }
  if (!ex->req.body) return 0;
  auto got = ex->req.body->Read(data, size * n);
  if (got) return *got;
  if (got.error().Is(base::ErrorKind::kEOF)) return 0;
  ex->read_error = got.error();
  return CURL_READFUNC_ABORT;
}

bool UnknownAuthority(long verify) {
  switch (verify) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

void SetBlob(CURL* e, CURLoption opt, const std::string& pem) {
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(e, opt, &blob);
}

bool Worker::Transfer(CURLM* m, CURL* e, Exchange& ex, const TransportSettings& s,
                      std::chrono::milliseconds timeout) {
  const Request& req = ex.req;
  curl_easy_reset(e);
  URL target = req.url;
  std::string host_header;
  curl_slist* connect_to = nullptr;
  if (!s.tls.server_name.empty() && target.scheme == "https" &&
      target.Hostname() != s.tls.server_name) {
    // Verify the configured name while connecting to the request's host.
    std::string port = target.Port().empty() ? "443" : target.Port();
    std::string name = s.tls.server_name;
    std::string bracketed = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    std::string entry = name + ":" + port + ":" + target.Hostname() + ":" + port;
    connect_to = curl_slist_append(connect_to, entry.c_str());
    host_header = "Host: " + target.host;
    target.host = target.Port().empty() ? bracketed : bracketed + ":" + port;
  }
  target.fragment.clear();
  std::string url = target.String();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   s.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.dial_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keep_alive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keep_alive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_conn_timeout.count()));
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
  // TLS.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, s.tls.insecure ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, s.tls.insecure ? 0L : 2L);
  if (!s.tls.client_cert_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    SetBlob(e, CURLOPT_SSLCERT_BLOB, s.tls.client_cert_pem);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    SetBlob(e, CURLOPT_SSLKEY_BLOB, s.tls.client_key_pem);
  }
  if (!s.tls.ca_pem.empty()) {
    SetBlob(e, CURLOPT_CAINFO_BLOB, s.tls.ca_pem);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // Method and body.
  bool has_body = req.body != nullptr;
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (has_body) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &ex);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.content_length >= 0 ? req.content_length : -1));
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // Headers, as the request has them and nothing of curl's own.
  curl_slist* headers = nullptr;
  bool has_accept = false, has_ctype = false;
  for (const auto& [name, values] : req.header) {
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
    has_accept = has_accept || name == "Accept";
    has_ctype = has_ctype || name == "Content-Type";
    for (const auto& v : values) {
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      headers = curl_slist_append(headers, line.c_str());
    }
  }
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  if (!has_ctype) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  if (!host_header.empty()) headers = curl_slist_append(headers, host_header.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);

  curl_multi_add_handle(m, e);
  CURLcode result = CURLE_OK;
  bool done = false;
  std::optional<base::Error> aborted;
  while (!done) {
    bool unpause = false;
    {
      std::lock_guard l(ex.mu);
      if (ex.aborted) {
        aborted = ex.abort_error;
        break;
      }
      if (ex.paused && ex.buf.size() - ex.off < kMaxBuffered / 2) {
        ex.paused = false;
        unpause = true;
      }
    }
    if (unpause) curl_easy_pause(e, CURLPAUSE_CONT);
    int running = 0;
    curl_multi_perform(m, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        done = true;
      }
    }
    if (!done) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  long verify = 0;
  curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
  curl_multi_remove_handle(m, e);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);

  std::lock_guard l(ex.mu);
  if (aborted || (result != CURLE_OK && ex.aborted)) {
    ex.error = ex.abort_error ? *ex.abort_error : base::Canceled();
    return false;
  }
  if (result == CURLE_OK) return true;
  if (result == CURLE_ABORTED_BY_CALLBACK && ex.read_error) {
    ex.error = *ex.read_error;
    return false;
  }
  auto detail = std::make_shared<TransportError>();
  detail->curl_code = result;
  detail->unknown_authority = result == CURLE_PEER_FAILED_VERIFICATION && UnknownAuthority(verify);
  detail->unsupported_scheme = result == CURLE_UNSUPPORTED_PROTOCOL;
  std::string text = ex.errbuf[0] ? std::string(ex.errbuf) : curl_easy_strerror(result);
  base::ErrorKind kind = result == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kDeadlineExceeded
                                                             : base::ErrorKind::kUnknown;
  if (result == CURLE_OPERATION_TIMEDOUT) text += " (Client.Timeout exceeded)";
  ex.error = base::Error::WithDetail(std::move(detail), std::move(text), kind);
  return false;
}

void Worker::Run(const std::shared_ptr<Worker>& self) {
  CURLM* m = curl_multi_init();
  CURL* e = curl_easy_init();
  {
    std::lock_guard l(wake_mu_);
    multi_ = m;
  }
  while (true) {
    std::shared_ptr<Exchange> job;
    std::shared_ptr<const TransportSettings> settings;
    std::chrono::milliseconds timeout;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stop_ || job_; });
      if (!job_) break;
      job = std::move(job_);
      settings = settings_;
      timeout = timeout_;
    }
    uint64_t gen = pool_->Generation();
    bool ok = Transfer(m, e, *job, *settings, timeout);
    bool keep = ok && pool_->Put(self, gen);
    {
      std::lock_guard l(job->mu);
      job->finished = true;
      job->worker.reset();
      job->cv.notify_all();
    }
    if (!keep) break;
  }
  {
    std::lock_guard l(wake_mu_);
    multi_ = nullptr;
  }
  curl_easy_cleanup(e);
  curl_multi_cleanup(m);
  pool_->Ended(*this);
}

// The body of a response that streams from its exchange.
class StreamBody final : public base::ReadCloser {
 public:
  // pool: the client's, kept while the body is read (its destruction joins the worker).
  StreamBody(std::shared_ptr<Client::Pool> pool, std::shared_ptr<Exchange> ex,
             base::OnDoneHandle on_done)
      : pool_(std::move(pool)), ex_(std::move(ex)), on_done_(std::move(on_done)) {}
  ~StreamBody() override { (void)Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    bool wake = false;
    size_t got = 0;
    {
      std::unique_lock l(ex_->mu);
      if (closed_) return base::Err(base::Error("http: read on closed response body"));
      ex_->cv.wait(l, [&] { return ex_->off < ex_->buf.size() || ex_->finished || ex_->aborted; });
      if (ex_->off < ex_->buf.size()) {
        got = std::min(n, ex_->buf.size() - ex_->off);
        std::memcpy(buf, ex_->buf.data() + ex_->off, got);
        ex_->off += got;
        if (ex_->paused && ex_->buf.size() - ex_->off < kMaxBuffered / 2) {
          ex_->want_unpause = true;
          wake = true;
        }
      } else if (ex_->aborted && !ex_->finished) {
        return base::Err(*ex_->abort_error);
      } else if (ex_->error) {
        return base::Err(*ex_->error);
      } else {
        return base::Err(base::EndOfFile());
      }
    }
    if (wake) ex_->Wake();
    return got;
  }

  base::Status Close() override {
    {
      std::lock_guard l(ex_->mu);
      if (closed_) return base::Ok();
      closed_ = true;
    }
    ex_->Abort(base::Error("http: read on closed response body"));
    on_done_.Stop();
    return base::Ok();
  }

 private:
  std::shared_ptr<Client::Pool> pool_;  // first, so that it goes last
  std::shared_ptr<Exchange> ex_;
  base::OnDoneHandle on_done_;
  bool closed_ = false;
};

}  // namespace

Client::Client(TransportSettings settings, std::chrono::milliseconds timeout)
    : pool_(std::make_shared<Pool>()),
      settings_(std::make_shared<const TransportSettings>(std::move(settings))),
      timeout_(timeout) {
  GlobalInit();
  pool_->max_idle = settings_->max_idle_conns;
  pool_->max_idle_per_host = settings_->max_idle_conns_per_host;
  pool_->idle_timeout = settings_->idle_conn_timeout;
}

Client::~Client() { pool_->StopIdle(true); }

void Client::CloseIdleConnections() { pool_->StopIdle(false); }

base::Result<Response> Client::Do(const Request& req) {
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    auto detail = std::make_shared<TransportError>();
    detail->unsupported_scheme = true;
    return base::Err(UrlError(
        req, base::Error::WithDetail(detail, "unsupported protocol scheme \"" + req.url.scheme + "\"",
                                     base::ErrorKind::kUnsupported)));
  }
  if (req.url.host.empty()) {
    return base::Err(UrlError(req, base::Error("http: no Host in request URL")));
  }
  for (const auto& [name, values] : req.header) {
    for (const auto& v : values) {
      if (auto st = CheckHeaderField(name, v); !st) {
        return base::Err(UrlError(req, base::Error("net/http: " + st.error().Text(),
                                                   base::ErrorKind::kInvalidArgument)));
      }
    }
  }
  if (auto err = req.ctx.Err()) return base::Err(UrlError(req, *err));

  auto ex = std::make_shared<Exchange>();
  ex->req = req;
  std::string key = req.url.scheme + "://" + req.url.host;
  std::vector<std::shared_ptr<Worker>> expired;
  auto worker = pool_->Take(key, expired);
  for (auto& w : expired) w->Stop();
  pool_->Reap();
  if (!worker) {
    auto launched = pool_->Launch(key);
    if (!launched) return base::Err(UrlError(req, launched.error()));
    worker = std::move(*launched);
  }
  ex->worker = worker;
  base::Context ctx = req.ctx;
  base::OnDoneHandle on_done = ctx.OnDone([ex, ctx] { ex->Abort(ctx.Err().value_or(base::Canceled())); });
  worker->Start(ex, settings_, timeout_);

  std::unique_lock l(ex->mu);
  ex->cv.wait(l, [&] { return ex->header_done || ex->finished; });
  if (!ex->header_done) {
    base::Error err = ex->error.value_or(base::Error("http: server closed the connection"));
    l.unlock();
    on_done.Stop();
    return base::Err(UrlError(req, err));
  }
  Response resp;
  resp.status_code = ex->status;
  std::string reason = ex->reason.empty() ? std::string(StatusText(ex->status)) : ex->reason;
  resp.status = std::to_string(ex->status) + (reason.empty() ? "" : " " + reason);
  resp.proto = ex->proto;
  resp.header = ex->header;
  if (auto cl = resp.header.Get("Content-Length"); !cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    if (end && *end == '\0' && v >= 0) resp.content_length = v;
  }
  bool no_body = req.method == "HEAD" || ex->status == 204 || ex->status == 304 ||
                 (ex->status >= 100 && ex->status < 200) || resp.content_length == 0;
  if (no_body) {
    // Let the exchange end cleanly so its connection can serve the next request.
    ex->cv.wait(l, [&] { return ex->finished; });
    l.unlock();
    on_done.Stop();
    resp.content_length = req.method == "HEAD" ? resp.content_length : 0;
    resp.body = NoBody();
    return resp;
  }
  l.unlock();
  resp.body = std::make_unique<StreamBody>(pool_, ex, std::move(on_done));
  return resp;
}

std::shared_ptr<Client> DefaultClient() {
  static auto* client = new std::shared_ptr<Client>(std::make_shared<Client>());
  return *client;
}

}  // namespace httputil
