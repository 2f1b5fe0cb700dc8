// IPPool: the user addresses of one subnet, handed out in rotation and taken back.
//
// The pool is made from an address in prefix notation (the bridge's own address and its
// subnet). The network address, the bridge address and, for IPv4, the subnet's last address
// are reserved for the life of the pool. Allocate hands out addresses starting where the last
// successful Allocate stopped, one address at a time and wrapping from the subnet's last
// address to its first, so an address that was just given back is the last to be handed out
// again. Address texts, handed out and taken back, are the address, "/" and the subnet's prefix
// length ("10.0.0.2/24"). Nothing is stored: a new pool has every user address free.
//
// Allocate finds each free address after at most the number of leases plus n steps, so a
// subnet of 2^64 addresses is served as fast as a small one.
//
// Thread safety: NewIPPool builds the pool before it is shared; Allocate, Free and String hold
// the pool's lock for their whole run and may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/timer.h"
#include "netutil/netutil.h"

namespace netutil {

// Why an address is leased.
enum class IPIntent : uint32_t {
  kBridge = 1,     // the bridge's own address, when it is not the network address
  kUser = 2,       // handed out by Allocate
  kSubnet = 3,     // the network address
  kBroadcast = 4,  // the subnet's last address (IPv4 only)
};

// "bridge", "user", "subnet", "broadcast"; any other value in decimal.
std::string String(IPIntent intent);

class IPPool {
 public:
  struct Lease {
    base::SysTime ts;  // when the lease was made
    IPNet ip;          // the normalised address and the subnet's mask
    IPIntent intent;
  };

  // n addresses, in the order found. n below 1 is a broken invariant of the caller and ends
  // the process. Fewer than n free: "state.IPPool.Allocate cannot allocate <n> addresses <free>
  // remained", and nothing changes.
  base::Result<std::vector<std::string>> Allocate(int64_t n);

  // Gives the addresses back, all or none: the first text that does not parse, repeats an
  // earlier one, names no lease, names it with another mask or names a reserved address fails
  // the call with its index, and nothing is freed.
  base::Status Free(std::span<const std::string> addresses);

  // Every lease, earliest first, one line each: "<ts> <address>/<prefix> <intent>" with ts
  // in UTC as 2006-01-02T15:04:05Z.
  std::string String();

 private:
  friend base::Result<std::shared_ptr<IPPool>> NewIPPool(std::string_view text,
                                                         base::TimeSource* time);
  using U128 = unsigned __int128;

  explicit IPPool(base::TimeSource& time) : time_(time) {}
  // The number of free addresses.
  U128 RemainingLocked() const;
  Lease NewLease(const IPNet& ip, IPIntent intent) const;

  base::TimeSource& time_;
  std::mutex mu_;
  IP ip_;
  IPNet ip_net_;
  IP ip_broadcast_;
  std::unordered_map<std::string, Lease> leases_;
  U128 first_ = 0;
  U128 last_ = 0;
  U128 next_ = 0;
};

// The pool of the subnet of text, an address in prefix notation. Errors:
//   "state.NewIPPool error: invalid CIDR address: <text>" for a text that does not parse;
//   "state.NewIPPool ip and mask length mismatch for address: <quoted text>" for an IPv4
//     address written in IPv6 form with an IPv6 prefix length;
//   "state.NewIPPool subnet ip equal to broadcast ip for address: <quoted text>" (an IPv4 /32);
//   "state.NewIPPool host ip equal to broadcast ip for address: <quoted text>";
//   "state.NewIPPool invalid address <free> remained: <quoted text>" when no address is free.
// Lease times are read from time (the real clocks when null).
base::Result<std::shared_ptr<IPPool>> NewIPPool(std::string_view text,
                                                base::TimeSource* time = nullptr);

}  // namespace netutil
