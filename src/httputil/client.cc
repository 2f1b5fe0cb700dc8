#include "httputil/client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "asyncio/executor.h"
#include "base/state.h"
#include "base/thread.h"
#include "httputil/wire.h"

namespace httputil {
namespace {

using namespace std::chrono_literals;

// Bytes a body may buffer before the transfer pauses until the reader catches up.
constexpr size_t kMaxBuffered = 1 << 20;
// Bytes of a streamed request body read ahead of the transfer.
constexpr size_t kUploadAhead = 256 << 10;
constexpr size_t kUploadChunk = 64 << 10;
// How long the transfer thread waits for new work before it ends.
constexpr auto kLinger = 1s;

// OpenSSL's own clean-up at exit is turned off before anything else in the process uses
// OpenSSL: a thread that still uses it while exit() runs (one that a library leaked) must not
// find its state freed. This runs at load, before main; the transfer thread is joined anyway.
const bool kOpenSSLNoAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go-style "Get \"url\": reason".
base::Error UrlError(const Request& req, const base::Error& cause) {
  return cause.Wrap(OpName(req.method) + " \"" + req.url.String() + "\"");
}

}  // namespace

// A client's certificate, key and trusted roots, decoded once, so that a new connection does not
// decode them again: OpenSSL's decoders take about a millisecond a connection, on the one
// transfer thread.
class TLSMaterial {
 public:
  // Null when there is nothing to decode, or when a text does not decode or the key does not
  // match the certificate: the connections then hand curl the texts, which reports the fault
  // in its own words, as it always did.
  static std::shared_ptr<const TLSMaterial> From(const TLSSettings& s) {
    if (s.client_cert_pem.empty() && s.ca_pem.empty()) return nullptr;
    auto m = std::shared_ptr<TLSMaterial>(new TLSMaterial());
    if (!s.client_cert_pem.empty()) {
      auto certs = Certificates(s.client_cert_pem);
      if (certs.empty()) return nullptr;
      m->cert_ = certs.front();
      m->chain_.assign(certs.begin() + 1, certs.end());
      BIO* bio =
          BIO_new_mem_buf(s.client_key_pem.data(), static_cast<int>(s.client_key_pem.size()));
      m->key_ = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(bio);
      if (!m->key_ || X509_check_private_key(m->cert_, m->key_) != 1) return nullptr;
    }
    if (!s.ca_pem.empty()) {
      auto roots = Certificates(s.ca_pem);
      if (roots.empty()) return nullptr;
      m->store_ = X509_STORE_new();
      bool ok = m->store_ != nullptr;
      for (X509* x : roots) {
        ok = ok && X509_STORE_add_cert(m->store_, x) == 1;
        X509_free(x);
      }
      // As curl does for a store it fills: a trusted certificate anchors a chain even when it
      // is not self-signed.
      ok = ok && X509_STORE_set_flags(m->store_, X509_V_FLAG_PARTIAL_CHAIN) == 1;
      if (!ok) return nullptr;
    }
    return m;
  }
  ~TLSMaterial() {
    X509_free(cert_);
    for (X509* x : chain_) X509_free(x);
    EVP_PKEY_free(key_);
    X509_STORE_free(store_);
  }
  TLSMaterial(const TLSMaterial&) = delete;
  TLSMaterial& operator=(const TLSMaterial&) = delete;

  bool has_certificate() const { return cert_ != nullptr; }
  bool has_roots() const { return store_ != nullptr; }

  // curl's context function: puts them into a new connection's context.
  static CURLcode Apply(CURL*, void* ctx, void* self) {
    auto* m = static_cast<const TLSMaterial*>(self);
    auto* c = static_cast<SSL_CTX*>(ctx);
    if (m->cert_) {
      if (SSL_CTX_use_certificate(c, m->cert_) != 1) return CURLE_SSL_CERTPROBLEM;
      for (X509* x : m->chain_) {
        if (SSL_CTX_add1_chain_cert(c, x) != 1) return CURLE_SSL_CERTPROBLEM;
      }
      if (SSL_CTX_use_PrivateKey(c, m->key_) != 1) return CURLE_SSL_CERTPROBLEM;
    }
    if (m->store_) SSL_CTX_set1_cert_store(c, m->store_);
    return CURLE_OK;
  }

 private:
  TLSMaterial() = default;
  // Every certificate of a PEM text.
  static std::vector<X509*> Certificates(const std::string& pem) {
    std::vector<X509*> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return out;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(x);
    BIO_free(bio);
    return out;
  }

