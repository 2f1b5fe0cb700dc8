#include "cmd/depot-api/depotapi.h"

#include <dirent.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>

#include "asyncio/callpool.h"
#include "asyncio/executor.h"
#include "asyncio/procstat.h"
#include "base/chan.h"
#include "base/oserror.h"
#include "base/ticker.h"
#include "cmd/depot-api/server/api.h"
#include "cvapi/http_config.h"
#include "httpserve/server.h"
#include "logutil/adapter.h"
#include "logutil/writer.h"
#include "objstore/content_type.h"
#include "objstore/cvfiles/cache.h"
#include "objstore/cvfiles/client.h"
#include "objstore/fileserver/render.h"
#include "objstore/filesystem.h"
#include "objstore/sync.h"
#include "objstore/union.h"
#include "progutil/exit.h"
#include "progutil/program.h"
#include "progutil/start.h"

namespace depotapi {

namespace {

constexpr base::Duration kStatsInterval = std::chrono::seconds(3);
constexpr size_t kUpdateQueue = 500;
constexpr int kCachedGets = 10;
// The start-up reindex hands the files it walks to the index wrapper this many at a time: each
// folder's documents are written once a chunk, and the keys held stay few whatever the store.
constexpr size_t kReindexChunk = 4096;

constexpr const char* kDescription =
    "depot-api is a shim between the services that call it and the storage back ends that "
    "hold their data.\n"
    "\n"
    "It offers a simplified create, read, update and delete interface over key/value object "
    "stores, and adds file-system-like directory indexes to them: every directory of the key "
    "space gets an index document and an HTML view of it.\n"
    "\n"
    "Several back ends run at once; how they are combined is fixed and has no setting.";

// Handler threads: requests block on store calls (disk, the appliance, per-key locks, index
// updates), so there are more of them than cores; their number is fixed.
size_t HandlerThreads() { return std::max<size_t>(32, 4 * asyncio::DefaultThreads()); }

// Walks the tree below root (root included) in lexical order of names, without following
// symbolic links: calls file for every entry that is not a directory and folder for every
// directory below root, with the path of the directory that holds it, its name, its path
// relative to root and its status; a folder for which folder answers false is not walked. The
// first error of the walk or of a callback ends it.
struct WalkCalls {
  std::function<base::Status(const std::string& dir, const std::string& name,
                             const std::string& rel, const struct stat& st)>
      file;
  std::function<bool(const std::string& dir, const std::string& name, const std::string& rel)>
      folder;
};

base::Status Walk(const std::string& root, const std::string& rel, const WalkCalls& calls) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Err("open " + path + ": " + base::ErrnoText(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    const std::string child = root + "/" + child_rel;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone since the directory was read
      return base::Err("lstat " + child + ": " + base::ErrnoText(errno));
    }
    base::Status s = base::Ok();
    if (!S_ISDIR(st.st_mode)) {
      s = calls.file(path, name, child_rel, st);
    } else if (calls.folder(path, name, child_rel)) {
      s = Walk(root, child_rel, calls);
    }
    if (!s) return s;
  }
  return base::Ok();
}

// Statistics of the memory manager and the process for the verbose log.
logutil::Fields RuntimeStats(bool json) {
  const struct mallinfo2 mi = ::mallinfo2();
  const uint64_t stack = asyncio::StackBytes();
  const uint64_t heap_sys = mi.arena + mi.hblkhd;
  const uint64_t heap_inuse = mi.uordblks + mi.hblkhd;
  const uint64_t heap_idle = mi.fordblks;
  const uint64_t released = 0;  // the allocator does not tell what it gave back
  auto bytes = [json](uint64_t n) { return LoggableBytes(n, json); };
  return logutil::Fields{
      {"threads", static_cast<uint64_t>(asyncio::ThreadCount())},
      {"mem_total_alloc", bytes(heap_inuse)},
      {"mem_sys", bytes(heap_sys + stack)},
      {"mem_lookups", uint64_t{0}},
      {"mem_mallocs", uint64_t{0}},
      {"mem_frees", uint64_t{0}},
      {"mem_heap_alloc", bytes(heap_inuse)},
      {"mem_heap_sys", bytes(heap_sys)},
      {"mem_heap_idle", bytes(heap_idle)},
      {"mem_heap_retained", bytes(heap_idle - released)},
      {"mem_heap_inuse", bytes(heap_inuse)},
      {"mem_heap_released", bytes(released)},
      {"mem_heap_objects", uint64_t{0}},
      {"mem_stack_inuse", bytes(stack)},
      {"mem_stack_sys", bytes(stack)},
      {"mem_next_gc", bytes(0)},
      {"mem_last_gc", base::Value::SysTime()},
      {"mem_pause_total", std::chrono::nanoseconds(0)},
      {"mem_num_gc", uint64_t{0}},
      {"mem_num_forced_gc", uint64_t{0}},
  };
}

}  // namespace

