#include "netutil/netutil.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/process.h"

namespace netutil {
namespace {

constexpr unsigned char kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(std::string_view ip) {
  return ip.size() == 16 && std::memcmp(ip.data(), kV4InV6Prefix, 12) == 0;
}

void AppendHex(std::string& out, unsigned v) {
  static const char digits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = digits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

}  // namespace

IP NormaliseIP(std::string_view ip) {
  if (ip.size() == 4) return IP(ip);
  if (ip.size() == 16) {
    if (IsMapped(ip)) return IP(ip.substr(12));
    return IP(ip);
  }
  return IP();
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string and refuses leading zeros in dotted parts.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string s(text);
  unsigned char buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return std::nullopt;
    return IP(reinterpret_cast<char*>(buf), 4);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  return IP(reinterpret_cast<char*>(buf), 16);
}

std::string String(std::string_view ip) {
  if (ip.empty()) return "<nil>";
  std::string_view v4;
  if (ip.size() == 4) v4 = ip;
  if (IsMapped(ip)) v4 = ip.substr(12);
  if (!v4.empty()) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(static_cast<unsigned char>(v4[i]));
    }
    return out;
  }
  if (ip.size() != 16) {
    std::string out = "?";
    for (char c : ip) {
      auto b = static_cast<unsigned char>(c);
      static const char digits[] = "0123456789abcdef";
      out += digits[b >> 4];
      out += digits[b & 0xf];
    }
    return out;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] =
        (static_cast<unsigned char>(ip[2 * i]) << 8) | static_cast<unsigned char>(ip[2 * i + 1]);
  }
  // The longest run of zero groups, at least two long; the first one on a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (i > 0 && out.back() != ':') out += ':';
    AppendHex(out, groups[i]);
  }
  return out;
}

std::optional<int> PrefixLength(std::string_view mask) {
  int ones = 0;
  size_t i = 0;
  for (; i < mask.size() && static_cast<unsigned char>(mask[i]) == 0xff; ++i) ones += 8;
  if (i < mask.size()) {
    auto b = static_cast<unsigned char>(mask[i]);
    while (b & 0x80) {
      ++ones;
      b = static_cast<unsigned char>(b << 1);
    }
    if (b != 0) return std::nullopt;
    for (++i; i < mask.size(); ++i) {
      if (mask[i] != 0) return std::nullopt;
    }
  }
  return ones;
}

IP CIDRMask(int ones, int bits) {
  IP m(static_cast<size_t>(bits / 8), '\0');
  for (int i = 0; i < ones && i < bits; ++i) {
    m[i / 8] = static_cast<char>(static_cast<unsigned char>(m[i / 8]) | (0x80 >> (i % 8)));
  }
  return m;
}

std::optional<IP> Mask(std::string_view ip, std::string_view mask) {
  if (mask.size() == 16 && ip.size() == 4) {
    for (int i = 0; i < 12; ++i) {
      if (static_cast<unsigned char>(mask[i]) != 0xff) return std::nullopt;
    }
    mask = mask.substr(12);
  }
  if (mask.size() == 4 && ip.size() == 16 && IsMapped(ip)) ip = ip.substr(12);
  if (ip.size() != mask.size()) return std::nullopt;
  IP out(ip.size(), '\0');
  for (size_t i = 0; i < ip.size(); ++i) out[i] = static_cast<char>(ip[i] & mask[i]);
  return out;
}

std::optional<CIDR> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  int bits = ip->size() == 4 ? 32 : 128;
  int n = 0;
  if (len.empty() || len.size() > 3) return std::nullopt;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > bits) return std::nullopt;
  IP mask = CIDRMask(n, bits);
  return CIDR{*ip, IPNet{*Mask(*ip, mask), mask}};
}