  X509* cert_ = nullptr;
  std::vector<X509*> chain_;
  EVP_PKEY* key_ = nullptr;
  X509_STORE* store_ = nullptr;
};

namespace {

// One connection: an easy handle with a connection cache of its own (a share handle that
// shares only connections), so that the connection it leaves behind after an exchange is its
// alone, kept idle by the client's pool and closed with it. Used by one exchange at a time;
// made and destroyed on any thread while no transfer uses it.
class Conn {
 public:
  explicit Conn(std::string key) : key_(std::move(key)) {
    share_ = curl_share_init();
    if (share_) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    easy_ = curl_easy_init();
  }
  ~Conn() {
    // The easy handle first: a share handle in use cannot be cleaned up. Cleaning the share up
    // closes the connection it keeps.
    if (easy_) curl_easy_cleanup(easy_);
    if (share_) curl_share_cleanup(share_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return easy_ != nullptr && share_ != nullptr; }
  CURL* easy() const { return easy_; }
  CURLSH* share() const { return share_; }
  const std::string& key() const { return key_; }
  base::TimePoint idle_since() const { return idle_since_; }
  void set_idle_since(base::TimePoint t) { idle_since_ = t; }

 private:
  std::string key_;
  CURLSH* share_ = nullptr;
  CURL* easy_ = nullptr;
  base::TimePoint idle_since_{};
};

// The answer's header, as the transfer has it.
enum class Head {
  kAwaited,
  kBody,    // in, with a body to read
  kNoBody,  // in, without a body: the exchange is let end before the caller has the answer
};
enum class HeadStep { kBodyFollows, kNoBody };
// The exchange's course.
enum class Course {
  kRunning,
  kAborted,   // the caller gave up (abort_error): the transfer is being ended
  kFinished,  // the transfer has ended; error says why, if it failed
};
enum class CourseStep { kAbort, kFinish };
// The response body's way into buf.
enum class Flow {
  kFlowing,
  kPaused,    // buf is full: the transfer waits for the reader
  kResuming,  // the reader made room and asked the transfer to go on
};
enum class FlowStep { kPause, kAskResume, kResume, kResumeWithoutRoom };
// The request body's reads: of a streamed body's source into upload, or by the transfer of a
// body in memory.
enum class Source {
  kIdle,
  kReading,  // a read of the asynchronous source is under way
  kEnded,    // the source has ended: upload holds the rest
  kFailed,   // a read failed (read_error)
};
enum class SourceStep { kRead, kReadDone, kEnd, kFail };

std::optional<Head> Next(Head s, HeadStep e) {
  switch (s) {
    case Head::kAwaited:
    case Head::kBody:
    case Head::kNoBody:
      // A later block (curl hands the trailers over as one) takes the header's place again.
      return e == HeadStep::kNoBody ? Head::kNoBody : Head::kBody;
  }
  return std::nullopt;
}

std::optional<Course> Next(Course s, CourseStep e) {
  switch (s) {
    case Course::kRunning:
      return e == CourseStep::kAbort ? Course::kAborted : Course::kFinished;
    case Course::kAborted:
      if (e == CourseStep::kFinish) return Course::kFinished;
      break;
    case Course::kFinished:
      break;
  }
  return std::nullopt;
}

std::optional<Flow> Next(Flow s, FlowStep e) {
  switch (s) {
    case Flow::kFlowing:
      if (e == FlowStep::kPause) return Flow::kPaused;
      if (e == FlowStep::kResume || e == FlowStep::kResumeWithoutRoom) return Flow::kFlowing;
      break;
    case Flow::kPaused:
      if (e == FlowStep::kPause || e == FlowStep::kResumeWithoutRoom) return Flow::kPaused;
      if (e == FlowStep::kAskResume) return Flow::kResuming;
      if (e == FlowStep::kResume) return Flow::kFlowing;
      break;
    case Flow::kResuming:
      // The transfer's resume may come before the one asked for, which then finds it going.
      if (e == FlowStep::kPause) return Flow::kResuming;
      if (e == FlowStep::kResume) return Flow::kFlowing;
      if (e == FlowStep::kResumeWithoutRoom) return Flow::kPaused;
      break;
  }
  return std::nullopt;
}

std::optional<Source> Next(Source s, SourceStep e) {
  switch (s) {
    case Source::kIdle:
      if (e == SourceStep::kRead) return Source::kReading;
      if (e == SourceStep::kEnd) return Source::kEnded;
      if (e == SourceStep::kFail) return Source::kFailed;
      break;
    case Source::kReading:
      if (e == SourceStep::kReadDone) return Source::kIdle;
      break;
    case Source::kEnded:
      break;
    case Source::kFailed:
      if (e == SourceStep::kFail) return Source::kFailed;
      break;
  }
  return std::nullopt;
}

// One request in flight, shared by the caller's Do (or DoAsync's completion), the response body
// and the transfer thread. Its states change only by Go, with mu held.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;

  void Go(HeadStep e) {
    if (base::Transit(head, Next(head, e), "httputil exchange head", e)) CheckState();
  }
  void Go(CourseStep e) {
    if (base::Transit(course, Next(course, e), "httputil exchange course", e)) CheckState();
  }
  void Go(FlowStep e) {
    if (base::Transit(flow, Next(flow, e), "httputil exchange body flow", e)) CheckState();
  }
  void Go(SourceStep e) {
    if (base::Transit(source_state, Next(source_state, e), "httputil exchange request body", e)) {
      CheckState();
    }
  }
  void CheckState() const;

  bool header_done() const { return head != Head::kAwaited; }
  bool no_body() const { return head == Head::kNoBody; }
  bool finished() const { return course == Course::kFinished; }
  bool aborted() const { return course == Course::kAborted; }

  // Set by the transfer.
  Head head = Head::kAwaited;        // guarded by mu
  Course course = Course::kRunning;  // guarded by mu (the caller aborts it)
  std::optional<base::Error> error;  // guarded by mu
  int status = 0;                    // guarded by mu
  std::string proto;                 // guarded by mu
  std::string reason;                // guarded by mu
  Header header;                     // guarded by mu
  Header block;                      // guarded by mu: the header block being read
  std::string buf;                   // guarded by mu
  size_t off = 0;                    // guarded by mu
  Flow flow = Flow::kFlowing;        // guarded by mu

  // Set by the caller.
  std::optional<base::Error> abort_error;  // guarded by mu
  bool body_closed = false;                // guarded by mu: the response body was closed
  // DoAsync: hands the answer over, once the header is there (with a body to read) or the
  // exchange has ended. Taken when it is due, so it runs once.
  std::function<void()> on_answer;  // guarded by mu
  // The pending asynchronous read of the response body, for at most read_max bytes.
  BytesCallback read_done;  // guarded by mu
  size_t read_max = 0;      // guarded by mu

