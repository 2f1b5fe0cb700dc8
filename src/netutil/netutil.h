// Address helpers: the canonical byte form of an IP address (NormaliseIP), parsing and the
// canonical text form of addresses and networks, "address/prefix" texts made from an address
// and a netmask (IPMaskCIDR), network validity (ValidateIPNet), single-address networks
// (UnaryIPNet), and Prefixes, a sorted set of networks that answers which of them contain an
// address.
//
// Addresses are byte strings: 4 bytes (IPv4) or 16 bytes (IPv6, or IPv4 in the IPv4-mapped form
// ::ffff:a.b.c.d). A mask is canonical when its bits are a run of ones followed only by zeros.
//
// Thread safety: the functions keep no state and may be called from any thread; a Prefixes
// value belongs to its caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace netutil {

// An address or a mask as raw bytes.
using IP = std::string;

struct IPNet {
  IP ip;
  IP mask;
  bool operator==(const IPNet&) const = default;
};

// 4 bytes: the same; 16 bytes in the IPv4-mapped form: the last 4; other 16 bytes: the same;
// any other length: empty (no address).
IP NormaliseIP(std::string_view ip);

// Parses the dotted IPv4 form (4 bytes, no leading zeros) or the colon IPv6 form (16 bytes,
// an embedded dotted IPv4 tail allowed); nullopt for anything else (zones, ports, prefixes).
std::optional<IP> ParseIP(std::string_view text);

// The canonical text form: dotted for 4 bytes and the IPv4-mapped form, else the shortest
// lower-case IPv6 form (the longest run of two or more zero groups as "::", the first of equal
// runs); "<nil>" for an empty address and "?" followed by hexadecimal for any other length.
std::string String(std::string_view ip);

// The number of leading ones of a canonical mask; nullopt for a mask that is not canonical.
std::optional<int> PrefixLength(std::string_view mask);
// The mask of `ones` leading ones in `bits` bits (32 or 128).
IP CIDRMask(int ones, int bits);

// address masked with mask: equal lengths: byte-wise AND; a 16-byte IPv4-mapped address with a
// 4-byte mask: its IPv4 part ANDed; a 4-byte address with a 16-byte mask whose first twelve
// bytes are 0xff: ANDed with the mask's last four bytes; nullopt otherwise.
std::optional<IP> Mask(std::string_view ip, std::string_view mask);

// "a.b.c.d/n" or "x::y/n": the address as given and its network. nullopt when the text is not
// an address, "/" and a decimal prefix length within the address's bits.
struct CIDR {
  IP ip;
  IPNet net;
};
std::optional<CIDR> ParseCIDR(std::string_view text);

// The network's address, "/" and the prefix length; with a mask that is not canonical the mask
// in hexadecimal instead of the length.
std::string String(const IPNet& net);

// The address text, "/" and the prefix length of the mask, the address unmasked. Errors:
//   "netutil.IPMaskCIDR invalid ip format: <address>"
//   "netutil.IPMaskCIDR invalid mask format: <mask>"
//   "netutil.IPMaskCIDR mismatched ip/mask: <address>/<mask>"
//   "netutil.IPMaskCIDR invalid mask bits: <mask>"
base::Result<std::string> IPMaskCIDR(std::string_view address, std::string_view mask);

// True when net is present, its address normalises to 4 or 16 bytes and its mask is canonical
// and exactly as long as the normalised address.
bool ValidateIPNet(const IPNet* net);

// The normalised address with an all-ones mask of its length (/32 or /128); nullopt when the
// address normalises to nothing.
std::optional<IPNet> UnaryIPNet(std::string_view ip);

// A sorted set of networks: IPv4 before IPv6, then longer masks first (mask bytes descending),
// then ascending address. Each entry holds its masked address; no two entries are equal.
class Prefixes {
 public:
  // Inserts the network's masked form in its place unless an equal entry is there. A network
  // that ValidateIPNet refuses (after normalising its address) ends the process.
  void Add(const IPNet& net);
  // The entries that contain net's address, from net's own place on: longest prefix first,
  // then by ascending address; at most limit entries unless limit is negative.
  std::vector<IPNet> Matches(const IPNet& net, int limit) const;

  const std::vector<IPNet>& Entries() const { return entries_; }

 private:
  size_t Position(const IPNet& net) const;
  std::vector<IPNet> entries_;
};

}  // namespace netutil
