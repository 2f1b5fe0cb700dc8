#include "netutil/ippool.h"

#include <time.h>

#include <algorithm>
#include <bitset>
#include <unordered_set>

#include "base/process.h"
#include "base/quote.h"

namespace netutil {
namespace {

using U128 = unsigned __int128;

U128 ToInt(std::string_view bytes) {
  U128 v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

IP FromInt(U128 v, size_t len) {
  IP out(len, '\0');
  for (size_t i = len; i-- > 0;) {
    out[i] = static_cast<char>(static_cast<unsigned char>(v & 0xff));
    v >>= 8;
  }
  return out;
}

std::string Decimal(U128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// "[00001010 00000000 ...]": each byte in base 2.
std::string Bits(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::bitset<8>(static_cast<unsigned char>(bytes[i])).to_string();
  }
  return out + "]";
}

// Every byte of the normalised address ORed with the inverted mask byte.
IP BroadcastIP(const IPNet& net) {
  IP ip = NormaliseIP(net.ip);
  if (ip.size() != net.mask.size()) {
    base::Invariant("state.broadcastIP len mismatch of mask " + Bits(net.mask) + " and ip " +
                    Bits(ip));
  }
  for (size_t i = 0; i < ip.size(); ++i) ip[i] = static_cast<char>(ip[i] | ~net.mask[i]);
  return ip;
}

std::string TimeText(base::SysTime ts) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ts));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string LeaseText(const IPPool::Lease& l) {
  return TimeText(l.ts) + " " + String(l.ip) + " " + String(l.intent);
}

std::string InvalidCIDR(std::string_view text) {
  return "invalid CIDR address: " + std::string(text);
}

}  // namespace

std::string String(IPIntent intent) {
  switch (intent) {
    case IPIntent::kBridge:
      return "bridge";
    case IPIntent::kUser:
      return "user";
    case IPIntent::kSubnet:
      return "subnet";
    case IPIntent::kBroadcast:
      return "broadcast";
  }
  return std::to_string(static_cast<uint32_t>(intent));
}

IPPool::Lease IPPool::NewLease(const IPNet& ip, IPIntent intent) const {
  return Lease{time_.WallNow(), IPNet{NormaliseIP(ip.ip), ip.mask}, intent};
}

IPPool::U128 IPPool::RemainingLocked() const {
  // size - leases, written so that a subnet of 2^128 addresses does not overflow; the
  // network address is always leased.
  return (last_ - first_) - static_cast<U128>(leases_.size() - 1);
}

base::Result<std::shared_ptr<IPPool>> NewIPPool(std::string_view text, base::TimeSource* time) {
  auto cidr = ParseCIDR(text);
  if (!cidr) return base::Err("state.NewIPPool error: " + InvalidCIDR(text));
  std::shared_ptr<IPPool> p(new IPPool(base::TimeOf(time)));
  p->ip_ = NormaliseIP(cidr->ip);
  p->ip_net_ = IPNet{NormaliseIP(cidr->net.ip), cidr->net.mask};
  if (p->ip_.size() != p->ip_net_.mask.size()) {
    return base::Err("state.NewIPPool ip and mask length mismatch for address: " +
                     base::Quote(text));
  }
  p->ip_broadcast_ = BroadcastIP(p->ip_net_);

  const base::SysTime made = p->time_.WallNow();
  auto reserve = [&](const IP& ip, IPIntent intent) {
    p->leases_.emplace(ip, IPPool::Lease{made, IPNet{ip, p->ip_net_.mask}, intent});
  };
  reserve(p->ip_net_.ip, IPIntent::kSubnet);
  if (p->ip_ != p->ip_net_.ip) reserve(p->ip_, IPIntent::kBridge);
  if (p->ip_.size() == 4) {
    if (p->ip_broadcast_ == p->ip_net_.ip) {
      return base::Err("state.NewIPPool subnet ip equal to broadcast ip for address: " +
                       base::Quote(text));
    }
    if (p->ip_broadcast_ == p->ip_) {
      return base::Err("state.NewIPPool host ip equal to broadcast ip for address: " +
                       base::Quote(text));
    }
    reserve(p->ip_broadcast_, IPIntent::kBroadcast);
  }
  p->first_ = ToInt(p->ip_net_.ip);
  p->last_ = ToInt(p->ip_broadcast_);
  p->next_ = p->first_;
  if (U128 left = p->RemainingLocked(); left == 0) {
    return base::Err("state.NewIPPool invalid address " + Decimal(left) +
                     " remained: " + base::Quote(text));
  }
  return p;
}