  // Request data (constant once the exchange has begun, but the upload state).
  Request req;
  // A body in memory is read by the transfer itself; one from an asynchronous source is read
  // ahead into upload through the shared executor; any other is read ahead by the caller's
  // thread into upload, since reading it may block.
  bool streamed = false;
  std::shared_ptr<AsyncReader> source;
  Source source_state = Source::kIdle;  // guarded by mu
  std::string upload;                   // guarded by mu
  size_t upload_off = 0;                // guarded by mu
  bool upload_paused = false;  // guarded by mu: the transfer waits for more of the request body
  std::optional<base::Error> read_error;  // guarded by mu: of the request body
  char errbuf[CURL_ERROR_SIZE] = {};
};

void Exchange::CheckState() const {
  if constexpr (!base::kCheckInvariants) return;
  auto require = [this](bool holds, const char* what) {
    base::Require(holds, what, "httputil exchange", "head", head, "course", course, "body flow",
                  flow, "request body", source_state);
  };
  require((source_state == Source::kFailed) == read_error.has_value(),
          "a failed read of the request body keeps its error");
  require(course != Course::kAborted || abort_error.has_value(), "an abort keeps its reason");
  require(source_state != Source::kReading || source != nullptr,
          "only an asynchronous source is read ahead");
  require(!upload_paused ||
              (streamed && source_state != Source::kEnded && source_state != Source::kFailed),
          "the transfer waits only for a streamed body that goes on");
}

// What a change of an exchange lets go: collected while its lock is held, acted on once it is
// released (Send), since the transfer's queue, the executor and the callbacks' captures must
// not be touched under it.
struct Outbox {
  bool resume = false;       // the transfer is to go on
  bool read_source = false;  // the next read of the request body's source is to start
  std::vector<std::function<void()>> post;  // completions for the shared executor
};

size_t Unread(const Exchange& ex) { return ex.buf.size() - ex.off; }

// Takes at most n unread body bytes into dst; with none, the body's end or error. With mu held,
// when there are bytes or the exchange has finished or was given up.
base::Result<size_t> TakeBody(Exchange& ex, char* dst, size_t n, Outbox& out) {
  if (Unread(ex) > 0) {
    size_t got = std::min(n, Unread(ex));
    std::memcpy(dst, ex.buf.data() + ex.off, got);
    ex.off += got;
    if (ex.flow == Flow::kPaused && Unread(ex) < kMaxBuffered / 2) {
      ex.Go(FlowStep::kAskResume);
      out.resume = true;
    }
    return got;
  }
  if (ex.aborted()) return base::Err(*ex.abort_error);
  if (ex.error) return base::Err(*ex.error);
  return base::Err(base::EndOfFile());
}

// Moves whatever the exchange's state lets go into out. With mu held.
void Collect(Exchange& ex, Outbox& out) {
  if (ex.on_answer && (ex.finished() || ex.head == Head::kBody)) {
    out.post.push_back(std::move(ex.on_answer));
    ex.on_answer = nullptr;
  }
  if (ex.read_done && (Unread(ex) > 0 || ex.course != Course::kRunning)) {
    std::string data(std::min(ex.read_max, Unread(ex)), '\0');
    base::Result<std::string> got = base::Err(base::EndOfFile());
    if (auto n = TakeBody(ex, data.data(), data.size(), out)) {
      data.resize(*n);
      got = std::move(data);
    } else {
      got = base::Err(n.error());
    }
    out.post.push_back([done = std::move(ex.read_done), got = std::move(got)] { done(got); });
    ex.read_done = nullptr;
  }
  if (ex.source && ex.source_state == Source::kIdle && ex.course == Course::kRunning &&
      ex.upload.size() - ex.upload_off < kUploadAhead) {
    ex.Go(SourceStep::kRead);
    out.read_source = true;
  }
}

// Adds what a read of the request body gave: bytes, its end or its error. With mu held.
void AddUpload(Exchange& ex, const base::Result<std::string_view>& got, Outbox& out) {
  if (ex.upload_off > 0 && ex.upload_off == ex.upload.size()) {
    ex.upload.clear();
    ex.upload_off = 0;
  }
  // Whatever it gave, the transfer that waits for it goes on.
  if (ex.upload_paused) {
    ex.upload_paused = false;
    out.resume = true;
  }
  if (got) {
    ex.upload.append(*got);
  } else if (got.error().Is(base::ErrorKind::kEOF)) {
    ex.Go(SourceStep::kEnd);
  } else {
    ex.read_error = got.error();
    ex.Go(SourceStep::kFail);
  }
}

void Send(const std::shared_ptr<Exchange>& ex, Outbox& out);

}  // namespace

// The connections one client keeps idle, by host key (most recently used last). Exchanges in
// flight refer to their client's pool, so a connection comes back to it, or is closed, when its
// exchange ends, whether or not the client is still there.
struct Client::Pool {
  std::mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> idle;  // guarded by mu
  int idle_count = 0;                                              // guarded by mu
  uint64_t generation = 0;                                         // guarded by mu
  bool closed = false;                                             // guarded by mu
  int max_idle = 100;  // set before the pool is shared, like the two below
  int max_idle_per_host = 2;
  std::chrono::seconds idle_timeout{90};

  // An idle connection for key, or null; expired ones are moved into expired (to be closed
  // outside the lock).
  std::shared_ptr<Conn> Take(const std::string& key, std::vector<std::shared_ptr<Conn>>& expired) {
    std::lock_guard l(mu);
    auto now = base::Clock::now();
    std::shared_ptr<Conn> found;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      for (auto c = list.begin(); c != list.end();) {
        if (now - (*c)->idle_since() > idle_timeout) {
          expired.push_back(std::move(*c));
          c = list.erase(c);
          --idle_count;
        } else {
          ++c;
        }
      }
      if (!found && it->first == key && !list.empty()) {
        found = std::move(list.back());
        list.pop_back();
        --idle_count;
      }
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
    return found;
  }

  // Keeps c idle; false when it is not to be kept (it is then closed by the caller).
  bool Put(const std::shared_ptr<Conn>& c, uint64_t gen) {
    std::lock_guard l(mu);
    if (closed || gen != generation || idle_count >= max_idle) return false;
    auto& list = idle[c->key()];
    if (static_cast<int>(list.size()) >= max_idle_per_host) return false;
    c->set_idle_since(base::Clock::now());
    list.push_back(c);
    ++idle_count;
    return true;
  }

  uint64_t Generation() {
    std::lock_guard l(mu);
    return generation;
  }

  // Closes the idle connections; connections serving an exchange are not kept once it ends.
  // close: none is kept idle from now on.
  void StopIdle(bool close) {
    std::map<std::string, std::vector<std::shared_ptr<Conn>>> stopped;
    {
      std::lock_guard l(mu);
      stopped.swap(idle);
      idle_count = 0;
      ++generation;
      if (close) closed = true;
    }
  }

