#include "pellix/tessary/nmap/nmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "logutil/test_capture.h"
#include "pellix/tessary/nmap/exec.h"

namespace pellix::tessary::nmap {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using P = Nmap_Script_RdpEnumEncryption;

const std::string kTestdata = PELLIX_NMAP_TESTDATA;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each test runs in a process of its own (CTest), so PATH may be set for it alone.
void UsePath(const std::string& dir) { ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1); }

NmapScan_Request Targets(std::vector<std::string> targets) {
  NmapScan_Request req;
  for (auto& t : targets) req.add_targets(t);
  return req;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/nmap-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Starts an asynchronous call with a completion and waits (two minutes at most) for what the
// completion is given; timeout when it is not called in time.
template <typename T, typename Start>
T Await(Start start, T timeout) {
  auto result = std::make_shared<std::promise<T>>();
  start([result](T r) { result->set_value(std::move(r)); });
  auto f = result->get_future();
  if (f.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return timeout;
  return f.get();
}

// Every scan test holds for both forms: Scan on the calling thread, and ScanAsync.
class ScanTest : public ::testing::TestWithParam<bool> {
 protected:
  ScanResult Scan(const base::Context& ctx, const NmapScan_Request& req) {
    if (!GetParam()) return Config{}.Scan(ctx, req);
    return Await<ScanResult>([&](auto done) { Config{}.ScanAsync(ctx, req, done); },
                             {std::nullopt, base::Error("the scan did not end")});
  }

  // nmap::Run, or nmap::RunAsync waited for.
  base::Result<Output> RunNmap(const std::string& path, const std::vector<std::string>& args) {
    if (!GetParam()) return nmap::Run(base::Background(), path, args);
    return Await<base::Result<Output>>(
        [&](auto done) { nmap::RunAsync(base::Background(), path, args, done); },
        base::Err("the run did not end"));
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, ScanTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Async" : "Blocking"; });

TEST_P(ScanTest, RunsNmapWithTargetsThenTheFixedOptions) {
  UsePath(kTestdata + "/fake");
  auto r = Scan(base::Background(), Targets({"args", "10.0.0.0/24", "host.lan"}));
  ASSERT_FALSE(r.error) << r.error->Text();
  ASSERT_TRUE(r.response);
  // The fake writes its arguments on standard error, which become the warnings.
  EXPECT_THAT(r.response->warnings(),
              ElementsAre("args", "10.0.0.0/24", "host.lan", "-sC", "--script=rdp-enum-encryption",
                          "--max-parallelism", "3", "-oX", "-"));
  EXPECT_EQ(r.response->hosts_size(), 0);

  // No targets: nmap still runs, with the options alone.
  r = Scan(base::Background(), Targets({}));
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_THAT(r.response->warnings(), ElementsAre("-sC", "--script=rdp-enum-encryption",
                                                  "--max-parallelism", "3", "-oX", "-"));
}

TEST_P(ScanTest, Failures) {
  UsePath(kTestdata + "/fake");
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"malloc", "malloc failed, probably out of space"},
      {"garbage", "unable to parse nmap output, see warnings for details"},
      {"resolve", "nmap could not resolve a name"},
      {"error", "Could not open raw socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Scan(base::Background(), Targets({c.target}));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), c.error);
    EXPECT_FALSE(r.response);
  }
}

TEST_P(ScanTest, NmapMissingOrNotStartable) {
  ::setenv("PATH", "/nonexistent:relative/dir", 1);
  auto r = Scan(base::Background(), Targets({"127.0.0.1"}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "nmap binary was not found");

  ::setenv("PATH", (kTestdata + "/broken").c_str(), 1);
  r = Scan(base::Background(), Targets({"127.0.0.1"}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "exec " + kTestdata + "/broken/nmap: no such file or directory");
}

// A target that nmap would read as an option never reaches it. The fake writes the file that
// "-oN" names, as nmap would, when it is run with it.
TEST_P(ScanTest, TargetsThatAreOptionsOrEmptyAreRefused) {
  UsePath(kTestdata + "/fake");
  TempDir dir;
  const std::string file = dir.path() + "/written";
  auto r = Scan(base::Background(), Targets({"127.0.0.1", "-oN", file}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(),
            "invalid nmap target \"-oN\": a target must not be empty or begin with \"-\"");
  EXPECT_FALSE(fs::exists(file));

  r = Scan(base::Background(), Targets({""}));
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Text(), HasSubstr("invalid nmap target \"\""));

  // The same arguments given to the fake directly do write the file.
  auto out = RunNmap(kTestdata + "/fake/nmap", {"x", "-oN", file});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(fs::exists(file));
}

TEST_P(ScanTest, ReportsLargerThanAPipeOnBothStreams) {
  UsePath(kTestdata + "/fake");
  auto r = Scan(base::Background(), Targets({"big"}));
  ASSERT_FALSE(r.error) << r.error->Text();
  ASSERT_EQ(r.response->warnings_size(), 40000);
  EXPECT_EQ(r.response->warnings(39999), "warning line 39999");
  ASSERT_EQ(r.response->hosts_size(), 4000);
  EXPECT_EQ(r.response->hosts(3999).ip_address(), "10.1.15.249");
  EXPECT_EQ(r.response->hosts(3999).services(0).scripts(0).output().size(), 200u);
}

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // Killed but not yet reaped by its new parent: a zombie.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool WaitGone(pid_t pid) {
  for (int i = 0; i < 1000 && !Gone(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Gone(pid);
}

TEST_P(ScanTest, TheCallersEndKillsNmapAndWhatItStarted) {
  UsePath(kTestdata + "/fake");
  TempDir dir;
  const std::string pidfile = dir.path() + "/pids";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 3000 && !fs::exists(pidfile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto r = Scan(ctx, Targets({"sleep:" + pidfile}));
  canceller.join();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "nmap scan timed out");
  pid_t nmap = 0, child = 0;
  std::istringstream(ReadFile(pidfile)) >> nmap >> child;
  ASSERT_GT(nmap, 0);
  ASSERT_GT(child, 0);
  // nmap itself was reaped by the runner; its own child was killed with it.
  EXPECT_EQ(::kill(nmap, 0), -1);
  EXPECT_TRUE(WaitGone(child));
}

TEST_P(ScanTest, ADeadlineKillsNmap) {
  UsePath(kTestdata + "/fake");
  TempDir dir;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  auto r = Scan(ctx, Targets({"sleep:" + dir.path() + "/pids"}));
  cancel();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "nmap scan timed out");
}

TEST(BoundTest, ScansBeyondTheBoundWaitInOrderWithinTheirOwnScope) {
  UsePath(kTestdata + "/fake");
  TempDir dir;
  Config cfg{nullptr, asyncio::Slots::New(1)};
  auto scan = [&](const base::Context& ctx, std::vector<std::string> targets) {
    auto result = std::make_shared<std::promise<ScanResult>>();
    cfg.ScanAsync(ctx, Targets(std::move(targets)),
                  [result](ScanResult r) { result->set_value(std::move(r)); });
    return result->get_future();
  };
  const std::string first = dir.path() + "/first", second = dir.path() + "/second";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto running = scan(ctx, {"sleep:" + first});
  for (int i = 0; i < 3000 && !fs::exists(first); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(first));
  // The one slot is taken: a scan whose scope ends while it waits fails, its nmap never run.
  auto [short_ctx, short_cancel] =
      base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  auto timed_out = scan(short_ctx, {"sleep:" + second});
  auto next = scan(base::Background(), {"args"});
  ASSERT_EQ(timed_out.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ScanResult r = timed_out.get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "nmap scan timed out");
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The running scan's end frees the slot for the one behind it.
  cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(next.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  r = next.get();
  EXPECT_FALSE(r.error) << r.error->Text();
  EXPECT_FALSE(fs::exists(second));
  short_cancel();
}

TEST(ParseTest, MapsTheReport) {
  auto report = ReadReport(ReadFile(kTestdata + "/scan.xml"));
  ASSERT_TRUE(report) << report.error().Text();
  logutil::Captured logs;
  auto r = parse(logs.log, *report, {"w1"});
  ASSERT_FALSE(r.error) << r.error->Text();
  const NmapScan_Response& resp = *r.response;
  EXPECT_THAT(resp.warnings(), ElementsAre("w1"));
  ASSERT_EQ(resp.hosts_size(), 2);

  const Nmap_Host& h = resp.hosts(0);
  EXPECT_EQ(h.ip_address(), "10.0.0.2");
  EXPECT_EQ(h.mac_address(), "52:54:00:ab:cd:0e");
  EXPECT_THAT(h.hostnames(), ElementsAre("desk.lan", "desk"));
  ASSERT_EQ(h.services_size(), 4);
  EXPECT_EQ(h.services(0).port(), 22u);
  EXPECT_EQ(h.services(0).protocol(), Nmap_Service_Protocol_PROTOCOL_TCP);
  EXPECT_EQ(h.services(0).state(), Nmap_Service_State_STATE_OPEN);
  EXPECT_EQ(h.services(0).name(), "ssh");
  EXPECT_EQ(h.services(0).version(), "9.2p1");
  ASSERT_EQ(h.services(0).scripts_size(), 1);
  EXPECT_EQ(h.services(0).scripts(0).id(), "ssh-hostkey");
  EXPECT_EQ(h.services(0).scripts(0).output(), "\n  256 aa:bb (ED25519)");
  EXPECT_FALSE(h.services(0).scripts(0).has_rdp_enum_encryption());
  EXPECT_EQ(h.services(1).protocol(), Nmap_Service_Protocol_PROTOCOL_UDP);
  EXPECT_EQ(h.services(1).state(), Nmap_Service_State_STATE_OPEN_FILTERED);
  EXPECT_EQ(h.services(2).protocol(), Nmap_Service_Protocol_PROTOCOL_SCTP);
  EXPECT_EQ(h.services(2).state(), Nmap_Service_State_STATE_CLOSED_FILTERED);
  EXPECT_EQ(h.services(2).name(), "");
  const Nmap_Script& rdp = h.services(3).scripts(0);
  ASSERT_TRUE(rdp.has_rdp_enum_encryption());
  EXPECT_THAT(
      rdp.rdp_enum_encryption().protocols(),
      ElementsAre(P::PROTOCOL_HYBRID, P::PROTOCOL_HYBRID_EX, P::PROTOCOL_RDSTLS, P::PROTOCOL_SSL));

  // The last IP address of a host is its address; unknown texts map to the unknown values.
  const Nmap_Host& h2 = resp.hosts(1);
  EXPECT_EQ(h2.ip_address(), "10.0.0.3");
  EXPECT_EQ(h2.mac_address(), "");
  EXPECT_EQ(h2.services(0).protocol(), Nmap_Service_Protocol_PROTOCOL_UNKNOWN);
  EXPECT_EQ(h2.services(0).state(), Nmap_Service_State_STATE_UNKNOWN);
  EXPECT_EQ(h2.services(0).version(), "1.0");
  EXPECT_TRUE(logs.Take().empty());
}

std::string OneHost(const std::string& addresses) {
  return "<nmaprun><host>" + addresses +
         "</host><host><address addr=\"10.9.9.9\" addrtype=\"ipv4\"/></host></nmaprun>";
}

TEST(ParseTest, AddressFailuresEndTheParseAfterTheHostsBefore) {
  struct Case {
    std::string xml;
    std::string error;
  } cases[] = {
      {"<nmaprun><host><address addr=\"10.0.0.1\" addrtype=\"ipv4\"/></host><host>"
       "<address addr=\"02:00:00:00:00:01\" addrtype=\"mac\"/></host></nmaprun>",
       "no addresses detected for device"},
      {OneHost("<address addr=\"10.0.0.300\" addrtype=\"ipv4\"/>"), "invalid address: 10.0.0.300"},
      {OneHost("<address addr=\"10.0.0.1\" addrtype=\"ipv4\"/><address addr=\"02:00:00:00:00\" "
               "addrtype=\"mac\"/>"),
       "address 02:00:00:00:00: invalid MAC address"},
      {OneHost("<address addr=\"10.0.0.1\" addrtype=\"IPv4\"/>"), "unknown address type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    auto report = ReadReport(c.xml);
    ASSERT_TRUE(report);
    auto r = parse(nullptr, *report, {});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), c.error);
    ASSERT_TRUE(r.response);
    // Only the first case has a host before the failing one.
    EXPECT_EQ(r.response->hosts_size(), &c == &cases[0] ? 1 : 0);
  }
}

// What a host answers need not be UTF-8 (a page title in Latin-1, a banner of raw bytes, a
// character reference to a surrogate); the response's texts are, so that the caller can parse
// it: each run of other bytes becomes one U+FFFD.
TEST(ParseTest, TextsThatAreNoUTF8AreMended) {
  const std::string xml =
      "<nmaprun><host><address addr=\"10.0.0.1\" addrtype=\"ipv4\"/>"
      "<hostnames><hostname name=\"caf\xe9\"/></hostnames><ports><port protocol=\"tcp\" "
      "portid=\"80\"><service name=\"ht\xff\xfetp\" version=\"&#xD800;1\"/>"
      "<script id=\"http-title\" output=\"\xc3\xa9t\xc3\xa9 \xc0\x80\"/></port></ports>"
      "</host></nmaprun>";
  auto report = ReadReport(xml);
  ASSERT_TRUE(report);
  auto r = parse(nullptr, *report, {"bad \xf4\x90\x80\x80 byte"});
  ASSERT_FALSE(r.error);
  ASSERT_TRUE(r.response);
  std::string bytes;
  ASSERT_TRUE(r.response->SerializeToString(&bytes));
  NmapScan_Response back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  ASSERT_EQ(back.hosts_size(), 1);
  const auto& host = back.hosts(0);
  EXPECT_EQ(host.hostnames(0), "caf\uFFFD");
  EXPECT_EQ(host.services(0).name(), "ht\uFFFDtp");
  EXPECT_EQ(host.services(0).version(), "\uFFFD1");
  EXPECT_EQ(host.services(0).scripts(0).output(), "\u00e9t\u00e9 \uFFFD");  // valid text kept
  EXPECT_EQ(back.warnings(0), "bad \uFFFD byte");
}

TEST(ParseTest, UnreadableReports) {
  for (std::string xml :
       {"", "<nmaprun><host>",
        "<nmaprun><host><ports><port portid=\"x\"/>"
        "</ports></host></nmaprun>",
        "<nmaprun><host><ports><port portid=\"65536\"/></ports></host></nmaprun>"}) {
    SCOPED_TRACE(xml);
    auto r = ReadReport(xml);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "unable to parse nmap output, see warnings for details");
  }
}

TEST(ParseMACTest, Notations) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"00:1A:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},
      {"00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5e"},
      {"001a.2b3c.4d5e", "00:1a:2b:3c:4d:5e"},
      {"00:1a:2b:3c:4d:5e:6f:70", "00:1a:2b:3c:4d:5e:6f:70"},
      {"00:1a-2b:3c:4d:5e", ""},
      {"00:1a:2b:3c:4d:5g", ""},
      {"001a.2b3c.4d5", ""},
      {"00:1a:2b:3c:4d:5e:6f", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseMAC(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "address " + c.in + ": invalid MAC address");
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(RDPEnumEncryptionTest, Outputs) {
  const std::string head = "\n  Security layer\n";
  struct Case {
    std::string name;
    std::string output;
    bool none;
    std::vector<P::Protocol> want;
    std::vector<std::string> logs;  // the lines' ends after the common fields
  } cases[] = {
      {"all names, last line without a line feed",
       head + "    Native RDP: SUCCESS\n    CredSSP: SUCCESS\n    CredSSP (NLA) with Early User "
              "Auth: SUCCESS\n    RDSTLS: SUCCESS",
       false,
       {P::PROTOCOL_NATIVE, P::PROTOCOL_HYBRID, P::PROTOCOL_HYBRID_EX, P::PROTOCOL_RDSTLS},
       {}},
      {"failed, malformed and unknown lines are skipped",
       head + "    SSL: FAILED\n    garbage\n    Telnet: SUCCESS\n    SSL: SUCCESS\n    SSL: "
              "SUCCESS\n  RDP Encryption level: High\n    RDSTLS: SUCCESS\n",
       false,
       {P::PROTOCOL_SSL, P::PROTOCOL_SSL},
       {"level=warning msg=\"security protocol error\" line=\"SSL: FAILED\"",
        "level=warning msg=\"unexpected security protocol\" line=garbage",
        "level=warning msg=\"unknown security protocol\" line=\"Telnet: SUCCESS\""}},
      {"no header",
       "\n  RDP Encryption level: High\n",
       true,
       {},
       {"level=warning msg=\"missing security protocol\""}},
      {"empty section",
       head + "  RDP Protocol Version: 8\n",
       false,
       {},
       {"level=warning msg=\"detected no security protocols\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logutil::Captured logs;
    auto r = parseRDPEnumEncryptionOutput(logs.log, c.output);
    ASSERT_EQ(!r, c.none);
    if (r) {
      std::vector<P::Protocol> got;
      for (int p : r->protocols()) got.push_back(static_cast<P::Protocol>(p));
      EXPECT_EQ(got, c.want);
    }
    std::vector<std::string> want;
    for (const auto& l : c.logs) {
      // Fields are written in key order: line, reason, script.
      std::string line = l;
      line += " reason=nmap script=rdp-enum-encryption\n";
      want.push_back(line);
    }
    EXPECT_EQ(logs.Take(), want);
  }
}

}  // namespace
}  // namespace pellix::tessary::nmap