std::vector<optutil::Flag> Config::Flags() {
  using namespace optutil;
  std::vector<Flag> flags = {
      Bool("verbose", "APP_VERBOSE", "enable verbose logging", &Verbose),
      Bool("json", "APP_JSON", "enable json logging", &JSON),
      String("listen-address", "APP_LISTEN_ADDRESS", "[ADDRESS]:PORT to serve http",
             &ListenAddress),
      String("root-path", "APP_ROOT_PATH", "root path in the local filesystem for data storage",
             &RootPath),
      Bool("no-local", "APP_NO_LOCAL",
           "disables the local filesystem as a storage backend (configured via --root-path)",
           &NoLocal),
      Bool("corvath-files", "APP_CORVATH_FILES", "enable usage of the corvath files api",
           &Corvath.Files),
      String("corvath-namespace", "APP_CORVATH_NAMESPACE",
             "namespace to use with the corvath files api", &Corvath.Namespace),
      Int("corvath-max-bytes", "APP_CORVATH_MAX_BYTES",
          "max bytes to pass through to the corvath files api", &Corvath.MaxBytes),
  };
  std::ranges::move(Corvath.Flags("host for any target corvath api"), std::back_inserter(flags));
  flags.push_back(
      Bool("no-reindex", "APP_NO_REINDEX",
           "disables the automatic reindex process that runs on start for all objects (files) "
           "in the local store (handles data migrations but requires write access)",
           &NoReindex));
  flags.push_back(
      Duration("idle-timeout", "APP_IDLE_TIMEOUT",
               "how long a keep-alive connection may wait for its next request, and an answer "
               "for its client to take a byte of it (0: no limit)",
               &IdleTimeout));
  flags.push_back(Duration("header-timeout", "APP_HEADER_TIMEOUT",
                           "how long a request's head may take once it has begun (0: no limit)",
                           &HeaderTimeout));
  flags.push_back(
      Duration("body-timeout", "APP_BODY_TIMEOUT",
               "how long a request body may stall before its connection is cut (0: no limit)",
               &BodyTimeout));
  return flags;
}

logutil::Fields Config::Debug() const {
  return logutil::Fields{
      {"verbose", Verbose},
      {"json", JSON},
      {"listen_address", ListenAddress},
      {"root_path", RootPath},
      {"local", Local()},
      {"corvath_files", Corvath.Files},
      {"corvath_namespace", Corvath.Namespace},
      {"corvath_max_bytes", Corvath.MaxBytes},
      {"corvath_host", Corvath.Host},
      {"corvath_key_path", Corvath.KeyPath},
      {"corvath_cert_path", Corvath.CertPath},
      {"corvath_ca_path", Corvath.CAPath},
      {"corvath_insecure", Corvath.Insecure},
  };
}

optutil::App NewApp(Config& cfg) {
  optutil::App app;
  app.name = "depot-api";
  app.usage = "multi-backend object storage that's like a file server";
  app.version = "1.1.2";
  app.description = kDescription;
  app.flags = cfg.Flags();
  return app;
}

std::string HumanBytes(uint64_t n) {
  if (n < 1000) return std::to_string(n) + " B";
  uint64_t divisor = 1000;
  int exponent = 0;
  for (uint64_t q = n / 1000; q > 999; q /= 1000) {
    divisor *= 1000;
    ++exponent;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(n) / static_cast<double>(divisor),
                "kMGTPE"[exponent]);
  return buf;
}