  ~Pool();
};

namespace {

// One exchange on the transfer thread: what it needs until the transfer ends.
struct Active {
  std::shared_ptr<Exchange> ex;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Client::Pool> pool;
  std::shared_ptr<const TLSMaterial> tls;  // what the connection's context gets, if decoded
  uint64_t generation = 0;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;

  ~Active() {
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }
};

// The transfer thread: one libcurl multi handle that drives every exchange of the process, on
// one thread that runs while there is work and ends after kLinger without any. Other threads
// hand it work as functions (Post); it is woken through the multi handle.
class Driver {
 public:
  static Driver& Get() {
    static Driver* d = new Driver;  // never destroyed: the exit guard and late calls use it
    return *d;
  }

  // Starts the exchange: the transfer thread sets its handle up and adds it. An error, and the
  // exchange not begun, when the system refuses the transfer thread.
  base::Status Begin(std::shared_ptr<Active> a);
  // The reader took body bytes or the caller added request body bytes: the transfer goes on.
  void Resume(const std::shared_ptr<Exchange>& ex);
  // The caller gave up: the transfer ends at once with the exchange's abort error.
  void Abort(const std::shared_ptr<Exchange>& ex);
  // When no exchange is in flight, ends the transfer thread and joins it (not on that thread).
  void JoinIfIdle();
  // At exit: ends every transfer and joins the thread.
  void Shutdown();

 private:
  Driver() {
    GlobalInit();
    multi_ = curl_multi_init();
  }
  // Queues fn for the transfer thread, starting the thread when it does not run; an error, and
  // fn dropped, when the system refuses it. With the thread not running no transfer is in
  // flight, so a dropped Resume or Abort has nothing to act on.
  base::Status Post(std::function<void()> fn, bool work);
  void Loop();
  void Add(const std::shared_ptr<Active>& a);
  void Complete(CURL* e, CURLcode result);
  // Ends a transfer: ex finished with its outcome, the connection kept or closed.
  void Finish(std::shared_ptr<Active> a, bool keep);

  CURLM* multi_ = nullptr;

  std::mutex mu_;
  std::condition_variable ended_;            // the thread has ended
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  int busy_ = 0;                             // guarded by mu_: exchanges begun and not yet finished
  bool running_ = false;  // guarded by mu_: the thread runs and has not decided to end
  bool stop_ = false;     // guarded by mu_: it is to end as soon as it is idle
  bool exiting_ = false;  // guarded by mu_: the process exits: end every transfer
  bool guarded_ = false;  // guarded by mu_: the exit guard is registered
  pid_t pid_ = 0;         // guarded by mu_: the process that registered it
  std::thread thread_;    // guarded by mu_: joined by the next start, JoinIfIdle or the exit guard
  std::thread::id id_;    // guarded by mu_

  // The transfer thread's own.
  std::unordered_map<CURL*, std::shared_ptr<Active>> active_;
};

void ExitGuard() { Driver::Get().Shutdown(); }

base::Status Driver::Post(std::function<void()> fn, bool work) {
  std::thread ended;
  base::Status started;
  std::function<void()> dropped;  // destroyed after the lock is released
  {
    std::lock_guard l(mu_);
    if (work) ++busy_;
    queue_.push_back(std::move(fn));
    if (stop_) {
      // New work: whoever asked the thread to end gives up, and is told so.
      stop_ = false;
      ended_.notify_all();
    }
    if (!running_) {
      if (!guarded_) {
        guarded_ = true;
        pid_ = getpid();
        std::atexit(ExitGuard);
      }
      ended = std::move(thread_);  // it has decided to end and no longer touches the driver
      if (auto t = base::StartThread("httputil transfer", [this] { Loop(); })) {
        running_ = true;
        thread_ = std::move(*t);
        id_ = thread_.get_id();
      } else {
        // No thread takes the queue: what this call added is taken back, and the next Post
        // tries again.
        dropped = std::move(queue_.back());
        queue_.pop_back();
        if (work) --busy_;
        started = base::Err(t.error());
      }
    }
  }
  if (ended.joinable()) ended.join();
  if (!started) return started;
  curl_multi_wakeup(multi_);
  return base::Ok();
}

base::Status Driver::Begin(std::shared_ptr<Active> a) {
  return Post([this, a = std::move(a)] { Add(a); }, true);
}

void Driver::Resume(const std::shared_ptr<Exchange>& ex) {
  (void)Post(
      [this, ex] {
        for (auto& [e, a] : active_) {
          if (a->ex != ex) continue;
          {
            std::lock_guard l(ex->mu);
            ex->Go(ex->buf.size() - ex->off < kMaxBuffered / 2 ? FlowStep::kResume
                                                               : FlowStep::kResumeWithoutRoom);
          }
          curl_easy_pause(e, CURLPAUSE_CONT);  // a side still without room or data pauses again
          return;
        }
      },
      false);
}

void Driver::Abort(const std::shared_ptr<Exchange>& ex) {
  (void)Post(
      [this, ex] {
        for (auto it = active_.begin(); it != active_.end(); ++it) {
          if (it->second->ex != ex) continue;
          std::shared_ptr<Active> a = std::move(it->second);
          active_.erase(it);
          curl_multi_remove_handle(multi_, a->conn->easy());
          {
            std::lock_guard l(ex->mu);
            ex->error = ex->abort_error ? *ex->abort_error : base::Canceled();
          }
          Finish(std::move(a), false);
          return;
        }
      },
      false);
}

void Driver::JoinIfIdle() {
  std::thread ended;
  {
    std::unique_lock l(mu_);
    if (std::this_thread::get_id() == id_) return;
    if (!running_) {
      ended = std::move(thread_);
    } else if (busy_ == 0 && queue_.empty()) {
      stop_ = true;
      l.unlock();
      curl_multi_wakeup(multi_);
      l.lock();
      // New work cancels the stop; then the thread is not idle any more and stays.
      ended_.wait(l, [&] { return !running_ || !stop_; });
      if (!running_) ended = std::move(thread_);
    }
  }
  if (ended.joinable()) ended.join();
}

void Driver::Shutdown() {
  std::thread ended;
  {
    std::unique_lock l(mu_);
    if (getpid() != pid_) return;  // a forked child: the thread is its parent's
    exiting_ = true;
    if (running_) {
      l.unlock();
      curl_multi_wakeup(multi_);
      l.lock();
      ended_.wait(l, [&] { return !running_; });
    }
    ended = std::move(thread_);
  }
  if (ended.joinable()) ended.join();
}

void Driver::Loop() {
  base::TimePoint idle_since = base::Clock::now();
  for (;;) {
    std::deque<std::function<void()>> todo;
    bool exiting;
    {
      std::lock_guard l(mu_);
      todo.swap(queue_);
      exiting = exiting_;
      if (todo.empty() && active_.empty() &&
          (stop_ || exiting || base::Clock::now() - idle_since >= kLinger)) {
        running_ = false;
        stop_ = false;
        ended_.notify_all();
        return;
      }
    }
    for (auto& fn : todo) fn();
    todo.clear();
    if (exiting) {
      // Nothing waits for the answers any more: end what is in flight.
      while (!active_.empty()) {
        auto it = active_.begin();
        std::shared_ptr<Active> a = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, a->conn->easy());
        {
          std::lock_guard l(a->ex->mu);
          a->ex->error = base::Canceled();
        }
        Finish(std::move(a), false);
      }
      continue;
    }
    long wait_ms = 1000;
    if (!active_.empty()) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) Complete(msg->easy_handle, msg->data.result);
      }
      long t = -1;
      curl_multi_timeout(multi_, &t);
      if (t >= 0 && t < wait_ms) wait_ms = t;
    }
    if (active_.empty()) {
      auto left = kLinger - (base::Clock::now() - idle_since);
      wait_ms =
          std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    } else {
      idle_since = base::Clock::now();
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    if (!active_.empty()) idle_since = base::Clock::now();
  }
}