base::Result<std::vector<std::string>> IPPool::Allocate(int64_t n) {
  if (n < 1) base::Invariant("state.IPPool.Allocate invalid n: " + std::to_string(n));
  std::lock_guard lock(mu_);
  const U128 left = RemainingLocked();
  if (left < static_cast<U128>(n)) {
    return base::Err("state.IPPool.Allocate cannot allocate " + std::to_string(n) + " addresses " +
                     Decimal(left) + " remained");
  }
  std::vector<Lease> found;
  U128 cursor = next_;
  const U128 span = last_ - first_;
  for (U128 i = 0;; ++i) {
    IP candidate = FromInt(cursor, ip_.size());
    cursor = cursor == last_ ? first_ : cursor + 1;
    // Each address is visited at most once, so the new ones never repeat.
    if (!leases_.contains(candidate)) {
      found.push_back(NewLease(IPNet{candidate, ip_net_.mask}, IPIntent::kUser));
      if (found.size() == static_cast<size_t>(n)) {
        std::vector<std::string> out;
        out.reserve(found.size());
        for (auto& l : found) {
          out.push_back(netutil::String(l.ip));
          std::string key = l.ip.ip;
          leases_.emplace(std::move(key), std::move(l));
        }
        next_ = cursor;
        return out;
      }
    }
    if (i == span) break;
  }
  base::Invariant("state.IPPool.Allocate unexpected error allocating " + std::to_string(n) +
                  " addresses");
}

base::Status IPPool::Free(std::span<const std::string> addresses) {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const std::string at = std::to_string(i);
    auto cidr = ParseCIDR(addresses[i]);
    if (!cidr) {
      return base::Err("state.IPPool.Free error at index " + at + ": " + InvalidCIDR(addresses[i]));
    }
    IP key = NormaliseIP(cidr->ip);
    const std::string shown = netutil::String(IPNet{cidr->ip, cidr->net.mask});
    if (!seen.insert(key).second) {
      return base::Err("state.IPPool.Free duplicate ip at index " + at + ": " + shown);
    }
    auto it = leases_.find(key);
    if (it == leases_.end()) {
      return base::Err("state.IPPool.Free missing ip at index " + at + ": " + shown);
    }
    if (it->second.ip.mask != cidr->net.mask) {
      return base::Err("state.IPPool.Free lease [" + LeaseText(it->second) +
                       "] mask mismatch at index " + at + ": " + shown);
    }
    if (it->second.intent != IPIntent::kUser) {
      return base::Err("state.IPPool.Free lease [" + LeaseText(it->second) +
                       "] unsupported intent at index " + at + ": " + shown);
    }
  }
  for (const auto& key : seen) leases_.erase(key);
  return base::Ok();
}

std::string IPPool::String() {
  std::vector<const Lease*> sorted;
  std::lock_guard lock(mu_);
  sorted.reserve(leases_.size());
  for (const auto& [key, lease] : leases_) sorted.push_back(&lease);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Lease* a, const Lease* b) { return a->ts < b->ts; });
  std::string out;
  for (const Lease* l : sorted) {
    out += LeaseText(*l);
    out += '\n';
  }
  return out;
}

}  // namespace netutil