base::Value LoggableBytes(uint64_t n, bool json) {
  return json ? base::Value(std::to_string(n)) : base::Value(HumanBytes(n));
}

std::function<std::pair<base::Context, base::CancelFunc>(const base::Context&)> CacheLimiter(
    int max) {
  struct State {
    std::mutex mu;
    int count = 0;
  };
  auto state = std::make_shared<State>();
  return [state, max](const base::Context& scope) -> std::pair<base::Context, base::CancelFunc> {
    auto [ctx, end] = base::WithCancel(scope);
    bool cached = false;
    {
      std::lock_guard lock(state->mu);
      if (state->count < max) {
        ctx = cvfiles::Cache(ctx).first;  // ends with ctx
        ++state->count;
        cached = true;
      }
    }
    if (!cached) return {ctx, end};
    // The slot is given back once the scope ends, however it ends. The registration lives as
    // long as the function that ends the scope.
    auto release = std::make_shared<base::OnDoneHandle>();
    *release = ctx.OnDone([state] {
      std::lock_guard lock(state->mu);
      --state->count;
    });
    return {ctx, [end, release] { end(); }};
  };
}

Service::Service(logutil::FieldLoggerPtr logger) : log_(std::move(logger)) {}

Service::~Service() {
  if (stop_signals_) stop_signals_->Stop();
}

logutil::FieldLoggerPtr Service::Line() const { return log_->WithFields(cfg.Debug()); }

base::Status Service::Action() {
  // The stop signals end this scope; the program's scope (the service scope) is its child.
  auto [root, stop] = base::WithCancel(base::Background());
  cancel_ = stop;
  progutil::Program prog({}, root);
  return prog.Run([this](progutil::Program& p) { return Start(p); });
}

// The start-up order. Every way out runs the stopping sequence; then the program stops the
// tasks and closes what was opened, in the reverse order.
base::Status Service::Start(progutil::Program& prog) {
  ctx_ = prog.Ctx();
  if (cfg.Verbose) logutil::StandardWriter()->SetLevel(logutil::Level::kDebug);
  if (cfg.JSON) logutil::StandardWriter()->SetLayout(logutil::Layout::kJSON);
  StartedAt = base::Clock::now();
  Line()->Info("starting depot-api");
  prog.Defer([this] { StopSequence(); });
  if (auto st = prog.StartExecutor(asyncio::DefaultThreads()); !st) return st;
  if (auto st = prog.StartCallPool(HandlerThreads(), asyncio::CallPool::kDefaultQueue); !st) {
    return st;
  }
  if (cfg.Verbose) {
    prog.Go("stats", [this](const base::Context& ctx) {
      DebugStats(ctx, kStatsInterval);
      return base::Status(base::Err(base::Canceled()));
    });
  }
  if (auto st = StartServer(); !st) return st;
  prog.Defer([this] { Server->Close(); });
  if (cfg.Local() && cfg.Reindex()) {
    if (auto st = ReindexRootPath(); !st) return st;
  }
  log_->WithField("duration", base::Clock::now() - StartedAt)->Info("init complete");
  if (!Reload.empty()) {
    auto reload = [this] {
      if (ctx_.Done()) return;
      for (auto& r : Reload) r();
    };
    if (auto st = prog.OnHangup(reload); !st) return st;
  }
  if (auto st = WatchStopSignals(); !st) return st;
  prog.Go("server", [this](const base::Context& ctx) { return ServeHTTP(ctx); });
  return base::Ok();
}

// The first stop signal is logged and ends the run; the handlers stay until the process exits,
// so that further stop signals change nothing while the stopping sequence runs.
base::Status Service::WatchStopSignals() {
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto watcher = base::SignalWatcher::Install(
      {SIGINT, SIGTERM, SIGQUIT}, [log = log_, stop = cancel_, first](int signo) {
        if (first->exchange(false))
          log->WithField("signal", base::SignalName(signo))->Info("received signal");
        stop();
      });
  if (!watcher) return base::Err(watcher.error());
  stop_signals_ = std::move(*watcher);
  return base::Ok();
}

