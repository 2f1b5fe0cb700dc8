// Fuzz target: an nmap XML report as the scanner wrote it, holding what the scanned hosts
// answered (names, service texts, script output), read and mapped into the scan response.
// Besides the sanitizers' faults, a mapped response that does not serialize and parse back (a
// text that is no UTF-8), or a MAC address whose canonical form is not canonical itself, is a
// fault (abort).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pellix/tessary/nmap/nmap.h"

namespace nmap = pellix::tessary::nmap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto report = nmap::ReadReport(xml);
  if (!report) return 0;
  for (const auto& host : report->hosts) {
    for (const auto& a : host.addresses) {
      auto mac = nmap::ParseMAC(a.addr);
      if (!mac) continue;
      auto again = nmap::ParseMAC(*mac);
      if (!again || *again != *mac) std::abort();
    }
  }
  auto result = nmap::parse(nullptr, *report, {"warning"});
  if (result.response) {
    // Every text is UTF-8, so the caller parses what it is sent.
    std::string bytes;
    if (!result.response->SerializeToString(&bytes)) std::abort();
    pellix::tessary::NmapScan_Response back;
    if (!back.ParseFromString(bytes)) std::abort();
  }
  return 0;
}
