#include "dockerapi/client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace dockerapi {

// A request as the operations build it.
struct Client::Call {
  std::string op{};      // the operation, for error texts
  std::string method{};  // "GET", "POST", "PUT", "DELETE"
  std::string path{};    // escaped, below the version prefix: "/containers/abc/json"
  std::string query{};   // "a=1&b=2", escaped, or empty
  std::optional<std::string> json_body{};
  base::Reader* stream = nullptr;  // a tar body of unknown length
  std::string min_version{};       // the least API version the request needs, or empty
};

struct Client::Answer {
  long status = 0;
  std::string body;
  std::string api_version;  // the "API-Version" header
};

namespace {

// The most an answer may carry; the engine's answers are far smaller, so more is a fault.
constexpr size_t kMaxAnswerBytes = 32u << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Prefix(std::string_view op) { return "dockerapi.Client " + std::string(op); }

using Version = std::pair<int, int>;

// "1.41" (an optional "v" in front); nullopt for anything else.
std::optional<Version> ParseVersion(std::string_view s) {
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view d) -> std::optional<int> {
    if (d.empty() || d.size() > 6) return std::nullopt;
    int n = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  auto major = number(s.substr(0, dot));
  auto minor = number(s.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return Version{*major, *minor};
}

std::string FormatVersion(Version v) {
  return std::to_string(v.first) + "." + std::to_string(v.second);
}

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Percent-encodes every byte but the unreserved ones.
std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A container name or id as one path segment: nothing in it can reach another path.
base::Result<std::string> Segment(std::string_view op, std::string_view container) {
  if (container.empty()) {
    return base::Err(Prefix(op) + ": empty container name or id",
                     base::ErrorKind::kInvalidArgument);
  }
  if (container == ".") return std::string("%2E");
  if (container == "..") return std::string("%2E%2E");
  return Escape(container);
}

void AddQuery(std::string& q, std::string_view key, std::string_view value) {
  if (!q.empty()) q += '&';
  q += key;
  q += '=';
  q += Escape(value);
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool Readable(const std::string& path, std::string& why) {
  if (access(path.c_str(), R_OK) == 0) return true;
  why = std::strerror(errno);
  return false;
}

// The exchange's state, shared with libcurl's callbacks.
struct Transfer {
  std::string body;
  bool too_large = false;
  std::string api_version;
  base::Reader* stream = nullptr;
  std::optional<base::Error> read_error;
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > kMaxAnswerBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer block (after an interim answer): its headers replace the earlier ones.
    t->api_version.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = Trim(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "api-version") t->api_version = Trim(line.substr(colon + 1));
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (len == 0) return 0;
  auto r = t->stream->Read(buf, len);
  if (r) return std::min(*r, len);
  if (r.error().Is(base::ErrorKind::kEOF)) return 0;
  t->read_error = r.error();
  return CURL_READFUNC_ABORT;
}

base::Error EngineAnswerError(std::string_view op, long status, const std::string& body) {
  std::string message;
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    message = Trim(j["message"].get_ref<const std::string&>());
  } else {
    message = Trim(body);
  }
  if (message.empty()) {
    message = Prefix(op) + ": the engine answered status " + std::to_string(status) +
              " without a message";
  }
  auto detail = std::make_shared<EngineError>();
  detail->StatusCode = status;
  detail->Message = message;
  base::ErrorKind kind = status == 404 ? base::ErrorKind::kNotFound : base::ErrorKind::kUnknown;
  return base::Error::WithDetail(std::move(detail), "Error response from daemon: " + message, kind);
}

}  // namespace

bool IsErrNotFound(const base::Error& err) {
  const auto* e = err.As<EngineError>();
  return e && e->StatusCode == 404;
}

ClientOptions OptionsFromEnv(
    const std::function<std::optional<std::string>(const char* name)>& getenv) {
  auto get = [&](const char* name) {
    auto v = getenv(name);
    return v ? *v : std::string();
  };
  ClientOptions o;
  if (std::string host = get("DOCKER_HOST"); !host.empty()) o.Host = host;
  o.Version = get("DOCKER_API_VERSION");
  o.CertPath = get("DOCKER_CERT_PATH");
  o.TLSVerify = !get("DOCKER_TLS_VERIFY").empty();
  return o;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  GlobalInit();
  std::unique_ptr<Client> c(new Client(options));
  if (!options.Version.empty()) {
    auto v = ParseVersion(options.Version);
    if (!v) return base::Err("dockerapi: invalid API version " + base::Quote(options.Version));
    c->version_ = FormatVersion(*v);
    c->negotiated_ = true;
  } else {
    c->version_ = std::string(kMaxAPIVersion);
  }
  c->tls_ = !options.CertPath.empty() || options.TLSVerify;
  std::string scheme = c->tls_ ? "https://" : "http://";
  const std::string& host = options.Host;
  auto bad_host = [&] {
    return base::Err("dockerapi: unable to parse docker host " + base::Quote(host));
  };
  if (host.starts_with("unix://")) {
    c->socket_path_ = host.substr(7);
    if (c->socket_path_.empty() || c->socket_path_.find('\0') != std::string::npos) {
      return bad_host();
    }
    c->base_url_ = scheme + "localhost";
  } else if (host.starts_with("tcp://")) {
    std::string rest = host.substr(6);
    size_t slash = rest.find('/');
    std::string addr = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    while (!path.empty() && path.back() == '/') path.pop_back();
    auto addr_ok = [](unsigned char ch) {
      return std::isalnum(ch) || ch == '.' || ch == '-' || ch == ':' || ch == '[' || ch == ']' ||
             ch == '_';
    };
    auto path_ok = [](unsigned char ch) { return Unreserved(ch) || ch == '/'; };
    if (addr.empty() || !std::all_of(addr.begin(), addr.end(), addr_ok) ||
        !std::all_of(path.begin(), path.end(), path_ok)) {
      return bad_host();
    }
    c->base_url_ = scheme + addr + path;
  } else {
    return bad_host();
  }
  if (!options.CertPath.empty()) {
    for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) {
      std::string path = options.CertPath + "/" + f;
      std::string why;
      if (!Readable(path, why)) return base::Err("dockerapi: cannot read " + path + ": " + why);
    }
  }
  return c;
}