// The length an answer's header gives, or -1.
int64_t ContentLength(const Header& h) {
  std::string cl = h.Get("Content-Length");
  if (cl.empty()) return -1;
  char* end = nullptr;
  long long v = std::strtoll(cl.c_str(), &end, 10);
  return end && *end == '\0' && v >= 0 ? v : -1;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* a = static_cast<Active*>(p);
  Exchange* ex = a->ex.get();
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::unique_lock l(ex->mu);
  if (ex->aborted()) return 0;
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
      // Such an answer's exchange is let end first, so that its connection serves the next
      // request by the time the caller has the answer.
      const bool no_body = ex->req.method == "HEAD" || ex->status == 204 || ex->status == 304 ||
                           ex->status < 200 || ContentLength(ex->header) == 0;
      ex->Go(no_body ? HeadStep::kNoBody : HeadStep::kBodyFollows);
      ex->cv.notify_all();
      Outbox out;
      Collect(*ex, out);
      l.unlock();
      Send(a->ex, out);
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->block.Add(name, std::string(value));
  }
  return size * n;
}

size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* a = static_cast<Active*>(p);
  Exchange* ex = a->ex.get();
  std::unique_lock l(ex->mu);
  if (ex->aborted()) return 0;
  if (Unread(*ex) >= kMaxBuffered) {
    ex->Go(FlowStep::kPause);
    return CURL_WRITEFUNC_PAUSE;
  }
  if (ex->off > 0 && ex->off == ex->buf.size()) {
    ex->buf.clear();
    ex->off = 0;
  }
  ex->buf.append(data, size * n);
  ex->cv.notify_all();
  Outbox out;
  Collect(*ex, out);
  l.unlock();
  Send(a->ex, out);
  return size * n;
}

size_t OnRead(char* data, size_t size, size_t n, void* p) {
  auto* a = static_cast<Active*>(p);
  Exchange* ex = a->ex.get();
  std::unique_lock l(ex->mu);
  if (ex->aborted()) return CURL_READFUNC_ABORT;
  if (!ex->streamed) {
    if (!ex->req.body) return 0;
    // In memory: the read does not block.
    auto got = ex->req.body->Read(data, size * n);
    if (got) return *got;
    if (got.error().Is(base::ErrorKind::kEOF)) return 0;
    ex->read_error = got.error();
    ex->Go(SourceStep::kFail);
    return CURL_READFUNC_ABORT;
  }
  size_t got = 0;
  if (ex->upload_off < ex->upload.size()) {
    got = std::min(size * n, ex->upload.size() - ex->upload_off);
    std::memcpy(data, ex->upload.data() + ex->upload_off, got);
    ex->upload_off += got;
    ex->cv.notify_all();  // room for the caller's next read ahead
  } else if (ex->read_error) {
    return CURL_READFUNC_ABORT;
  } else if (ex->source_state == Source::kEnded) {
    return 0;
  } else {
    ex->upload_paused = true;
  }
  Outbox out;
  Collect(*ex, out);  // the next read of an asynchronous source, when there is room for it
  l.unlock();
  Send(a->ex, out);
  return got > 0 ? got : CURL_READFUNC_PAUSE;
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

// Points the handle at the request's URL and returns the Host header line to send, if any.
// With a configured server name that differs from the URL's host, curl connects to the
// URL's host while it verifies the configured name.
std::string SetTarget(Active& a, const TransportSettings& s) {
  CURL* e = a.conn->easy();
  URL target = a.ex->req.url;
  std::string host_header;
  if (!s.tls.server_name.empty() && target.scheme == "https" &&
      target.Hostname() != s.tls.server_name) {
    std::string port = target.Port().empty() ? "443" : target.Port();
    std::string name = s.tls.server_name;
    std::string bracketed = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    std::string entry = name + ":" + port + ":" + target.Hostname() + ":" + port;
    a.connect_to = curl_slist_append(a.connect_to, entry.c_str());
    host_header = "Host: " + target.host;
    target.host = target.Port().empty() ? bracketed : bracketed + ":" + port;
  }
  target.fragment.clear();
  std::string url = target.String();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  if (a.connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, a.connect_to);
  return host_header;
}

// The connection's protocol, time-outs and keep-alive, and the socket it goes through.
void SetConnection(Active& a, const TransportSettings& s, std::chrono::milliseconds timeout) {
  CURL* e = a.conn->easy();
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, a.ex->errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   s.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.dial_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keep_alive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keep_alive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_conn_timeout.count()));
  if (timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (!s.unix_socket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, s.unix_socket.c_str());
}

