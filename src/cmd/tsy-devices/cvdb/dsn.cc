#include "cmd/tsy-devices/cvdb/dsn.h"

#include <charconv>

#include "base/strconv.h"

namespace tsydevices::cvdb {

namespace {

base::Error Invalid(std::string why) {
  return base::Error("invalid DSN: " + std::move(why), base::ErrorKind::kInvalidArgument);
}

bool ParseInt(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string DSN::Host() const {
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    return address.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

unsigned DSN::Port() const {
  size_t colon = address.rfind(':');
  size_t bracket = address.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return 3306;
  int port = 0;
  if (!ParseInt(std::string_view(address).substr(colon + 1), port)) return 3306;
  return static_cast<unsigned>(port);
}

base::Result<DSN> ParseDSN(std::string_view text) {
  DSN d;
  size_t slash = text.rfind('/');
  // The database part is after the last "/" that is not inside the address's parentheses.
  size_t close = text.rfind(')');
  if (close != std::string::npos && slash != std::string::npos && slash < close) {
    slash = text.find('/', close);
  }
  if (slash == std::string::npos)
    return base::Err(Invalid("missing the slash separating the database name"));
  std::string_view head = text.substr(0, slash);
  std::string_view tail = text.substr(slash + 1);

  size_t at = head.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    head = head.substr(at + 1);
    size_t colon = cred.find(':');
    d.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) d.password = std::string(cred.substr(colon + 1));
  }
  if (!head.empty()) {
    size_t open = head.find('(');
    if (open == std::string_view::npos) {
      d.net = std::string(head);
    } else {
      if (head.back() != ')') return base::Err(Invalid("invalid network address, not closed"));
      d.net = std::string(head.substr(0, open));
      d.address = std::string(head.substr(open + 1, head.size() - open - 2));
    }
    if (d.net != "tcp" && d.net != "unix") {
      return base::Err(Invalid("unknown network " + d.net));
    }
    if (d.net == "unix" && open == std::string_view::npos) d.address = "/tmp/mysql.sock";
    if (d.net == "tcp" && d.address.empty()) d.address = "127.0.0.1:3306";
  }

  size_t q = tail.find('?');
  d.dbname = std::string(tail.substr(0, q));
  if (q == std::string_view::npos) return d;
  std::string_view params = tail.substr(q + 1);
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos)
      return base::Err(Invalid("parameter without value: " + std::string(kv)));
    std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    auto duration = [&](base::Duration& out) -> base::Status {
      auto v = base::ParseDuration(value);
      if (!v) return base::Err(Invalid("invalid " + std::string(key) + ": " + v.error().Text()));
      out = *v;
      return base::Ok();
    };
    base::Status st;
    if (key == "timeout") {
      st = duration(d.timeout);
    } else if (key == "readTimeout") {
      st = duration(d.read_timeout);
    } else if (key == "writeTimeout") {
      st = duration(d.write_timeout);
    } else if (key == "maxOpenConns") {
      if (!ParseInt(value, d.max_open_conns) || d.max_open_conns <= 0) {
        st = base::Err(Invalid("invalid maxOpenConns: " + std::string(value)));
      }
    } else {
      st = base::Err(Invalid("unknown parameter " + std::string(key)));
    }
    if (!st) return base::Err(st.error());
  }
  return d;
}

}  // namespace tsydevices::cvdb
