// The nmap scan runner: runs the nmap program of the node on the targets of a scan order with
// a fixed set of options, reads its XML report, and maps it to a scan result: hosts with their
// addresses, host names and services, each service with its scripts, and for the script
// "rdp-enum-encryption" the RDP security protocols that the host accepts.
//
// Thread safety: a Config may be used by any number of scans at once; each scan runs its own
// nmap process, Scan on the calling thread, ScanAsync on the shared executor. Scans that share
// one Running bound run at most that many nmap processes at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asyncio/slots.h"
#include "base/context.h"
#include "base/error.h"
#include "logutil/logger.h"
#include "pellix/tessary/models.pb.h"

namespace pellix::tessary::nmap {

// What a scan answers: the result (none when nmap gave no report that could be read) and the
// error. A result given together with an error holds the hosts mapped before the failing one.
struct ScanResult {
  std::optional<NmapScan_Response> response;
  std::optional<base::Error> error;
};

struct Config {
  // Receives the warnings of the rdp-enum-encryption output; none drops them.
  logutil::FieldLoggerPtr Logger;
  // The nmap processes of ScanAsync that may run at once; none: no bound. A scan waits for a
  // slot after its checks (targets, nmap's path), in the order of asking and holding no thread;
  // its scope ending while it waits fails it with "nmap scan timed out", nmap never started.
  std::shared_ptr<asyncio::Slots> Running;

  // Runs nmap on the request's targets under ctx (its end kills nmap), then maps the report.
  ScanResult Scan(const base::Context& ctx, const NmapScan_Request& req) const;
  // The same scan with nmap run on the shared executor (nmap::RunAsync): no thread waits while
  // it runs. done gets what Scan would answer, on the shared executor, never inside ScanAsync.
  void ScanAsync(const base::Context& ctx, const NmapScan_Request& req,
                 std::function<void(ScanResult)> done) const;
};

// The part of nmap's XML report that is read.
struct Report {
  struct Address {
    std::string addr;
    std::string addrtype;
  };
  struct Script {
    std::string id;
    std::string output;
  };
  struct Port {
    std::string protocol;
    uint32_t portid = 0;
    std::string state;
    std::string service_name;
    std::string service_version;
    std::vector<Script> scripts;
  };
  struct Host {
    std::vector<Address> addresses;
    std::vector<std::string> hostnames;
    std::vector<Port> ports;
  };
  std::vector<Host> hosts;
  std::string errormsg;  // of the run-finished element
};

// The steps of Scan.

// The arguments nmap is run with, after its name.
std::vector<std::string> Arguments(const NmapScan_Request& req);
// Runs nmap and reads its report; the lines nmap wrote on its standard error are the warnings.
struct ScanOutput {
  Report report;
  std::vector<std::string> warnings;
};
base::Result<ScanOutput> scan(const base::Context& ctx, const NmapScan_Request& req);
// Reads an XML report; fails with "unable to parse nmap output, see warnings for details".
base::Result<Report> ReadReport(std::string_view xml);
// Maps the report; on a failure the response holds the hosts mapped before it.
ScanResult parse(const logutil::FieldLoggerPtr& logger, const Report& report,
                 const std::vector<std::string>& warnings);
// The protocols of a "Security layer" section; none when the output has no such section.
std::optional<Nmap_Script_RdpEnumEncryption> parseRDPEnumEncryptionOutput(
    const logutil::FieldLoggerPtr& logger, std::string_view output);

// A MAC address in colon, hyphen or dot notation (6, 8 or 20 bytes) in its canonical form:
// lower-case hexadecimal pairs joined by colons. Errors read "address <text>: invalid MAC
// address".
base::Result<std::string> ParseMAC(std::string_view text);

}  // namespace pellix::tessary::nmap