base::Result<std::unique_ptr<Client>> Client::NewFromEnv() {
  return New(OptionsFromEnv([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  }));
}

std::string Client::ClientVersion() const {
  std::lock_guard l(mu_);
  return version_;
}

void Client::Close() {}

base::Status Client::NegotiateAPIVersion(const base::Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (negotiated_) return base::Ok();
  }
  return Ping(ctx, "ping");
}

base::Status Client::Ping(const base::Context& ctx, std::string_view op) {
  Call call{.op = std::string(op), .method = "GET", .path = "/_ping"};
  auto a = Do(ctx, call);
  if (!a) return base::Err(a.error());
  if (a->status >= 400) {
    // Not the engine's answer about a container: no not-found kind here.
    return base::Err(Prefix(op) + ": the engine answered the ping with status " +
                     std::to_string(a->status));
  }
  Version v = *ParseVersion(kFallbackAPIVersion);
  if (!a->api_version.empty()) {
    auto parsed = ParseVersion(a->api_version);
    if (!parsed) {
      return base::Err(Prefix(op) + ": invalid API version " + base::Quote(a->api_version) +
                       " in the engine's ping answer");
    }
    v = *parsed;
  }
  v = std::min(v, *ParseVersion(kMaxAPIVersion));
  std::lock_guard l(mu_);
  if (!negotiated_) {
    version_ = FormatVersion(v);
    negotiated_ = true;
  }
  return base::Ok();
}

