#include "cmd/tsy-devices/kvstore/kvstore.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/thread.h"

namespace tsydevices::kvstore {
namespace {

namespace fs = std::filesystem;

struct Dir {
  Dir() {
    char tmpl[] = "/tmp/kvstore-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(path + "/" + name) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(path + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string path;
};

Device_State Rec(const std::string& id) {
  Device_State r;
  r.set_id(id);
  r.mutable_updated()->set_first(5);
  auto* s = r.add_nmap_scans();
  s->mutable_node()->set_id("nodes-1");
  auto* h = s->mutable_response()->add_hosts();
  h->set_ip_address("10.0.0.5");
  auto* svc = h->add_services();
  svc->set_port(22);
  svc->set_protocol(pellix::tessary::Nmap_Service::PROTOCOL_TCP);
  (*r.mutable_manual_mac_name()->mutable_data())["aa:bb:cc:00:00:01"] = "cam";
  return r;
}

std::vector<std::string> Ids(ObjectStore& s, base::Status* st = nullptr) {
  std::vector<std::string> ids;
  base::Status r = s.Range(base::Background(), [&](Device_State d) { ids.push_back(d.id()); });
  if (st) *st = r;
  return ids;
}

TEST(ObjectStore, StoreRangeDeleteRoundTrip) {
  Dir d;
  auto s = NewDebugStore(d.path);
  Device_State rec = Rec("a1");
  ASSERT_TRUE(s->Store(base::Background(), rec));
  std::string text = d.Read("a1");
  EXPECT_NE(text.find("\n  \"nmap_scans\": ["), std::string::npos) << text;
  EXPECT_EQ(text.find("nmapScans"), std::string::npos);
  EXPECT_NE(text.find("\"first\": \"5\""), std::string::npos);
  EXPECT_NE(text.find("\"protocol\": \"PROTOCOL_TCP\""), std::string::npos);
  fs::create_directory(d.path + "/subdir");
  std::vector<Device_State> got;
  ASSERT_TRUE(s->Range(base::Background(), [&](Device_State r) { got.push_back(r); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got[0], rec));
  ASSERT_TRUE(s->Delete(base::Background(), "a1"));
  EXPECT_FALSE(fs::exists(d.path + "/a1"));
  EXPECT_TRUE(Ids(*s).empty());
}

TEST(ObjectStore, CamelCaseAndTrailingTextAreRead) {
  Dir d;
  d.Write("b",
          "{\"id\": \"b\", \"nmapScans\": [{\"node\": {\"ipAddress\": \"10.8.0.1\"}}]} trailing");
  auto s = NewDebugStore(d.path);
  std::vector<Device_State> got;
  ASSERT_TRUE(s->Range(base::Background(), [&](Device_State r) { got.push_back(r); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].nmap_scans(0).node().ip_address(), "10.8.0.1");
}

TEST(ObjectStore, TemporaryFileLeftByAnAbortedWriteIsNoRecord) {
  Dir d;
  auto s = NewDebugStore(d.path);
  ASSERT_TRUE(s->Store(base::Background(), Rec("a1")));
  d.Write(".a1.tmp-x1y2z3", "{\"id\": \"a1\", \"nmap");  // cut off mid-write
  base::Status st;
  EXPECT_EQ(Ids(*s, &st), (std::vector<std::string>{"a1"}));
  EXPECT_TRUE(st) << st.error().Text();
}

TEST(ObjectStore, FirstBadRecordEndsRange) {
  Dir d;
  d.Write("a", "{\"id\": \"a\"}");
  d.Write("b", "{\"id\": \"b\", \"unknown_field\": 1}");
  d.Write("c", "{\"id\": \"c\"}");
  auto s = NewDebugStore(d.path);
  base::Status st;
  EXPECT_EQ(Ids(*s, &st), (std::vector<std::string>{"a"}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("unknown_field"), std::string::npos) << st.error().Text();
}

TEST(ObjectStore, ListingFailuresAndEndedScope) {
  auto missing = NewDebugStore("/nonexistent/kvstore");
  base::Status st;
  Ids(*missing, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open /nonexistent/kvstore: no such file or directory");
  Dir d;
  d.Write("a", "{\"id\": \"a\"}");
  auto s = NewDebugStore(d.path);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  int calls = 0;
  auto r = s->Range(ctx, [&](Device_State) { ++calls; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(s->Store(ctx, Rec("x")));
}

TEST(ObjectStore, IdsThatWouldLeaveTheDirectoryAreRefused) {
  Dir d;
  fs::create_directory(d.path + "/sub");
  auto s = NewDebugStore(d.path + "/sub");
  for (std::string id : {std::string("../escape"), std::string("a/b"), std::string("a\0b", 3),
                         std::string(".."), std::string("."), std::string()}) {
    auto st = s->Store(base::Background(), Rec(id));
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().Text().rfind("backend.ObjectStore invalid id: ", 0), 0u);
    EXPECT_FALSE(s->Delete(base::Background(), id));
  }
  EXPECT_FALSE(fs::exists(d.path + "/escape"));
  EXPECT_TRUE(fs::is_empty(d.path + "/sub"));
}

TEST(ObjectStore, FailedEncodingKeepsPreviousRecord) {
  struct Failing : Encoding {
    base::Status Marshal(base::Writer& w, const Device_State&) override {
      (void)w.Write("{\"id\"", 5);
      return base::Err("encoding failed");
    }
    base::Status Unmarshal(base::Reader&, Device_State*) override { return base::Ok(); }
  };
  Dir d;
  d.Write("a", "{\"id\": \"a\"}");
  auto s = NewDebugStore(d.path);
  s->encoding = std::make_shared<Failing>();
  EXPECT_FALSE(s->Store(base::Background(), Rec("a")));
  EXPECT_EQ(d.Read("a"), "{\"id\": \"a\"}");
}

// Entries of a store folder that an operator or an attacker may leave there. Each ends the
// walk at once with an error naming the entry (no hang on a pipe, no endless read of a device),
// after the good record that sorts before it.
TEST(ObjectStore, HostileEntriesAreRefusedNamingThem) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;  // makes the entry "x" at path
    std::string want;  // the error after the folder's path and "/x" or the record's name
  };
  auto write = [](std::string text) {
    return [text](const std::string& p) { std::ofstream(p) << text; };
  };
  const std::vector<Case> cases = {
      {"named pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "open {dir}/x: not a regular file"},
      {"link to a device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "open {dir}/x: not a regular file"},
      {"dangling link", [](const std::string& p) { fs::create_symlink("/nonexistent/x", p); },
       "open {dir}/x: not a regular file"},
      {"link to a record", [](const std::string& p) { fs::create_symlink("0-good", p); },
       "open {dir}/x: not a regular file"},
      {"too large",
       [](const std::string& p) {
         std::ofstream(p) << "{\"id\": \"x\"}";
         fs::resize_file(p, kMaxRecordBytes + 1);
       },
       "backend.ObjectStore record \"x\": larger than 64 MiB (67108864 bytes)"},
      {"a copy under another name", write("{\"id\": \"0-good\"}"),
       "backend.ObjectStore record \"x\": holds the id \"0-good\", not its file name"},
      {"dot dot", write("{\"id\": \"..\"}"), "backend.ObjectStore record \"x\": invalid id \"..\""},
      {"dot", write("{\"id\": \".\"}"), "backend.ObjectStore record \"x\": invalid id \".\""},
      {"escape", write("{\"id\": \"../escape\"}"),
       "backend.ObjectStore record \"x\": invalid id \"../escape\""},
      {"NUL", write("{\"id\": \"x\\u0000\"}"),
       "backend.ObjectStore record \"x\": invalid id \"x\\x00\""},
      {"no id", write("{}"), "backend.ObjectStore record \"x\": invalid id \"\""},
      {"long id", write("{\"id\": \"" + std::string(3'000'000, 'a') + "\"}"),
       "backend.ObjectStore record \"x\": holds the id \"" + std::string(256, 'a') +
           "... (3000000 bytes)\", not its file name"},
      {"binary junk", write(std::string("{\"id\": \"x\xff\xfe\n\x01")),
       "backend.ObjectStore record \"x\": \"proto: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Dir d;
    d.Write("0-good", "{\"id\": \"0-good\"}");
    tc.make(d.path + "/x");
    auto s = NewDebugStore(d.path);
    base::Status st;
    EXPECT_EQ(Ids(*s, &st), (std::vector<std::string>{"0-good"}));
    ASSERT_FALSE(st);
    std::string want = tc.want;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, d.path);
    EXPECT_EQ(st.error().Text().substr(0, want.size()), want) << st.error().Text();
    for (unsigned char c : st.error().Text()) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
  }
}

TEST(ObjectStore, LinkToADirectoryIsSkippedLikeADirectory) {
  Dir d;
  d.Write("a", "{\"id\": \"a\"}");
  fs::create_directory_symlink("/tmp", d.path + "/b");
  base::Status st;
  EXPECT_EQ(Ids(*NewDebugStore(d.path), &st), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(st) << st.error().Text();
}

TEST(ObjectStore, TemporaryFilesOfCutOffWritesAreRemovedAtStart) {
  Dir d;
  d.Write("a1", "{\"id\": \"a1\"}");
  d.Write(".a1.tmp-0123456789abcdef", "{\"id\": \"a1\", \"nmap");
  d.Write(".b_c.tmp-fedcba9876543210", "");
  d.Write(".a1.tmp-notours", "kept");  // not a name the store gives
  d.Write("a1.tmp-0123456789abcdef", "{\"id\": \"a1.tmp-0123456789abcdef\"}");  // a record
  fs::create_directory(d.path + "/.d.tmp-0123456789abcdef");
  auto s = NewDebugStore(d.path);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d.path)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".a1.tmp-notours", ".d.tmp-0123456789abcdef", "a1",
                                            "a1.tmp-0123456789abcdef"}));
  base::Status st;
  EXPECT_EQ(Ids(*s, &st), (std::vector<std::string>{"a1", "a1.tmp-0123456789abcdef"}));
  EXPECT_TRUE(st) << st.error().Text();
}

TEST(ObjectStore, RangeWithoutAThreadForTheListingRunsOnTheCaller) {
  Dir d;
  d.Write("a", "{\"id\": \"a\"}");
  auto s = NewDebugStore(d.path);
  base::FailThreadStarts(1);
  base::Status st;
  EXPECT_EQ(Ids(*s, &st), (std::vector<std::string>{"a"}));
  base::FailThreadStarts(0);
  EXPECT_TRUE(st) << st.error().Text();
}

}  // namespace
}  // namespace tsydevices::kvstore