// Verification, the client certificate and the trusted roots.
void SetTLS(Active& a, const TransportSettings& s) {
  CURL* e = a.conn->easy();
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, s.tls.insecure ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, s.tls.insecure ? 0L : 2L);
  const TLSMaterial* m = a.tls.get();
  if (m) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &TLSMaterial::Apply);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<TLSMaterial*>(m));
  }
  if (!s.tls.client_cert_pem.empty() && !(m && m->has_certificate())) {
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    SetBlob(e, CURLOPT_SSLCERT_BLOB, s.tls.client_cert_pem);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    SetBlob(e, CURLOPT_SSLKEY_BLOB, s.tls.client_key_pem);
  }
  if (m && m->has_roots()) {
    // The decoded roots replace whatever curl would load, or take from its cache of stores
    // (which keys on the file names, none here, so it would mix up the stores of two clients).
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  } else if (!s.tls.ca_pem.empty()) {
    SetBlob(e, CURLOPT_CAINFO_BLOB, s.tls.ca_pem);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
}

// The method, and the body read through OnRead.
void SetMethod(Active& a) {
  CURL* e = a.conn->easy();
  const Request& req = a.ex->req;
  bool has_body = req.body != nullptr || req.async_body != nullptr;
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (has_body) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &a);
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
}

// Headers, as the request has them and nothing of curl's own.
void SetHeaders(Active& a, const std::string& host_header) {
  CURL* e = a.conn->easy();
  bool has_accept = false, has_ctype = false;
  for (const auto& [name, values] : a.ex->req.header) {
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
    has_accept = has_accept || name == "Accept";
    has_ctype = has_ctype || name == "Content-Type";
    for (const auto& v : values) {
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      a.headers = curl_slist_append(a.headers, line.c_str());
    }
  }
  if (!has_accept) a.headers = curl_slist_append(a.headers, "Accept:");
  if (!has_ctype) a.headers = curl_slist_append(a.headers, "Content-Type:");
  a.headers = curl_slist_append(a.headers, "Expect:");
  if (!host_header.empty()) a.headers = curl_slist_append(a.headers, host_header.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, a.headers);
}

// Sets the connection's easy handle up for the exchange.
void Setup(Active& a, const TransportSettings& s, std::chrono::milliseconds timeout) {
  CURL* e = a.conn->easy();
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_SHARE, a.conn->share());
  std::string host_header = SetTarget(a, s);
  SetConnection(a, s, timeout);
  SetTLS(a, s);
  SetMethod(a);
  SetHeaders(a, host_header);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);
}

void Driver::Add(const std::shared_ptr<Active>& a) {
  bool aborted;
  {
    std::lock_guard l(a->ex->mu);
    aborted = a->ex->aborted();
    // Given up before the transfer began: nothing is sent.
    if (aborted) a->ex->error = a->ex->abort_error ? *a->ex->abort_error : base::Canceled();
  }
  if (aborted) {
    Finish(a, false);  // takes the exchange's lock itself
    return;
  }
  CURL* e = a->conn->easy();
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    {
      std::lock_guard l(a->ex->mu);
      a->ex->error = base::Error("http: cannot start the transfer");
    }
    Finish(a, false);
    return;
  }
  active_.emplace(e, a);
}

void Driver::Complete(CURL* e, CURLcode result) {
  auto it = active_.find(e);
  if (it == active_.end()) return;
  std::shared_ptr<Active> a = std::move(it->second);
  active_.erase(it);
  long verify = 0;
  curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
  curl_multi_remove_handle(multi_, e);
  Exchange& ex = *a->ex;
  bool ok = false;
  {
    std::lock_guard l(ex.mu);
    if (result != CURLE_OK && ex.aborted()) {
      ex.error = ex.abort_error ? *ex.abort_error : base::Canceled();
    } else if (result == CURLE_OK) {
      ok = true;
    } else if (result == CURLE_ABORTED_BY_CALLBACK && ex.read_error) {
      ex.error = *ex.read_error;
    } else {
      auto detail = std::make_shared<TransportError>();
      detail->curl_code = result;
      detail->unknown_authority =
          result == CURLE_PEER_FAILED_VERIFICATION && UnknownAuthority(verify);
      detail->unsupported_scheme = result == CURLE_UNSUPPORTED_PROTOCOL;
      std::string text = ex.errbuf[0] ? std::string(ex.errbuf) : curl_easy_strerror(result);
      base::ErrorKind kind = result == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kDeadlineExceeded
                                                                : base::ErrorKind::kUnknown;
      if (result == CURLE_OPERATION_TIMEDOUT) text += " (Client.Timeout exceeded)";
      ex.error = base::Error::WithDetail(std::move(detail), std::move(text), kind);
    }
  }
  Finish(std::move(a), ok);
}

void Driver::Finish(std::shared_ptr<Active> a, bool keep) {
  std::shared_ptr<Exchange> ex = a->ex;
  keep = keep && a->pool->Put(a->conn, a->generation);
  // The connection goes back to its pool or is closed here, before the exchange's waiters
  // learn that it ended, so that a caller who has its whole answer finds it idle.
  a.reset();
  {
    std::lock_guard l(mu_);
    --busy_;
  }
  Outbox out;
  {
    std::lock_guard l(ex->mu);
    ex->Go(CourseStep::kFinish);
    ex->cv.notify_all();
    Collect(*ex, out);
  }
  Send(ex, out);
}

