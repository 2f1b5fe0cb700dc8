#include "dockerapi/engine.h"

#include <array>
#include <cctype>
#include <limits>

#include "base/quote.h"
#include "netutil/netutil.h"

namespace dockerapi {
namespace {

// Marks an engine not-found error: the same text, the engine's error inside.
base::Error MarkNotFound(const base::Error& err) {
  return err.WrapAs(err.Text(), base::ErrorKind::kNotFound);
}

base::Error ContainerError(const std::string& container, const base::Error& cause) {
  return cause.Wrap("container " + base::Quote(container) + " error");
}

base::Error ContainerError(const std::string& container, std::string reason) {
  return ContainerError(container, base::Error(std::move(reason)));
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

// The engine's rule for container names: at least two characters, the first alphanumeric.
bool ValidName(std::string_view s) {
  if (s.size() < 2 || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s.substr(1)) {
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int y, int m) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error err = MarkNotFound(base::Error("not found"));
  return err;
}

bool IsNotFound(const base::Error& err) { return err.Is(base::ErrorKind::kNotFound); }

base::Result<base::SysTime> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Err("parsing time " + base::Quote(text) + ": " + std::string(why));
  };
  size_t i = 0;
  auto digits = [&](size_t n, int& out) {
    if (i + n > text.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto lit = [&](char c) {
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !lit('-') || !digits(2, month) || !lit('-') || !digits(2, day) ||
      !lit('T') || !digits(2, hour) || !lit(':') || !digits(2, minute) || !lit(':') ||
      !digits(2, second)) {
    return fail("not an RFC 3339 time");
  }
  int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (++n > 9) return fail("more than nine digits of fractional seconds");
      nanos = nanos * 10 + (text[i] - '0');
      ++i;
    }
    if (n == 0) return fail("not an RFC 3339 time");
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;  // seconds east of UTC
  if (lit('Z')) {
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om)) return fail("not an RFC 3339 time");
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail("not an RFC 3339 time");
  }
  if (i != text.size()) return fail("extra text after the time");
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  int64_t secs =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  int64_t ns;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return fail("outside the representable range");
  }
  return base::SysTime(
      std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(ns)));
}

base::Result<std::string> ContainerInspectResponse::IPAddress(std::string_view network) const {
  const std::string& c = Request.Container;
  const auto& settings = ContainerJSON.NetworkSettings;
  const EndpointSettings* endpoint = nullptr;
  if (settings) {
    auto it = settings->Networks.find(std::string(network));
    if (it != settings->Networks.end()) endpoint = &it->second;
  }
  if (!endpoint) return base::Err(ContainerError(c, "missing network " + base::Quote(network)));
  auto ip = netutil::ParseIP(endpoint->IPAddress);
  if (!ip) {
    return base::Err(ContainerError(c, "network " + base::Quote(network) + " invalid ip address " +
                                           base::Quote(endpoint->IPAddress)));
  }
  return netutil::String(*ip);
}

base::Result<std::string> ContainerInspectResponse::Name() const {
  const std::string& c = Request.Container;
  if (!ContainerJSON.Base || ContainerJSON.Base->Name.empty()) {
    return base::Err(ContainerError(c, "missing name"));
  }
  std::string_view name = ContainerJSON.Base->Name;
  if (name.starts_with('/') && ValidName(name.substr(1))) return std::string(name.substr(1));
  return base::Err(ContainerError(c, "invalid name " + base::Quote(name)));
}

base::Result<base::SysTime> ContainerInspectResponse::CreateTime() const {
  const std::string& c = Request.Container;
  if (!ContainerJSON.Base || ContainerJSON.Base->Created.empty()) {
    return base::Err(ContainerError(c, "missing create time"));
  }
  auto t = ParseRFC3339(ContainerJSON.Base->Created);
  if (!t) return base::Err(ContainerError(c, t.error()));
  return *t;
}

Checked<ContainerStatus> ContainerInspectResponse::Status() const {
  const std::string& c = Request.Container;
  if (!ContainerJSON.Base || !ContainerJSON.Base->State) {
    return {{}, ContainerError(c, "missing container state")};
  }
  const std::string& s = ContainerJSON.Base->State->Status;
  if (OneOf(s, {kContainerStatusCreated, kContainerStatusRunning, kContainerStatusPaused,
                kContainerStatusRestarting, kContainerStatusRemoving, kContainerStatusExited,
                kContainerStatusDead})) {
    return {s, std::nullopt};
  }
  return {s, ContainerError(c, "invalid container status " + base::Quote(s))};
}

Checked<ContainerHealth> ContainerInspectResponse::Health() const {
  const std::string& c = Request.Container;
  if (!ContainerJSON.Base || !ContainerJSON.Base->State) {
    return {{}, ContainerError(c, "missing container state")};
  }
  const auto& health = ContainerJSON.Base->State->Health;
  if (!health) return {std::string(kContainerHealthNone), std::nullopt};
  const std::string& h = health->Status;
  if (OneOf(h, {kContainerHealthNone, kContainerHealthStarting, kContainerHealthHealthy,
                kContainerHealthUnhealthy})) {
    return {h, std::nullopt};
  }
  return {h, ContainerError(c, "invalid container health " + base::Quote(h))};
}

base::Status ContainerInspectResponse::Ready() const {
  const std::string& c = Request.Container;
  auto status = Status();
  if (status.error) return base::Err(*status.error);
  if (status.value != kContainerStatusRunning) {
    return base::Err(ContainerError(c, "status " + status.value));
  }
  auto health = Health();
  if (health.error) return base::Err(*health.error);
  if (health.value == kContainerHealthNone || health.value == kContainerHealthHealthy) {
    return base::Ok();
  }
  return base::Err(ContainerError(c, "status " + health.value));
}

base::Result<ContainerCreateResponse> Engine::ContainerCreate(
    const base::Context& ctx, const ContainerCreateRequest& req) const {
  auto r = ContainerAPI->ContainerCreate(ctx, req.Config, req.HostConfig, req.NetworkingConfig,
                                         req.Platform, req.Name);
  if (!r) {
    if (IsErrNotFound(r.error())) return base::Err(MarkNotFound(r.error()));
    return base::Err(r.error());
  }
  return ContainerCreateResponse{std::move(r->Id), std::move(r->Warnings)};
}

namespace {

// What an inspection answers, in either form.
Checked<ContainerInspectResponse> Inspected(const ContainerInspectRequest& req,
                                            base::Result<ContainerJSON> r) {
  Checked<ContainerInspectResponse> out;
  out.value.Request = req;
  if (!r) {
    base::Error err = r.error();
    if (IsErrNotFound(err)) err = MarkNotFound(err);
    out.error = ContainerError(req.Container, err);
    return out;
  }
  out.value.ContainerJSON = std::move(*r);
  return out;
}

}  // namespace

Checked<ContainerInspectResponse> Engine::ContainerInspect(
    const base::Context& ctx, const ContainerInspectRequest& req) const {
  return Inspected(req, ContainerAPI->ContainerInspect(ctx, req.Container));
}

void Engine::ContainerInspectAsync(
    const base::Context& ctx, const ContainerInspectRequest& req,
    std::function<void(Checked<ContainerInspectResponse>)> done) const {
  ContainerAPI->ContainerInspectAsync(
      ctx, req.Container,
      [api = ContainerAPI, req, done = std::move(done)](base::Result<ContainerJSON> r) {
        done(Inspected(req, std::move(r)));
      });
}

}  // namespace dockerapi
