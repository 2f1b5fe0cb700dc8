#include "cmd/tsy-devices/tollan/tollan.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/rand.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/strconv.h"
#include "base/thread.h"
#include "base/ticker.h"
#include "cmd/tsy-devices/device/role.h"
#include "cvapi/restclient/restclient.h"
#include "objstore/cvfiles/client.h"

namespace tsydevices::tollan {

namespace {

constexpr auto kBatchDuration = std::chrono::milliseconds(50);
constexpr auto kCheckTimeout = std::chrono::seconds(30);

std::string RandomBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    for (auto& c : raw) c = static_cast<unsigned char>(std::rand());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

base::Status WriteAll(base::Writer& w, const std::string& s) {
  auto r = w.Write(s.data(), s.size());
  if (!r) return base::Err(r.error());
  return base::Ok();
}

// libarchive's view of a response body.
struct ArchiveSource {
  base::Reader* body;
  std::string buf = std::string(64 * 1024, '\0');
  std::optional<base::Error> err;
};

la_ssize_t ReadBody(struct archive* a, void* data, const void** out) {
  auto* src = static_cast<ArchiveSource*>(data);
  auto n = src->body->Read(src->buf.data(), src->buf.size());
  if (!n) {
    if (n.error().Is(base::ErrorKind::kEOF)) return 0;
    src->err = n.error();
    archive_set_error(a, EIO, "%s", n.error().Text().c_str());
    return -1;
  }
  *out = src->buf.data();
  return static_cast<la_ssize_t>(*n);
}

}  // namespace

std::string EscapeFilename(std::string_view id) {
  std::string out;
  for (char c : id) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      case '\0':
        out += "%00";
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Result<std::shared_ptr<Backend>> Backend::New(logutil::FieldLoggerPtr logger,
                                                    std::shared_ptr<httputil::Doer> doer,
                                                    const std::string& host, base::Duration rate) {
  std::string address = cvfiles::Address(host);  // an empty host stops the process
  if (rate <= base::Duration::zero()) {
    return base::Err("tollan.New invalid rate: " + base::FormatDuration(rate));
  }
  std::shared_ptr<Backend> b(new Backend());
  b->logger_ = logger ? std::move(logger) : std::make_shared<logutil::Discard>();
  b->client_ = std::move(doer);
  b->host_ = host;
  b->address_ = std::move(address);
  b->rate_ = rate;
  Backend* self = b.get();
  b->subscriber_.Search = [self](const base::Context& ctx, device::Subscriber::Time after,
                                 const device::RecordFunc& fn) {
    return self->search(ctx, after, fn);
  };
  b->subscriber_.Rate = rate;
  b->subscriber_.Now = [] { return std::chrono::system_clock::now() - std::chrono::seconds(1); };
  std::tie(b->life_, b->end_) = base::WithCancel(base::Background());
  auto writer = base::StartThread("tollan writer", [self] { self->worker(); });
  if (!writer) return base::Err(writer.error());
  b->writer_ = std::move(*writer);
  auto ro = b->checkSecondary(base::Background());
  if (!ro) return base::Err(ro.error());
  b->ro_ = *ro;
  auto role = base::StartThread("tollan role task", [self] { self->run(); });
  if (!role) return base::Err(role.error());
  b->role_ = std::move(*role);
  return b;
}

Backend::~Backend() {
  end_();
  // The role task may hold the last reference (the face it just handed over); it then ends
  // right after this, without touching the store again.
  if (role_.joinable() && role_.get_id() == std::this_thread::get_id()) {
    base::JoinWhenEnded(std::move(role_));
  }
  if (role_.joinable()) role_.join();
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(batchMu_);
  batch_->err = base::Error("tollan: store closed");
  batch_->Posted();
}

bool Backend::IsReadOnly() {
  std::lock_guard lock(mu_);
  return ro_;
}

base::Result<bool> Backend::checkSecondary(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, kCheckTimeout);
  auto req = httputil::NewRequest("GET", "https://" + host_ + "/api/v3/system/secondary", nullptr);
  if (!req) return base::Err(req.error());
  auto resp = client_->Do(req->WithContext(ctx));
  if (!resp) return base::Err(resp.error());
  auto body = restclient::ReadAnswerBody(*resp->body);
  httputil::DrainAndClose(*resp);
  if (resp->status_code != 200) return base::Err("unexpected http status: " + resp->status);
  if (!body) return base::Err(body.error());
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return base::Err("invalid character in role check answer");
  if (!j.is_object() && !j.is_null()) {
    return base::Err("json: cannot unmarshal " + std::string(j.type_name()) +
                     " into the role check answer");
  }
  const nlohmann::json* v = nullptr;
  if (j.is_object()) {
    auto it = j.find("is_secondary");
    if (it != j.end() && !it->is_null()) v = &*it;
  }
  if (v == nullptr) return base::Err("missing \"is_secondary\" field");
  if (!v->is_boolean()) {
    return base::Err("json: cannot unmarshal " + std::string(v->type_name()) +
                     " into field is_secondary of type bool");
  }
  return v->get<bool>();
}

void Backend::run() {
  device::RoleTask t;
  t.scope = life_;
  t.rate = rate_;
  t.check = [this](const base::Context& ctx) { return checkSecondary(ctx); };
  t.logger = logger_;
  t.warning = "tollan readonly check error";
  t.change = [this](bool ro) {
    std::lock_guard lock(mu_);
    if (ro == ro_) return false;
    ro_ = ro;
    return true;
  };
  (void)device::FollowRole(*this, t);  // gone or stopped: nothing more to do either way
}

base::Status Backend::Store(const base::Context& ctx, const device::Device_State& record) {
  if (auto err = ctx.Err()) return base::Err(*err);
  std::shared_ptr<Batch> b;
  {
    std::lock_guard lock(batchMu_);
    batch_->states.push_back(record);
    start_.TrySend(base::Clock::now());  // only a batch's first record finds room
    b = batch_;
  }
  std::optional<base::Error> err;
  bool posted = false;
  base::Select({base::RecvCase(b->wait, [&](auto) { posted = true; }),
                base::DoneCase(ctx, [&] { err = ctx.Err(); })});
  if (!posted) return base::Err(err.value_or(base::Canceled()));
  if (b->err) return base::Err(*b->err);
  return base::Ok();
}

void Backend::StoreAsync(const base::Context& ctx, const device::Device_State& record,
                         device::StoreDone done) {
  if (auto err = ctx.Err()) return done(base::Err(*err));
  auto w = std::make_shared<Waiter>();
  w->done = std::move(done);
  std::weak_ptr<Waiter> weak = w;
  w->on_done = ctx.OnDone([weak, ctx] {
    if (auto held = weak.lock()) held->Answer(base::Err(ctx.Err().value_or(base::Canceled())));
  });
  std::lock_guard lock(batchMu_);
  batch_->states.push_back(record);
  batch_->waiters.push_back(std::move(w));
  start_.TrySend(base::Clock::now());  // only a batch's first record finds room
}

void Backend::Batch::Posted() {
  wait.Close();
  base::Status st = err ? base::Status(base::Err(*err)) : base::Ok();
  for (auto& w : waiters) w->Answer(st);
}

void Backend::worker() {
  for (;;) {
    auto t = start_.Recv(life_);
    if (!t) return;
    if (life_.WaitUntil(*t + kBatchDuration)) return;
    std::shared_ptr<Batch> b;
    {
      std::lock_guard lock(batchMu_);
      b = std::exchange(batch_, std::make_shared<Batch>());
      (void)start_.TryRecv();  // a time put there by a record of the batch just taken
    }
    base::Status st = store(life_, b->states);
    if (!st) b->err = st.error();
    b->Posted();
  }
}

base::Status Backend::store(const base::Context& parent,
                            const std::vector<device::Device_State>& records) {
  if (records.empty()) return base::Ok();
  auto [ctx, cancel] = base::WithCancel(parent);
  auto [reader, writer] = base::Pipe();
  std::string boundary = RandomBoundary();
  auto body = base::StartThread("tollan record writer", [&records, &boundary, w = writer] {
    base::Status st;
    for (size_t i = 0; i < records.size() && st; ++i) {
      std::string data;
      if (!records[i].SerializeToString(&data)) {
        st = base::Err("proto: cannot encode device record");
        break;
      }
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary +
                         "\r\nContent-Disposition: form-data; name=\"" + kNamespace +
                         "\"; filename=\"" + EscapeFilename(records[i].id()) +
                         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
      st = WriteAll(*w, head);
      if (st && !data.empty()) st = WriteAll(*w, data);
    }
    if (st) st = WriteAll(*w, "\r\n--" + boundary + "--\r\n");
    if (st) {
      (void)w->Close();
    } else {
      (void)w->CloseWithError(st.error());
    }
  });
  if (!body) {
    cancel();
    return base::Err(body.error());
  }
  writer.reset();
  base::Status result;
  auto req = httputil::NewRequest("POST", address_, reader);
  if (!req) {
    result = base::Err(req.error());
  } else {
    req->header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    auto resp = client_->Do(req->WithContext(ctx));
    if (!resp) {
      result = base::Err(resp.error());
    } else {
      if (resp->status_code != 204) {
        result = base::Err("response returned unexpected status code: " + resp->status);
      }
      httputil::DrainAndClose(*resp);
    }
  }
  (void)reader->Close();
  body->join();
  cancel();
  return result;
}

base::Status Backend::search(const base::Context& ctx, device::Subscriber::Time after,
                             const device::RecordFunc& fn) {
  std::string url = address_ + "?namespace=" + kNamespace;
  if (after != device::Subscriber::Time{}) {
    url +=
        "&modified_after=" +
        std::to_string(
            std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count());
  }
  auto req = httputil::NewRequest("GET", url, nullptr);
  if (!req) return base::Err(req.error());
  auto resp = client_->Do(req->WithContext(ctx));
  if (!resp) return base::Err(resp.error());
  if (resp->status_code == 404) {
    httputil::DrainAndClose(*resp);
    return base::Ok();
  }
  if (resp->status_code != 200) {
    httputil::DrainAndClose(*resp);
    return base::Err("failed to retrieve data from backend");
  }
  ArchiveSource src;
  src.body = resp->body.get();
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_format_empty(a);  // an empty body is an archive without entries
  base::Status result;
  auto archiveError = [&]() -> base::Status {
    if (src.err) return base::Err(*src.err);
    const char* msg = archive_error_string(a);
    return base::Err(std::string("archive/tar: ") + (msg ? msg : "invalid archive"));
  };
  if (archive_read_open(a, &src, nullptr, ReadBody, nullptr) != ARCHIVE_OK) {
    result = archiveError();
  } else {
    for (;;) {
      struct archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        result = archiveError();
        break;
      }
      if (archive_entry_filetype(entry) == AE_IFDIR) continue;
      std::string data;
      char buf[16 * 1024];
      la_ssize_t n = 0;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
      if (n < 0) {
        result = archiveError();
        break;
      }
      device::Device_State record;
      if (!record.ParseFromString(data)) {
        result = base::Err("proto: cannot parse invalid wire-format data");
        break;
      }
      fn(std::move(record));
    }
  }
  archive_read_free(a);
  httputil::DrainAndClose(*resp);
  return result;
}

base::Status Backend::Delete(const base::Context& ctx, const std::string& id) {
  cvfiles::Client files;
  files.Doer = client_;
  files.Address = address_;
  files.Namespace = kNamespace;
  files.MaxBytes = 0;
  return files.Store(ctx, id, nullptr);
}

base::Status Backend::Range(const base::Context& ctx, const device::RecordFunc& fn) {
  return subscriber_.Range(ctx, fn);
}

base::Status Backend::Subscribe(const base::Context& ctx, const device::RecordFunc& fn) {
  return subscriber_.Subscribe(ctx, fn);
}

}  // namespace tsydevices::tollan