void Send(const std::shared_ptr<Exchange>& ex, Outbox& out) {
  if (out.resume) Driver::Get().Resume(ex);
  if (out.read_source) {
    asyncio::Shared().Post([ex] {
      ex->source->ReadAsync(kUploadChunk, [ex](base::Result<std::string> got) {
        Outbox next;
        {
          std::lock_guard l(ex->mu);
          ex->Go(SourceStep::kReadDone);
          if (ex->course != Course::kRunning) return;
          AddUpload(*ex, got ? base::Result<std::string_view>(*got) : base::Err(got.error()), next);
          Collect(*ex, next);
        }
        Send(ex, next);
      });
    });
  }
  for (auto& fn : out.post) asyncio::Shared().Post(std::move(fn));
  out.post.clear();
}

// The caller gave up on the exchange: its reads fail with why from now on.
void AbortExchange(const std::shared_ptr<Exchange>& ex, base::Error why) {
  Outbox out;
  {
    std::lock_guard l(ex->mu);
    if (ex->course != Course::kRunning) return;
    ex->abort_error = std::move(why);
    ex->Go(CourseStep::kAbort);
    ex->cv.notify_all();
    Collect(*ex, out);
  }
  Send(ex, out);
  Driver::Get().Abort(ex);
}

// The body of a response that streams from its exchange.
class StreamBody final : public base::ReadCloser, public AsyncReader {
 public:
  StreamBody(std::shared_ptr<Client::Pool> pool, std::shared_ptr<Exchange> ex,
             base::OnDoneHandle on_done)
      : pool_(std::move(pool)), ex_(std::move(ex)), on_done_(std::move(on_done)) {}
  ~StreamBody() override { (void)Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    Outbox out;
    base::Result<size_t> got = 0;
    {
      std::unique_lock l(ex_->mu);
      if (ex_->body_closed) return base::Err(ClosedError());
      ex_->cv.wait(l, [&] { return Unread(*ex_) > 0 || ex_->course != Course::kRunning; });
      got = TakeBody(*ex_, buf, n, out);
    }
    Send(ex_, out);
    return got;
  }

  void ReadAsync(size_t max, BytesCallback done) override {
    Outbox out;
    {
      std::lock_guard l(ex_->mu);
      if (ex_->body_closed || ex_->read_done) {
        base::Error err = ex_->body_closed
                              ? ClosedError()
                              : base::Error("http: a read of the response body is under way");
        out.post.push_back([done = std::move(done), err] { done(base::Err(err)); });
      } else {
        ex_->read_done = std::move(done);
        ex_->read_max = std::max<size_t>(max, 1);
        Collect(*ex_, out);
      }
    }
    Send(ex_, out);
  }

  base::Status Close() override {
    {
      std::lock_guard l(ex_->mu);
      if (ex_->body_closed) return base::Ok();
      ex_->body_closed = true;
    }
    AbortExchange(ex_, ClosedError());
    on_done_.Stop();
    return base::Ok();
  }

 private:
  static base::Error ClosedError() { return base::Error("http: read on closed response body"); }

  std::shared_ptr<Client::Pool> pool_;  // first, so that it goes last
  std::shared_ptr<Exchange> ex_;
  base::OnDoneHandle on_done_;
};

// The answer of an exchange whose header has arrived (and that has ended, for an answer
// without a body), or the exchange's failure. on_done, the bridge from the request's scope,
// goes with the body.
base::Result<Response> Answer(const std::shared_ptr<Client::Pool>& pool,
                              const std::shared_ptr<Exchange>& ex, base::OnDoneHandle on_done) {
  std::unique_lock l(ex->mu);
  if (!ex->header_done()) {
    base::Error err = ex->error.value_or(base::Error("http: server closed the connection"));
    l.unlock();
    on_done.Stop();
    return base::Err(UrlError(ex->req, err));
  }
  Response resp;
  resp.status_code = ex->status;
  std::string reason = ex->reason.empty() ? std::string(StatusText(ex->status)) : ex->reason;
  resp.status = std::to_string(ex->status) + (reason.empty() ? "" : " " + reason);
  resp.proto = ex->proto;
  resp.header = ex->header;
  resp.content_length = ContentLength(resp.header);
  const bool no_body = ex->no_body();
  l.unlock();
  if (no_body) {
    on_done.Stop();
    if (ex->req.method != "HEAD") resp.content_length = 0;
    resp.body = NoBody();
    return resp;
  }
  resp.body = std::make_unique<StreamBody>(pool, ex, std::move(on_done));
  return resp;
}

struct Begun {
  std::shared_ptr<Exchange> ex;
  base::OnDoneHandle on_done;  // for Do; DoAsync's goes with its completion
};

// The faults of a request that stop it before anything is sent. in_memory: its body is a
// string; async: the caller does not wait for the answer.
base::Status CheckRequest(const Request& req, bool in_memory, bool async) {
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    auto detail = std::make_shared<TransportError>();
    detail->unsupported_scheme = true;
    return base::Err(UrlError(
        req,
        base::Error::WithDetail(detail, "unsupported protocol scheme \"" + req.url.scheme + "\"",
                                base::ErrorKind::kUnsupported)));
  }
  if (req.url.host.empty()) {
    return base::Err(UrlError(req, base::Error("http: no Host in request URL")));
  }
  for (const auto& [name, values] : req.header) {
    for (const auto& v : values) {
      if (auto st = CheckHeaderField(name, v); !st) {
        return base::Err(UrlError(
            req, base::Error("net/http: " + st.error().Text(), base::ErrorKind::kInvalidArgument)));
      }
    }
  }
  if (req.body && req.async_body) {
    return base::Err(UrlError(
        req, base::Error("http: a request with two bodies", base::ErrorKind::kInvalidArgument)));
  }
  if (async && req.body && !in_memory) {
    return base::Err(UrlError(
        req, base::Error("http: a request sent without waiting needs its body in memory or "
                         "from an asynchronous source",
                         base::ErrorKind::kInvalidArgument)));
  }
  if (auto err = req.ctx.Err()) return base::Err(UrlError(req, *err));
  return base::Ok();
}