void Service::StopSequence() {
  Line()->WithField("duration", base::Clock::now() - StartedAt)->Info("stopping depot-api");
  for (auto it = Shutdown.rbegin(); it != Shutdown.rend(); ++it) {
    if (*it) (*it)();
  }
  Shutdown.clear();
}

// The "server" task: the HTTP API on the listen address until the service scope ends.
base::Status Service::ServeHTTP(const base::Context& ctx) {
  auto api = std::make_shared<server::API>();
  api->Data = Server;
  api->ConfigureCache = CacheLimiter(kCachedGets);
  if (cfg.Local()) api->Roots = {cfg.RootPath, objstore::internal::CleanPath(cfg.RootPath)};
  api->TempDir = optutil::EnvValue("TMPDIR").value_or("/tmp");
  api->Logger = log_;
  httpserve::Options options;
  options.idle_timeout = cfg.IdleTimeout;
  options.header_timeout = cfg.HeaderTimeout;
  options.body_timeout = cfg.BodyTimeout;
  httpserve::Server http(api, options);
  if (auto st = http.Listen(cfg.ListenAddress); !st) return st;
  return http.Serve(ctx);
}

base::Status Service::StartServer() {
  // The host's media types add to the built-in ones (".txt" is text/plain); without the table
  // only the built-in ones are known.
  (void)objstore::LoadHostTypes();
  auto backend = BuildBackend();
  if (!backend) return base::Err(backend.error());
  auto typed = std::make_shared<objstore::DefaultContentType>(
      std::make_shared<objstore::MimeTypeByExtension>(*backend), "application/octet-stream");
  Server = std::make_shared<fileserver::Wrapper>();
  Server->Data = typed;
  Server->Separator = "/";
  Server->Index = "index.json";
  Server->View = "index.html";
  Server->Updates = base::Chan<fileserver::Update>(kUpdateQueue);
  Server->Logger = log_;
  // A burst of stores leaves memory free in the allocator's heaps of many threads: it goes
  // back to the system once the stores are over.
  Server->Idle = [] { ::malloc_trim(0); };
  return Server->Start(fileserver::Render);
}

base::Status Service::ReindexRootPath() {
  log_->WithField("root_path", cfg.RootPath)->Info("reindexing local filesystem");
  const std::string root = cfg.RootPath;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0)
    return base::Err("lstat " + root + ": " + base::ErrnoText(errno));
  // The files in the walk's order, updated a chunk at a time as one update after another each.
  std::vector<std::string> chunk;
  auto reindex = [&]() -> base::Status {
    if (chunk.empty()) return base::Ok();
    base::Status s = Server->Reindex(ctx_, chunk);
    chunk.clear();
    return s;
  };
  // A name that the HTTP API refuses (one that is not UTF-8, which an index document cannot
  // hold either) is no key: listed, it could be neither read nor deleted, and its item would
  // never match the name again, so every start would add one more. Such a file, or a folder
  // with all below it, is left out with one warning a start.
  auto addressable = [&](const std::string& path, const std::string& key, const char* what) {
    auto checked = server::CheckKey(key);
    if (!checked) log_->WithField("path", path)->WithError(checked.error())->Warn(what);
    return checked.has_value();
  };
  WalkCalls calls;
  calls.folder = [&](const std::string& dir, const std::string& name, const std::string& rel) {
    return addressable(dir + "/" + name, "/" + rel + "/", "folder not indexed");
  };
  calls.file = [&](const std::string& dir, const std::string& name, const std::string& rel,
                   const struct stat& status) -> base::Status {
    const std::string path = dir + "/" + name;
    // A store's temporary file left behind by a crash: no object, removed. A file that a user
    // copied in under such a name goes the same way, so each removal is named in the log. A
    // root that is a file is not removed.
    if (S_ISREG(status.st_mode) && rel != "." && objstore::IsTempFileName(name)) {
      if (::unlink(path.c_str()) == 0) {
        log_->WithField("path", path)->Warn("removed temporary file");
        return base::Ok();
      }
    }
    const std::string key = Server->Normalise(rel);
    if (Server->Reserved(key)) return base::Ok();
    if (!addressable(path, key, "file not indexed")) return base::Ok();
    chunk.push_back(rel);
    if (chunk.size() < kReindexChunk) return base::Ok();
    return reindex();
  };
  base::Status walked = base::Ok();
  if (!S_ISDIR(st.st_mode)) {
    const std::filesystem::path p(root);
    walked = calls.file(p.parent_path().string(), p.filename().string(), ".", st);
  } else {
    walked = Walk(root, "", calls);
  }
  // The files walked before an error are indexed all the same.
  base::Status rest = reindex();
  return walked ? rest : walked;
}