base::Result<std::string> Client::VersionPrefix(const base::Context& ctx, std::string_view op) {
  bool due;
  {
    std::lock_guard l(mu_);
    due = !negotiated_;
  }
  if (due) {
    if (auto st = Ping(ctx, op); !st) return base::Err(st.error());
  }
  std::lock_guard l(mu_);
  return version_;
}

base::Result<Client::Answer> Client::Do(const base::Context& ctx, const Call& call) {
  if (auto st = base::ContextStatus(ctx); !st) return base::Err(st.error().Wrap(Prefix(call.op)));
  std::string url = base_url_ + call.path;
  if (!call.query.empty()) url += "?" + call.query;

  Transfer t;
  t.stream = call.stream;
  CURLM* m = curl_multi_init();
  CURL* e = curl_easy_init();
  if (!m || !e) {
    if (e) curl_easy_cleanup(e);
    if (m) curl_multi_cleanup(m);
    return base::Err(Prefix(call.op) + ": cannot make a transfer");
  }
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  if (!socket_path_.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, socket_path_.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (tls_) {
    if (!options_.CertPath.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, (options_.CertPath + "/ca.pem").c_str());
      curl_easy_setopt(e, CURLOPT_SSLCERT, (options_.CertPath + "/cert.pem").c_str());
      curl_easy_setopt(e, CURLOPT_SSLKEY, (options_.CertPath + "/key.pem").c_str());
    }
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options_.TLSVerify ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options_.TLSVerify ? 2L : 0L);
  }
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (call.json_body) headers = curl_slist_append(headers, "Content-Type: application/json");
  if (call.stream) headers = curl_slist_append(headers, "Content-Type: application/x-tar");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (call.stream) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  } else if (call.method == "POST") {
    const std::string& body = call.json_body ? *call.json_body : std::string();
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (call.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_multi_add_handle(m, e);

  // The scope's end wakes the wait below; the loop then gives the transfer up.
  std::atomic<bool> cancelled{false};
  CURLcode result = CURLE_OK;
  {
    base::OnDoneHandle on_done = ctx.OnDone([&cancelled, m] {
      cancelled.store(true);
      curl_multi_wakeup(m);
    });
    bool done = false;
    while (!done && !cancelled.load()) {
      int running = 0;
      curl_multi_perform(m, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          done = true;
        }
      }
      if (!done && !cancelled.load()) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    on_done.Stop();
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, e);
  curl_easy_cleanup(e);
  curl_multi_cleanup(m);
  curl_slist_free_all(headers);

  if (cancelled.load()) {
    return base::Err(ctx.Err().value_or(base::Canceled()).Wrap(Prefix(call.op)));
  }
  if (result != CURLE_OK) {
    if (t.too_large) {
      return base::Err(Prefix(call.op) + ": the engine's answer is larger than " +
                       std::to_string(kMaxAnswerBytes >> 20) + " MiB");
    }
    if (t.read_error) return base::Err(t.read_error->Wrap(Prefix(call.op)));
    std::string why = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(result);
    return base::Err(Prefix(call.op) + ": " + why + " (engine " + options_.Host + ")");
  }
  return Answer{status, std::move(t.body), std::move(t.api_version)};
}

base::Result<Client::Answer> Client::DoChecked(const base::Context& ctx, Call call) {
  auto version = VersionPrefix(ctx, call.op);
  if (!version) return base::Err(version.error());
  if (!call.min_version.empty() && ParseVersion(*version) < ParseVersion(call.min_version)) {
    return base::Err(Prefix(call.op) + ": needs API version " + call.min_version +
                     " or later, the client speaks " + *version);
  }
  call.path = "/v" + *version + call.path;
  auto a = Do(ctx, call);
  if (!a) return a;
  if (a->status >= 400) return base::Err(EngineAnswerError(call.op, a->status, a->body));
  return a;
}

base::Result<CreateResponse> Client::ContainerCreate(const base::Context& ctx,
                                                     const ContainerConfig& config,
                                                     const HostConfig& host,
                                                     const NetworkingConfig& networking,
                                                     const std::optional<Platform>& platform,
                                                     std::string_view name) {
  Call call{.op = "ContainerCreate", .method = "POST", .path = "/containers/create"};
  if (!name.empty()) AddQuery(call.query, "name", name);
  if (platform) {
    if (std::string p = FormatPlatform(*platform); !p.empty()) {
      AddQuery(call.query, "platform", p);
      call.min_version = "1.41";
    }
  }
  call.json_body = EncodeCreateBody(config, host, networking);
  auto a = DoChecked(ctx, std::move(call));
  if (!a) return base::Err(a.error());
  return ParseCreateResponse(a->body);
}

base::Result<ContainerJSON> Client::ContainerInspect(const base::Context& ctx,
                                                     std::string_view container) {
  auto seg = Segment("ContainerInspect", container);
  if (!seg) return base::Err(seg.error());
  auto a = DoChecked(
      ctx,
      Call{.op = "ContainerInspect", .method = "GET", .path = "/containers/" + *seg + "/json"});
  if (!a) return base::Err(a.error());
  return ParseContainerJSON(a->body);
}

base::Result<std::vector<Container>> Client::ContainerList(const base::Context& ctx,
                                                           const ContainerListOptions& options) {
  Call call{.op = "ContainerList", .method = "GET", .path = "/containers/json"};
  if (options.All) AddQuery(call.query, "all", "1");
  if (!options.Filters.empty()) AddQuery(call.query, "filters", EncodeFilters(options.Filters));
  auto a = DoChecked(ctx, std::move(call));
  if (!a) return base::Err(a.error());
  return ParseContainerList(a->body);
}

base::Status Client::ContainerRemove(const base::Context& ctx, std::string_view container,
                                     const ContainerRemoveOptions& options) {
  auto seg = Segment("ContainerRemove", container);
  if (!seg) return base::Err(seg.error());
  Call call{.op = "ContainerRemove", .method = "DELETE", .path = "/containers/" + *seg};
  if (options.RemoveVolumes) AddQuery(call.query, "v", "1");
  if (options.RemoveLinks) AddQuery(call.query, "link", "1");
  if (options.Force) AddQuery(call.query, "force", "1");
  auto a = DoChecked(ctx, std::move(call));
  if (!a) return base::Err(a.error());
  return base::Ok();
}

base::Status Client::ContainerStart(const base::Context& ctx, std::string_view container) {
  auto seg = Segment("ContainerStart", container);
  if (!seg) return base::Err(seg.error());
  // 304 (already started) counts as success.
  auto a = DoChecked(
      ctx,
      Call{.op = "ContainerStart", .method = "POST", .path = "/containers/" + *seg + "/start"});
  if (!a) return base::Err(a.error());
  return base::Ok();
}

base::Status Client::CopyToContainer(const base::Context& ctx, std::string_view container,
                                     std::string_view path, base::Reader& content,
                                     const CopyToContainerOptions& options) {
  auto seg = Segment("CopyToContainer", container);
  if (!seg) return base::Err(seg.error());
  Call call{.op = "CopyToContainer", .method = "PUT", .path = "/containers/" + *seg + "/archive"};
  AddQuery(call.query, "path", path);
  if (!options.AllowOverwriteDirWithFile) AddQuery(call.query, "noOverwriteDirNonDir", "true");
  if (options.CopyUIDGID) AddQuery(call.query, "copyUIDGID", "true");
  call.stream = &content;
  auto a = DoChecked(ctx, std::move(call));
  if (!a) return base::Err(a.error());
  if (a->status != 200) {
    return base::Err(Prefix("CopyToContainer") + ": unexpected status " +
                     std::to_string(a->status) + " from the engine");
  }
  return base::Ok();
}

}  // namespace dockerapi
