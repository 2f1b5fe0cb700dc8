#include "dockerapi/client.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "asyncio/executor.h"
#include "base/quote.h"
#include "httputil/client.h"

namespace dockerapi {

// A request as the operations build it.
struct Call {
  std::string op{};      // the operation, for error texts
  std::string method{};  // "GET", "POST", "PUT", "DELETE"
  std::string path{};    // escaped, below the version prefix: "/containers/abc/json"
  std::string query{};   // "a=1&b=2", escaped, or empty
  std::optional<std::string> json_body{};
  base::Reader* stream = nullptr;  // a tar body of unknown length
  std::string min_version{};       // the least API version the request needs, or empty
};

// The engine's whole answer.
struct Answer {
  long status = 0;
  std::string body;
  std::string api_version;  // the "API-Version" header
};

using AnswerCallback = std::function<void(base::Result<Answer>)>;

// What a client and the completions of its requests share.
struct Client::State {
  ClientOptions options;
  std::string scheme;     // "http" or "https"
  std::string host;       // "localhost" for a socket, else host:port
  std::string base_path;  // the path of a TCP host ("/base"), or empty
  std::shared_ptr<httputil::Client> http;

  mutable std::mutex mu;
  std::string version;      // guarded by mu
  bool negotiated = false;  // guarded by mu
};

namespace {

using State = Client::State;

// The most an answer may carry; the engine's answers are far smaller, so more is a fault.
constexpr size_t kMaxAnswerBytes = 32u << 20;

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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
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

// What an exchange's failure reads: the scope's end, the transport's fault with the engine it
// could not reach, or the body's fault, each under the operation.
base::Error Failure(const State& s, const base::Context& ctx, std::string_view op,
                    const base::Error& err) {
  if (ctx.Done()) return ctx.Err().value_or(base::Canceled()).Wrap(Prefix(op));
  if (err.As<httputil::BodyTooLong>()) {
    return base::Error(Prefix(op) + ": the engine's answer is larger than " +
                       std::to_string(kMaxAnswerBytes >> 20) + " MiB");
  }
  // The HTTP client names the request first; the cause is what went wrong.
  const base::Error& cause = err.Causes().empty() ? err : err.Causes().front();
  if (cause.As<httputil::TransportError>()) {
    return base::Error(Prefix(op) + ": " + cause.Text() + " (engine " + s.options.Host + ")");
  }
  return cause.Wrap(Prefix(op));
}

httputil::Request MakeRequest(const State& s, const base::Context& ctx, const Call& call) {
  httputil::Request req;
  req.method = call.method;
  req.url.scheme = s.scheme;
  req.url.host = s.host;
  req.url.path = s.base_path + call.path;
  req.url.raw_query = call.query;
  req.ctx = ctx;
  if (call.json_body) {
    req.header.Set("Content-Type", "application/json");
    req.body = std::make_shared<httputil::BytesBody>(*call.json_body);
    req.content_length = static_cast<int64_t>(call.json_body->size());
  } else if (call.stream) {
    req.header.Set("Content-Type", "application/x-tar");
    // Not owned: the blocking exchange that sends it returns before the caller's reader goes.
    req.body = std::shared_ptr<base::Reader>(call.stream, [](base::Reader*) {});
    req.content_length = -1;
  }
  return req;
}

Answer Answered(const httputil::Response& resp, std::string body) {
  return Answer{resp.status_code, std::move(body), resp.header.Get("Api-Version")};
}

// One exchange on the calling thread.
base::Result<Answer> Exchange(const State& s, const base::Context& ctx, const Call& call) {
  if (auto st = base::ContextStatus(ctx); !st) return base::Err(st.error().Wrap(Prefix(call.op)));
  auto resp = s.http->Do(MakeRequest(s, ctx, call));
  if (!resp) return base::Err(Failure(s, ctx, call.op, resp.error()));
  auto body = httputil::ReadAll(*resp->body, kMaxAnswerBytes);
  (void)resp->body->Close();
  if (!body) return base::Err(Failure(s, ctx, call.op, body.error()));
  return Answered(*resp, std::move(*body));
}

// The same without waiting; done runs on the shared executor.
void ExchangeAsync(const std::shared_ptr<State>& s, const base::Context& ctx, const Call& call,
                   AnswerCallback done) {
  if (auto st = base::ContextStatus(ctx); !st) {
    asyncio::Shared().Post(
        [done = std::move(done), err = st.error().Wrap(Prefix(call.op))] { done(base::Err(err)); });
    return;
  }
  s->http->DoAsync(MakeRequest(*s, ctx, call), [s, ctx, op = call.op, done = std::move(done)](
                                                   base::Result<httputil::Response> resp) {
    if (!resp) {
      done(base::Err(Failure(*s, ctx, op, resp.error())));
      return;
    }
    auto head = std::make_shared<httputil::Response>();
    head->status_code = resp->status_code;
    head->header = resp->header;
    httputil::ReadAllAsync(std::move(*resp), kMaxAnswerBytes,
                           [s, ctx, op, head, done](base::Result<std::string> body) {
                             if (!body) {
                               done(base::Err(Failure(*s, ctx, op, body.error())));
                               return;
                             }
                             done(Answered(*head, std::move(*body)));
                           });
  });
}

// A ping's answer taken as the API version to use: the lower of the engine's (the fallback when
// it names none) and the client's highest.
base::Status Negotiated(State& s, std::string_view op, base::Result<Answer> a) {
  if (!a) return base::Err(a.error());
  if (a->status >= 400) {
    // Not the engine's answer about a container: no not-found kind here.
    return base::Err(Prefix(op) + ": the engine answered the ping with status " +
                     std::to_string(a->status));
  }
  Version v = *ParseVersion(Client::kFallbackAPIVersion);
  if (!a->api_version.empty()) {
    auto parsed = ParseVersion(a->api_version);
    if (!parsed) {
      return base::Err(Prefix(op) + ": invalid API version " + base::Quote(a->api_version) +
                       " in the engine's ping answer");
    }
    v = *parsed;
  }
  v = std::min(v, *ParseVersion(Client::kMaxAPIVersion));
  std::lock_guard l(s.mu);
  if (!s.negotiated) {
    s.version = FormatVersion(v);
    s.negotiated = true;
  }
  return base::Ok();
}

Call PingCall(std::string_view op) {
  return Call{.op = std::string(op), .method = "GET", .path = "/_ping"};
}

bool NegotiationDue(const State& s) {
  std::lock_guard l(s.mu);
  return !s.negotiated;
}

// call below the version prefix, or the reason it cannot be sent with that version.
base::Result<Call> Versioned(const State& s, Call call) {
  std::string version;
  {
    std::lock_guard l(s.mu);
    version = s.version;
  }
  if (!call.min_version.empty() && ParseVersion(version) < ParseVersion(call.min_version)) {
    return base::Err(Prefix(call.op) + ": needs API version " + call.min_version +
                     " or later, the client speaks " + version);
  }
  call.path = "/v" + version + call.path;
  return call;
}

// An answer of 400 or more becomes the engine's error.
base::Result<Answer> Checked(std::string_view op, base::Result<Answer> a) {
  if (!a) return a;
  if (a->status >= 400) return base::Err(EngineAnswerError(op, a->status, a->body));
  return a;
}

// The exchange under the agreed version, negotiating first when that is still due.
base::Result<Answer> Send(State& s, const base::Context& ctx, Call call) {
  if (NegotiationDue(s)) {
    if (auto st = Negotiated(s, call.op, Exchange(s, ctx, PingCall(call.op))); !st) {
      return base::Err(st.error());
    }
  }
  auto versioned = Versioned(s, std::move(call));
  if (!versioned) return base::Err(versioned.error());
  return Checked(versioned->op, Exchange(s, ctx, *versioned));
}

void SendAsync(const std::shared_ptr<State>& s, const base::Context& ctx, Call call,
               AnswerCallback done) {
  auto send = [s, ctx, done](Call c) {
    auto versioned = Versioned(*s, std::move(c));
    if (!versioned) {
      done(base::Err(versioned.error()));
      return;
    }
    ExchangeAsync(s, ctx, *versioned, [done, op = versioned->op](base::Result<Answer> a) {
      done(Checked(op, std::move(a)));
    });
  };
  if (!NegotiationDue(*s)) {
    send(std::move(call));
    return;
  }
  ExchangeAsync(s, ctx, PingCall(call.op),
                [s, send, done, call = std::move(call)](base::Result<Answer> a) mutable {
                  if (auto st = Negotiated(*s, call.op, std::move(a)); !st) {
                    done(base::Err(st.error()));
                    return;
                  }
                  send(std::move(call));
                });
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

Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  auto s = std::make_shared<State>();
  s->options = options;
  if (!options.Version.empty()) {
    auto v = ParseVersion(options.Version);
    if (!v) return base::Err("dockerapi: invalid API version " + base::Quote(options.Version));
    s->version = FormatVersion(*v);
    s->negotiated = true;
  } else {
    s->version = std::string(kMaxAPIVersion);
  }
  const bool tls = !options.CertPath.empty() || options.TLSVerify;
  s->scheme = tls ? "https" : "http";
  httputil::TransportSettings settings;
  const std::string& host = options.Host;
  auto bad_host = [&] {
    return base::Err("dockerapi: unable to parse docker host " + base::Quote(host));
  };
  if (host.starts_with("unix://")) {
    settings.unix_socket = host.substr(7);
    if (settings.unix_socket.empty() || settings.unix_socket.find('\0') != std::string::npos) {
      return bad_host();
    }
    s->host = "localhost";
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
    s->host = addr;
    s->base_path = path;
  } else {
    return bad_host();
  }
  if (!options.CertPath.empty()) {
    for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) {
      std::string path = options.CertPath + "/" + f;
      std::string why;
      if (!Readable(path, why)) return base::Err("dockerapi: cannot read " + path + ": " + why);
    }
    settings.tls.ca_pem = ReadFile(options.CertPath + "/ca.pem");
    settings.tls.client_cert_pem = ReadFile(options.CertPath + "/cert.pem");
    settings.tls.client_key_pem = ReadFile(options.CertPath + "/key.pem");
  }
  settings.tls.insecure = !options.TLSVerify;
  s->http = std::make_shared<httputil::Client>(std::move(settings));
  return std::unique_ptr<Client>(new Client(std::move(s)));
}

std::string Client::ClientVersion() const {
  std::lock_guard l(s_->mu);
  return s_->version;
}

void Client::Close() { s_->http->CloseIdleConnections(); }

base::Status Client::NegotiateAPIVersion(const base::Context& ctx) {
  if (!NegotiationDue(*s_)) return base::Ok();
  return Negotiated(*s_, "ping", Exchange(*s_, ctx, PingCall("ping")));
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
  auto a = Send(*s_, ctx, std::move(call));
  if (!a) return base::Err(a.error());
  return ParseCreateResponse(a->body);
}

namespace {

base::Result<Call> InspectCall(std::string_view container) {
  auto seg = Segment("ContainerInspect", container);
  if (!seg) return base::Err(seg.error());
  return Call{.op = "ContainerInspect", .method = "GET", .path = "/containers/" + *seg + "/json"};
}

base::Result<ContainerJSON> Inspected(base::Result<Answer> a) {
  if (!a) return base::Err(a.error());
  return ParseContainerJSON(a->body);
}

}  // namespace

base::Result<ContainerJSON> Client::ContainerInspect(const base::Context& ctx,
                                                     std::string_view container) {
  auto call = InspectCall(container);
  if (!call) return base::Err(call.error());
  return Inspected(Send(*s_, ctx, std::move(*call)));
}

void Client::ContainerInspectAsync(const base::Context& ctx, std::string_view container,
                                   std::function<void(base::Result<ContainerJSON>)> done) {
  auto call = InspectCall(container);
  if (!call) {
    asyncio::Shared().Post([done = std::move(done), err = call.error()] { done(base::Err(err)); });
    return;
  }
  SendAsync(s_, ctx, std::move(*call),
            [done = std::move(done)](base::Result<Answer> a) { done(Inspected(std::move(a))); });
}

base::Result<std::vector<Container>> Client::ContainerList(const base::Context& ctx,
                                                           const ContainerListOptions& options) {
  Call call{.op = "ContainerList", .method = "GET", .path = "/containers/json"};
  if (options.All) AddQuery(call.query, "all", "1");
  if (!options.Filters.empty()) AddQuery(call.query, "filters", EncodeFilters(options.Filters));
  auto a = Send(*s_, ctx, std::move(call));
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
  auto a = Send(*s_, ctx, std::move(call));
  if (!a) return base::Err(a.error());
  return base::Ok();
}

base::Status Client::ContainerStart(const base::Context& ctx, std::string_view container) {
  auto seg = Segment("ContainerStart", container);
  if (!seg) return base::Err(seg.error());
  // 304 (already started) counts as success.
  auto a = Send(
      *s_, ctx,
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
  auto a = Send(*s_, ctx, std::move(call));
  if (!a) return base::Err(a.error());
  if (a->status != 200) {
    return base::Err(Prefix("CopyToContainer") + ": unexpected status " +
                     std::to_string(a->status) + " from the engine");
  }
  return base::Ok();
}

}  // namespace dockerapi