void Service::DebugStats(const base::Context& ctx, base::Duration interval) {
  base::Ticker ticker(interval);
  for (;;) {
    bool tick = false;
    base::Select(
        {base::DoneCase(ctx),
         base::RecvCase(ticker.C(), [&](std::optional<base::TimePoint>) { tick = true; })});
    if (!tick) return;
    const bool json = logutil::StandardWriter()->layout() == logutil::Layout::kJSON;
    log_->WithFields(RuntimeStats(json))->Debug("runtime stats");
  }
}

base::Result<std::shared_ptr<objstore::Interface>> Service::BuildBackend() {
  std::vector<std::shared_ptr<objstore::Interface>> backends;
  if (cfg.Corvath.Files) {
    if (cfg.Corvath.Namespace.empty()) return base::Err("empty corvath namespace");
    if (cfg.Corvath.Host.empty()) return base::Err("empty corvath host");
    if (cfg.Corvath.KeyPath.empty()) return base::Err("empty corvath key path");
    if (cfg.Corvath.CertPath.empty()) return base::Err("empty corvath cert path");
    cvapi::HTTPConfig http = cfg.Corvath.HTTP();
    http.Retry = [](const httputil::Request&) { return true; };
    http.Logger = log_;
    http.Timeout = std::chrono::seconds(300);
    cvCfg_.Context = ctx_;
    cvCfg_.BaseURL = http.URL;
    cvCfg_.GracePeriod = std::chrono::seconds(10);
    cvCfg_.ClientProvider = [http](const base::Context& c) { return http.ClientProvider(c); };
    CVAPI = std::make_shared<cvapi::Client>();
    if (auto st = CVAPI->Open(cvCfg_); !st) return base::Err(st.error());
    Shutdown.push_back([client = CVAPI] { (void)client->Close(); });
    Reload.push_back([this] {
      if (auto st = CVAPI->Open(cvCfg_); !st) {
        log_->WithError(st.error())->Error("cv api reload error");
      } else {
        log_->Info("cv api reload success");
      }
    });
    auto files = std::make_shared<cvfiles::Client>();
    files->Doer = CVAPI;
    files->Address = cvfiles::Address(cfg.Corvath.Host);
    files->Namespace = cfg.Corvath.Namespace;
    files->MaxBytes = cfg.Corvath.MaxBytes;
    backends.push_back(files);
  }
  if (cfg.Local()) {
    if (cfg.RootPath.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "depot-api-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) {
        return base::Err("mkdtemp " + tmpl + ": " + base::ErrnoText(errno));
      }
      Shutdown.push_back([dir = tmpl] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      });
      cfg.RootPath = tmpl;
    }
    backends.push_back(objstore::Sync(std::make_shared<objstore::FileSystem>(cfg.RootPath, 0)));
  }
  if (backends.empty()) return base::Err("no backends configured");
  return std::shared_ptr<objstore::Interface>(
      std::make_shared<objstore::Union>(std::move(backends)));
}

int Main(int argc, const char* const* argv) {
  progutil::Start();
  logutil::StandardWriter()->SetLayout(logutil::TerminalLayout(2));
  logutil::FieldLoggerPtr log = logutil::NewAdapter();
  Service svc(log);
  optutil::App app = NewApp(svc.cfg);
  base::Status st = optutil::Run(app, argc, argv, [&] { return svc.Action(); });
  return progutil::Exit(st, [&](const base::Error& err) { log->Fatal(err.Text()); });
}

}  // namespace depotapi