// The exchange on a connection to its host, an idle one of the pool or a new one, with the
// connection's handle set up for it.
base::Result<std::shared_ptr<Active>> Activate(const std::shared_ptr<Exchange>& ex,
                                               const std::shared_ptr<Client::Pool>& pool,
                                               const TransportSettings& settings,
                                               const std::shared_ptr<const TLSMaterial>& tls,
                                               std::chrono::milliseconds timeout) {
  const Request& req = ex->req;
  std::string key = req.url.scheme + "://" + req.url.host;
  std::shared_ptr<Conn> conn;
  {
    std::vector<std::shared_ptr<Conn>> expired;  // closed as this block ends
    conn = pool->Take(key, expired);
  }
  if (!conn) conn = std::make_shared<Conn>(key);
  if (!conn->ok())
    return base::Err(UrlError(req, base::Error("http: cannot make a connection handle")));
  auto a = std::make_shared<Active>();
  a->ex = ex;
  a->conn = std::move(conn);
  a->pool = pool;
  a->generation = pool->Generation();
  a->tls = tls;
  Setup(*a, settings, timeout);
  return a;
}

// Checks the request and begins its exchange. With done (DoAsync), the exchange hands its
// answer to done on the shared executor; without, the caller waits for it (Do).
base::Result<Begun> BeginExchange(const Request& req, const std::shared_ptr<Client::Pool>& pool,
                                  const TransportSettings& settings,
                                  const std::shared_ptr<const TLSMaterial>& tls,
                                  std::chrono::milliseconds timeout, ResponseCallback done) {
  const bool in_memory = dynamic_cast<base::StringReader*>(req.body.get()) != nullptr;
  if (auto st = CheckRequest(req, in_memory, done != nullptr); !st) return base::Err(st.error());
  auto ex = std::make_shared<Exchange>();
  ex->req = req;
  ex->source = req.async_body;
  ex->streamed = ex->source || (req.body && !in_memory);
  auto a = Activate(ex, pool, settings, tls, timeout);
  if (!a) return base::Err(a.error());

  base::Context ctx = req.ctx;
  Begun begun{ex,
              ctx.OnDone([ex, ctx] { AbortExchange(ex, ctx.Err().value_or(base::Canceled())); })};
  if (done) {
    // The completion holds the scope's bridge until it hands it to the answer's body.
    auto on_done = std::make_shared<base::OnDoneHandle>(std::move(begun.on_done));
    std::lock_guard l(ex->mu);
    ex->on_answer = [pool, ex, on_done, done = std::move(done)] {
      done(Answer(pool, ex, std::move(*on_done)));
    };
  }
  if (auto st = Driver::Get().Begin(std::move(*a)); !st) {
    // The system refused the transfer thread: this request fails, and the process goes on.
    std::function<void()> dropped;  // let go after the lock
    {
      std::lock_guard l(ex->mu);
      dropped = std::move(ex->on_answer);
      ex->on_answer = nullptr;
    }
    begun.on_done.Stop();
    return base::Err(UrlError(req, st.error()));
  }
  if (ex->source) {
    Outbox out;
    {
      std::lock_guard l(ex->mu);
      Collect(*ex, out);  // the first read of the request body
    }
    Send(ex, out);
  }
  return begun;
}

}  // namespace

Client::Pool::~Pool() {
  StopIdle(true);
  Driver::Get().JoinIfIdle();
}

Client::Client(TransportSettings settings, std::chrono::milliseconds timeout)
    : pool_(std::make_shared<Pool>()),
      settings_(std::make_shared<const TransportSettings>(std::move(settings))),
      timeout_(timeout) {
  GlobalInit();
  tls_ = TLSMaterial::From(settings_->tls);
  pool_->max_idle = settings_->max_idle_conns;
  pool_->max_idle_per_host = settings_->max_idle_conns_per_host;
  pool_->idle_timeout = settings_->idle_conn_timeout;
}

Client::~Client() {
  pool_->StopIdle(true);
  Driver::Get().JoinIfIdle();
}

void Client::CloseIdleConnections() {
  pool_->StopIdle(false);
  Driver::Get().JoinIfIdle();
}

base::Result<Response> Client::Do(const Request& req) {
  auto begun = BeginExchange(req, pool_, *settings_, tls_, timeout_, nullptr);
  if (!begun) return base::Err(begun.error());
  const std::shared_ptr<Exchange>& ex = begun->ex;
  std::unique_lock l(ex->mu);
  if (ex->streamed && !ex->source) {
    // The request body is read here, ahead of the transfer, so that a body whose reads block
    // never holds the transfer thread.
    std::string chunk;
    while (ex->source_state == Source::kIdle) {
      ex->cv.wait(l, [&] {
        return ex->course != Course::kRunning || ex->upload.size() - ex->upload_off < kUploadAhead;
      });
      if (ex->course != Course::kRunning) break;
      l.unlock();
      chunk.resize(kUploadChunk);
      auto got = req.body->Read(chunk.data(), chunk.size());
      l.lock();
      Outbox out;
      AddUpload(*ex,
                got ? base::Result<std::string_view>(std::string_view(chunk.data(), *got))
                    : base::Err(got.error()),
                out);
      if (out.resume) {
        l.unlock();
        Send(ex, out);
        l.lock();
      }
    }
  }
  ex->cv.wait(l, [&] { return ex->finished() || ex->head == Head::kBody; });
  l.unlock();
  return Answer(pool_, ex, std::move(begun->on_done));
}

void Client::DoAsync(const Request& req, ResponseCallback done) {
  auto begun = BeginExchange(req, pool_, *settings_, tls_, timeout_, done);
  if (!begun) DeliverAsync(std::move(done), base::Err(begun.error()));
}

std::shared_ptr<Client> DefaultClient() {
  static auto* client = new std::shared_ptr<Client>(std::make_shared<Client>());
  return *client;
}

}  // namespace httputil