std::string String(const IPNet& net) {
  std::string out = String(std::string_view(net.ip));
  out += '/';
  if (auto n = PrefixLength(net.mask)) {
    out += std::to_string(*n);
  } else {
    static const char digits[] = "0123456789abcdef";
    for (char c : net.mask) {
      auto b = static_cast<unsigned char>(c);
      out += digits[b >> 4];
      out += digits[b & 0xf];
    }
  }
  return out;
}

base::Result<std::string> IPMaskCIDR(std::string_view address, std::string_view mask) {
  IP ip;
  if (auto parsed = ParseIP(address)) ip = NormaliseIP(*parsed);
  if (ip.empty()) {
    return base::Err("netutil.IPMaskCIDR invalid ip format: " + std::string(address));
  }
  IP m;
  if (auto parsed = ParseIP(mask)) m = NormaliseIP(*parsed);
  if (m.empty()) {
    return base::Err("netutil.IPMaskCIDR invalid mask format: " + std::string(mask));
  }
  if (ip.size() != m.size()) {
    return base::Err("netutil.IPMaskCIDR mismatched ip/mask: " + std::string(address) + "/" +
                     std::string(mask));
  }
  auto ones = PrefixLength(m);
  if (!ones) return base::Err("netutil.IPMaskCIDR invalid mask bits: " + std::string(mask));
  return String(std::string_view(ip)) + "/" + std::to_string(*ones);
}

bool ValidateIPNet(const IPNet* net) {
  if (net == nullptr) return false;
  IP ip = NormaliseIP(net->ip);
  if (ip.size() != 4 && ip.size() != 16) return false;
  if (net->mask.size() != ip.size()) return false;
  return PrefixLength(net->mask).has_value();
}

std::optional<IPNet> UnaryIPNet(std::string_view ip) {
  IP n = NormaliseIP(ip);
  if (n.empty()) return std::nullopt;
  IP mask(n.size(), static_cast<char>(0xff));
  return IPNet{std::move(n), std::move(mask)};
}

namespace {

// The data-model order: address length ascending, mask bytes descending, address ascending.
bool Before(const IPNet& a, const IPNet& b) {
  if (a.ip.size() != b.ip.size()) return a.ip.size() < b.ip.size();
  auto ma = reinterpret_cast<const unsigned char*>(a.mask.data());
  auto mb = reinterpret_cast<const unsigned char*>(b.mask.data());
  if (a.mask != b.mask) {
    return std::lexicographical_compare(mb, mb + b.mask.size(), ma, ma + a.mask.size());
  }
  auto ia = reinterpret_cast<const unsigned char*>(a.ip.data());
  auto ib = reinterpret_cast<const unsigned char*>(b.ip.data());
  return std::lexicographical_compare(ia, ia + a.ip.size(), ib, ib + b.ip.size());
}

}  // namespace

size_t Prefixes::Position(const IPNet& net) const {
  IPNet key{NormaliseIP(net.ip), net.mask};
  if (!ValidateIPNet(&key)) base::Invariant(String(net));
  auto it = std::partition_point(entries_.begin(), entries_.end(),
                                 [&](const IPNet& e) { return Before(e, key); });
  return static_cast<size_t>(it - entries_.begin());
}

void Prefixes::Add(const IPNet& net) {
  IPNet entry{Mask(net.ip, net.mask).value_or(IP()), net.mask};
  size_t pos = Position(entry);
  if (pos == entries_.size()) {
    entries_.push_back(std::move(entry));
    return;
  }
  if (entries_[pos].ip == entry.ip && entries_[pos].mask == entry.mask) return;
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(entry));
}

std::vector<IPNet> Prefixes::Matches(const IPNet& net, int limit) const {
  std::vector<IPNet> out;
  for (size_t i = Position(net); i < entries_.size(); ++i) {
    if (limit >= 0 && out.size() >= static_cast<size_t>(limit)) break;
    auto masked = Mask(net.ip, entries_[i].mask);
    if (!masked) break;
    if (*masked == entries_[i].ip) out.push_back(entries_[i]);
  }
  return out;
}

}  // namespace netutil
