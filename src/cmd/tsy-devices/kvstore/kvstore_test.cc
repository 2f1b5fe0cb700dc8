#include "cmd/tsy-devices/kvstore/kvstore.h"

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvstore {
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
  d.Write("b", "{\"id\": \"b\", \"nmapScans\": [{\"node\": {\"ipAddress\": \"10.8.0.1\"}}]} trailing");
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

TEST(ObjectStore, SymbolicLinksAreEntriesByTheirOwnType) {
  // A link to a record is a record; a link to a directory is not skipped as a directory is: it
  // names an id without a record.
  Dir d;
  Dir other;
  other.Write("rec", "{\"id\": \"a\"}");
  fs::create_symlink(other.path + "/rec", d.path + "/a");
  fs::create_directory_symlink(other.path, d.path + "/b");
  fs::create_directory(d.path + "/c");
  auto s = NewDebugStore(d.path);
  base::Status st;
  EXPECT_EQ(Ids(*s, &st), (std::vector<std::string>{"a"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "backend.ObjectStore missing id: b");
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

}  // namespace
}  // namespace kvstore
