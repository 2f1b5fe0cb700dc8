#include "pellix/tessary/nmap/nmap.h"

#include <charconv>
#include <pugixml.hpp>

#include "asyncio/executor.h"
#include "base/quote.h"
#include "netutil/netutil.h"
#include "pellix/tessary/nmap/exec.h"

namespace pellix::tessary::nmap {
namespace {

constexpr std::string_view kRDPScript = "rdp-enum-encryption";

// The lines nmap wrote on its standard error: leading and trailing line feeds removed, split at
// line feeds; none when nothing is left.
std::vector<std::string> WarningLines(std::string_view err) {
  size_t first = err.find_first_not_of('\n');
  if (first == std::string_view::npos) return {};
  err = err.substr(first, err.find_last_not_of('\n') - first + 1);
  std::vector<std::string> lines;
  for (;;) {
    size_t nl = err.find('\n');
    lines.emplace_back(err.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    err.remove_prefix(nl + 1);
  }
}

// A target nmap would read as an option (files written, scripts run) or as nothing.
bool RefusedTarget(const std::string& target) { return target.empty() || target.front() == '-'; }

Nmap_Service_Protocol ProtocolOf(std::string_view p) {
  if (p == "ip") return Nmap_Service_Protocol_PROTOCOL_IP;
  if (p == "tcp") return Nmap_Service_Protocol_PROTOCOL_TCP;
  if (p == "udp") return Nmap_Service_Protocol_PROTOCOL_UDP;
  if (p == "sctp") return Nmap_Service_Protocol_PROTOCOL_SCTP;
  return Nmap_Service_Protocol_PROTOCOL_UNKNOWN;
}

Nmap_Service_State StateOf(std::string_view s) {
  if (s == "open") return Nmap_Service_State_STATE_OPEN;
  if (s == "closed") return Nmap_Service_State_STATE_CLOSED;
  if (s == "filtered") return Nmap_Service_State_STATE_FILTERED;
  if (s == "unfiltered") return Nmap_Service_State_STATE_UNFILTERED;
  if (s == "open|filtered") return Nmap_Service_State_STATE_OPEN_FILTERED;
  if (s == "closed|filtered") return Nmap_Service_State_STATE_CLOSED_FILTERED;
  return Nmap_Service_State_STATE_UNKNOWN;
}

std::optional<Nmap_Script_RdpEnumEncryption_Protocol> SecurityProtocolOf(std::string_view name) {
  using P = Nmap_Script_RdpEnumEncryption;
  if (name == "Native RDP") return P::PROTOCOL_NATIVE;
  if (name == "SSL") return P::PROTOCOL_SSL;
  if (name == "CredSSP" || name == "CredSSP (NLA)") return P::PROTOCOL_HYBRID;
  if (name == "CredSSP with Early User Auth" || name == "CredSSP (NLA) with Early User Auth") {
    return P::PROTOCOL_HYBRID_EX;
  }
  if (name == "RDSTLS") return P::PROTOCOL_RDSTLS;
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s with each run of bytes that is no UTF-8 replaced by U+FFFD. The response's texts must be
// UTF-8 (a message holding other bytes does not parse at the caller, which loses the whole
// scan), and what a host answers need not be: a page title or a banner in another encoding.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool replaced = false;  // the previous byte was replaced
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = base::DecodeRune(s, i, &r);
    if (n == 0) {
      if (!replaced) out += "\xEF\xBF\xBD";
      replaced = true;
      ++i;
      continue;
    }
    replaced = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// One host of the report to its scan form; the error of the first address or host rule it
// breaks.
base::Status MapHost(const logutil::FieldLoggerPtr& logger, const Report::Host& in,
                     Nmap_Host& out) {
  for (const auto& a : in.addresses) {
    if (a.addrtype == "ipv4" || a.addrtype == "ipv6") {
      auto ip = netutil::ParseIP(a.addr);
      if (!ip) return base::Err("invalid address: " + a.addr);
      out.set_ip_address(netutil::String(*ip));
    } else if (a.addrtype == "mac") {
      auto mac = ParseMAC(a.addr);
      if (!mac) return base::Err(mac.error());
      out.set_mac_address(*mac);
    } else {
      return base::Err("unknown address type");
    }
  }
  if (out.ip_address().empty()) return base::Err("no addresses detected for device");
  for (const auto& name : in.hostnames) {
    if (!name.empty()) out.add_hostnames(ValidUTF8(name));
  }
  for (const auto& p : in.ports) {
    Nmap_Service* svc = out.add_services();
    svc->set_port(p.portid);
    svc->set_protocol(ProtocolOf(p.protocol));
    svc->set_state(StateOf(p.state));
    svc->set_name(ValidUTF8(p.service_name));
    svc->set_version(ValidUTF8(p.service_version));
    for (const auto& s : p.scripts) {
      Nmap_Script* script = svc->add_scripts();
      script->set_id(ValidUTF8(s.id));
      script->set_output(ValidUTF8(s.output));
      if (s.id == kRDPScript) {
        if (auto rdp = parseRDPEnumEncryptionOutput(logger, s.output)) {
          *script->mutable_rdp_enum_encryption() = std::move(*rdp);
        }
      }
    }
  }
  return base::Ok();
}

// A port number attribute: absent or empty is 0; anything but a number from 0 to 65535 makes
// the report unreadable.
bool ReadPort(const pugi::xml_attribute& attr, uint32_t& port) {
  std::string_view v = attr.value();
  port = 0;
  if (v.empty()) return true;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  return ec == std::errc() && end == v.data() + v.size() && port <= 65535;
}

}  // namespace

std::vector<std::string> Arguments(const NmapScan_Request& req) {
  std::vector<std::string> args(req.targets().begin(), req.targets().end());
  args.insert(args.end(),
              {"-sC", "--script=" + std::string(kRDPScript), "--max-parallelism", "3", "-oX", "-"});
  return args;
}

base::Result<Report> ReadReport(std::string_view xml) {
  const base::Error unreadable("unable to parse nmap output, see warnings for details");
  pugi::xml_document doc;
  // Attribute values as written (no whitespace conversion), character references decoded.
  unsigned opts = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol;
  if (!doc.load_buffer(xml.data(), xml.size(), opts, pugi::encoding_utf8)) {
    return base::Err(unreadable);
  }
  pugi::xml_node run = doc.document_element();
  if (!run) return base::Err(unreadable);
  Report report;
  for (pugi::xml_node h : run.children("host")) {
    Report::Host& host = report.hosts.emplace_back();
    for (pugi::xml_node a : h.children("address")) {
      host.addresses.push_back({a.attribute("addr").value(), a.attribute("addrtype").value()});
    }
    for (pugi::xml_node names : h.children("hostnames")) {
      for (pugi::xml_node n : names.children("hostname")) {
        host.hostnames.emplace_back(n.attribute("name").value());
      }
    }
    for (pugi::xml_node ports : h.children("ports")) {
      for (pugi::xml_node p : ports.children("port")) {
        Report::Port& port = host.ports.emplace_back();
        port.protocol = p.attribute("protocol").value();
        if (!ReadPort(p.attribute("portid"), port.portid)) return base::Err(unreadable);
        port.state = p.child("state").attribute("state").value();
        port.service_name = p.child("service").attribute("name").value();
        port.service_version = p.child("service").attribute("version").value();
        for (pugi::xml_node s : p.children("script")) {
          port.scripts.push_back({s.attribute("id").value(), s.attribute("output").value()});
        }
      }
    }
  }
  report.errormsg = run.child("runstats").child("finished").attribute("errormsg").value();
  return report;
}

namespace {

// The checks before a run: every target, then nmap's path.
base::Result<std::string> Prepare(const NmapScan_Request& req) {
  for (const auto& t : req.targets()) {
    if (RefusedTarget(t)) {
      return base::Err("invalid nmap target " + base::Quote(t) +
                       ": a target must not be empty or begin with \"-\"");
    }
  }
  auto path = LookPath("nmap");
  if (!path) return base::Err("nmap binary was not found");
  return *path;
}

// What a run's output says.
base::Result<ScanOutput> ReadOutput(const base::Context& ctx, base::Result<Output> out) {
  if (ctx.Done()) return base::Err("nmap scan timed out");
  if (!out) return base::Err(out.error());
  ScanOutput result;
  result.warnings = WarningLines(out->err);
  for (const auto& w : result.warnings) {
    if (w.find("Malloc Failed!") != std::string::npos) {
      return base::Err("malloc failed, probably out of space");
    }
  }
  auto report = ReadReport(out->out);
  if (!report) return base::Err(report.error());
  if (!report->errormsg.empty()) {
    if (report->errormsg.find("Error resolving name") != std::string::npos) {
      return base::Err("nmap could not resolve a name");
    }
    return base::Err(report->errormsg);
  }
  result.report = std::move(*report);
  return result;
}

ScanResult Map(const logutil::FieldLoggerPtr& logger, const base::Result<ScanOutput>& out) {
  if (!out) return {std::nullopt, out.error()};
  return parse(logger, out->report, out->warnings);
}

}  // namespace

base::Result<ScanOutput> scan(const base::Context& ctx, const NmapScan_Request& req) {
  auto path = Prepare(req);
  if (!path) return base::Err(path.error());
  return ReadOutput(ctx, Run(ctx, *path, Arguments(req)));
}

ScanResult parse(const logutil::FieldLoggerPtr& logger, const Report& report,
                 const std::vector<std::string>& warnings) {
  ScanResult result;
  NmapScan_Response& resp = result.response.emplace();
  for (const auto& w : warnings) resp.add_warnings(ValidUTF8(w));
  for (const auto& h : report.hosts) {
    Nmap_Host host;
    if (auto st = MapHost(logger, h, host); !st) {
      result.error = st.error();
      return result;
    }
    *resp.add_hosts() = std::move(host);
  }
  return result;
}

std::optional<Nmap_Script_RdpEnumEncryption> parseRDPEnumEncryptionOutput(
    const logutil::FieldLoggerPtr& logger, std::string_view output) {
  logutil::FieldLoggerPtr log =
      (logger ? logger : std::make_shared<logutil::Discard>())
          ->WithFields({{"reason", "nmap"}, {"script", std::string(kRDPScript)}});
  constexpr std::string_view kHeader = "\n  Security layer\n";
  size_t at = output.find(kHeader);
  if (at == std::string_view::npos) {
    log->Warn("missing security protocol");
    return std::nullopt;
  }
  std::string_view rest = output.substr(at + kHeader.size());
  Nmap_Script_RdpEnumEncryption result;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() < 4 || line.substr(0, 4) != "    ") break;
    std::string_view body = line.substr(4);
    size_t sep = body.find(": ");
    if (sep == std::string_view::npos) {
      log->WithField("line", body)->Warn("unexpected security protocol");
      continue;
    }
    if (body.substr(sep + 2) != "SUCCESS") {
      log->WithField("line", body)->Warn("security protocol error");
      continue;
    }
    if (auto p = SecurityProtocolOf(body.substr(0, sep))) {
      result.add_protocols(*p);
    } else {
      log->WithField("line", body)->Warn("unknown security protocol");
    }
  }
  if (result.protocols().empty()) log->Warn("detected no security protocols");
  return result;
}

base::Result<std::string> ParseMAC(std::string_view s) {
  const base::Error invalid("address " + std::string(s) + ": invalid MAC address");
  std::vector<int> bytes;
  if (s.size() < 14) return base::Err(invalid);
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return base::Err(invalid);
    size_t n = (s.size() + 1) / 3;
    for (size_t i = 0; i < n; ++i) {
      int hi = HexDigit(s[3 * i]), lo = HexDigit(s[3 * i + 1]);
      if (hi < 0 || lo < 0) return base::Err(invalid);
      if (i + 1 < n && s[3 * i + 2] != s[2]) return base::Err(invalid);
      bytes.push_back(hi << 4 | lo);
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return base::Err(invalid);
    size_t groups = (s.size() + 1) / 5;
    for (size_t i = 0; i < groups; ++i) {
      for (size_t j = 0; j < 4; j += 2) {
        int hi = HexDigit(s[5 * i + j]), lo = HexDigit(s[5 * i + j + 1]);
        if (hi < 0 || lo < 0) return base::Err(invalid);
        bytes.push_back(hi << 4 | lo);
      }
      if (i + 1 < groups && s[5 * i + 4] != '.') return base::Err(invalid);
    }
  } else {
    return base::Err(invalid);
  }
  if (bytes.size() != 6 && bytes.size() != 8 && bytes.size() != 20) return base::Err(invalid);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ':';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

ScanResult Config::Scan(const base::Context& ctx, const NmapScan_Request& req) const {
  return Map(Logger, scan(ctx, req));
}

void Config::ScanAsync(const base::Context& ctx, const NmapScan_Request& req,
                       std::function<void(ScanResult)> done) const {
  auto path = Prepare(req);
  if (!path) {
    asyncio::Shared().Post([err = path.error(), done = std::move(done)] {
      done({std::nullopt, err});
    });
    return;
  }
  // What the run needs, shared by the wait for a slot and the run.
  struct Pending {
    base::Context ctx;
    std::string path;
    std::vector<std::string> args;
    logutil::FieldLoggerPtr logger;
    std::function<void(ScanResult)> done;
  };
  auto p = std::make_shared<Pending>(
      Pending{ctx, std::move(*path), Arguments(req), Logger, std::move(done)});
  auto run = [p](asyncio::Slots::Slot slot) {
    RunAsync(p->ctx, p->path, p->args, [p, slot](base::Result<Output> out) mutable {
      // nmap has ended: the next scan may start while this one's report is read.
      slot.Release();
      p->done(Map(p->logger, ReadOutput(p->ctx, std::move(out))));
    });
  };
  if (!Running) return run(asyncio::Slots::Slot());
  Running->Acquire(ctx, [p, run](base::Result<asyncio::Slots::Slot> slot) {
    if (slot) return run(std::move(*slot));
    // The scope ended while the scan waited (or before): nmap never ran. Posted, as the end
    // may be known here at once, inside ScanAsync.
    asyncio::Shared().Post([p] { p->done({std::nullopt, base::Error("nmap scan timed out")}); });
  });
}

}  // namespace pellix::tessary::nmap
