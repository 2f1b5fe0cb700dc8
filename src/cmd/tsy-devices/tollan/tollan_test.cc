#include "cmd/tsy-devices/tollan/tollan.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "asyncio/wait_testutil.h"
#include "base/strconv.h"
#include "fakes/appliance_suite.h"
#include "httputil/client.h"
#include "logutil/test_capture.h"

namespace tsydevices::tollan {
namespace {

using namespace std::chrono_literals;
using device::Device_State;

std::string Base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  if (i + 1 == s.size()) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A tar archive of the entries; an entry named with a final "/" is a directory.
std::string Tar(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* d, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(d)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, data] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    bool dir = name.ends_with("/");
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    if (!dir) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

Device_State Record(const std::string& id, int64_t first = 1) {
  Device_State s;
  s.set_id(id);
  s.mutable_updated()->set_first(first);
  return s;
}

std::string Bytes(const Device_State& s) {
  std::string out;
  s.SerializeToString(&out);
  return out;
}

class TollanTest : public fakes::ApplianceSuite {
 protected:
  void SetUp() override {
    ApplianceSuite::SetUp();
    if (HasFatalFailure()) return;
    host_ = "127.0.0.1:" + std::to_string(fake_->port());
  }
  std::shared_ptr<Backend> New(base::Duration rate = 1h) {
    auto b = Backend::New(log_.log, *doer_, host_, rate);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : nullptr;
  }
  // The logged requests of this method.
  std::vector<nlohmann::json> Logged(const std::string& method, const std::string& path) {
    std::vector<nlohmann::json> out;
    auto log = fake_->Requests();
    EXPECT_TRUE(log.has_value());
    if (!log) return out;
    for (const auto& e : *log) {
      if (e["method"] == method && e["path"] == path) out.push_back(e);
    }
    return out;
  }

  std::string host_;
  logutil::Captured log_;
};

TEST_F(TollanTest, StoresGatherIntoOnePost) {
  auto b = New();
  ASSERT_TRUE(b);
  // The second thread runs before the first stores, and stores 10 ms after it: a thread's
  // start, slow on a loaded machine, decides neither their order nor whether they fall within
  // the batch's 50 ms.
  std::promise<void> second_runs, first_goes;
  auto first = std::async(std::launch::async, [&, runs = second_runs.get_future()] {
    runs.wait();
    first_goes.set_value();
    return b->Store(base::Background(), Record("a"));
  });
  auto second = std::async(std::launch::async, [&, goes = first_goes.get_future()] {
    second_runs.set_value();
    goes.wait();
    std::this_thread::sleep_for(10ms);
    return b->Store(base::Background(), Record("b\"q\\"));
  });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  auto posts = Logged("POST", "/api/v3/files");
  ASSERT_EQ(posts.size(), 1u);
  std::string body = posts[0]["body"];
  size_t pa = body.find("filename=\"a\"");
  size_t pb = body.find("filename=\"b\\\"q\\\\\"");
  EXPECT_NE(pa, std::string::npos) << body;
  EXPECT_NE(pb, std::string::npos) << body;
  EXPECT_LT(pa, pb);
  EXPECT_NE(body.find("name=\"tsy-devices\""), std::string::npos);
  EXPECT_NE(body.find("Content-Type: application/octet-stream"), std::string::npos);

  auto files = fake_->Files();
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)["tsy-devices"]["a"], Base64(Bytes(Record("a"))));
  EXPECT_EQ((*files)["tsy-devices"]["b\"q\\"], Base64(Bytes(Record("b\"q\\"))));

  // A record stored after its batch was posted goes into the next POST.
  EXPECT_TRUE(b->Store(base::Background(), Record("c")));
  EXPECT_EQ(Logged("POST", "/api/v3/files").size(), 2u);

  std::vector<std::string> ids;
  ASSERT_TRUE(b->Range(base::Background(), [&](Device_State s) { ids.push_back(s.id()); }));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b\"q\\", "c"}));

  ASSERT_TRUE(b->Delete(base::Background(), "a"));
  ASSERT_TRUE(b->Delete(base::Background(), "a"));  // already gone: no error
  ids.clear();
  ASSERT_TRUE(b->Range(base::Background(), [&](Device_State s) { ids.push_back(s.id()); }));
  EXPECT_EQ(ids, (std::vector<std::string>{"b\"q\\", "c"}));
}

// Writes that do not wait: however many are handed over while a post runs, they all go into
// the next one, and each learns its batch's outcome, or its own scope's end first.
TEST_F(TollanTest, AsyncStoresOfAWaveGoIntoOnePost) {
  ASSERT_TRUE(
      fake_->Script({{"method", "POST"},
                     {"path", "/api/v3/files"},
                     {"responses", {{{"pass", true}, {"gate", "first"}, {"hold_limit", 30}}}}}));
  auto b = New();
  ASSERT_TRUE(b);
  base::Chan<base::Status> outcomes(3000);
  auto answer = [outcomes](base::Status st) mutable { outcomes.TrySend(std::move(st)); };
  b->StoreAsync(base::Background(), Record("first"), answer);
  for (int i = 0; i < 3000 && Logged("POST", "/api/v3/files").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(Logged("POST", "/api/v3/files").size(), 1u) << "the first post never came";
  constexpr int kWave = 2000;
  for (int i = 0; i < kWave; ++i)
    b->StoreAsync(base::Background(), Record("d" + std::to_string(i)), answer);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Chan<base::Status> gave_up(1);
  b->StoreAsync(ctx, Record("gave-up"),
                [gave_up](base::Status st) mutable { gave_up.TrySend(std::move(st)); });
  cancel();
  auto st = gave_up.Recv();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(*st);
  EXPECT_TRUE(st->error().Is(base::ErrorKind::kCanceled)) << st->error().Text();

  ASSERT_TRUE(fake_->OpenGate("first"));
  for (int i = 0; i < kWave + 1; ++i) {
    auto o = outcomes.Recv();
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(*o) << o->error().Text();
  }
  auto posts = Logged("POST", "/api/v3/files");
  ASSERT_EQ(posts.size(), 2u);
  std::string body = posts[1]["body"];
  size_t parts = 0;
  for (size_t at = body.find("filename=\""); at != std::string::npos;
       at = body.find("filename=\"", at + 1))
    ++parts;
  EXPECT_EQ(parts, kWave + 1u);  // the wave and the record whose caller stopped waiting
  auto files = fake_->Files();
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)["tsy-devices"].size(), kWave + 2u);
  EXPECT_TRUE((*files)["tsy-devices"].contains("gave-up"));
}

TEST(EscapeFilenameTest, NoIdEndsTheHeader) {
  EXPECT_EQ(EscapeFilename("0b6e-4c"), "0b6e-4c");
  EXPECT_EQ(EscapeFilename("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(EscapeFilename(std::string("x\r\nContent-Type: evil\0", 22)),
            "x%0D%0AContent-Type: evil%00");
}

TEST_F(TollanTest, FailedPostReachesEveryRecordOfTheBatch) {
  ASSERT_TRUE(fake_->Script(
      {{"method", "POST"}, {"path", "/api/v3/files"}, {"responses", {{{"status", 503}}}}}));
  auto b = New();
  ASSERT_TRUE(b);
  auto first =
      std::async(std::launch::async, [&] { return b->Store(base::Background(), Record("a")); });
  auto second =
      std::async(std::launch::async, [&] { return b->Store(base::Background(), Record("b")); });
  for (auto* f : {&first, &second}) {
    auto st = f->get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "response returned unexpected status code: 503 Service Unavailable");
  }
  // A scope that has ended already: the record is not queued.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto st = b->Store(ctx, Record("c"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(Logged("POST", "/api/v3/files").size(), 1u);
}

TEST_F(TollanTest, SearchForms) {
  auto b = New();
  ASSERT_TRUE(b);
  auto collect = [](std::vector<std::string>* ids) {
    return [ids](Device_State s) { ids->push_back(s.id()); };
  };
  std::vector<std::string> ids;
  // Nothing stored: 404 is an empty result.
  ASSERT_TRUE(b->search(base::Background(), {}, collect(&ids)));
  EXPECT_TRUE(ids.empty());
  auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789));
  ASSERT_TRUE(b->search(base::Background(), t, collect(&ids)));
  auto gets = Logged("GET", "/api/v3/files");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0]["query"], "namespace=tsy-devices");
  EXPECT_EQ(gets[1]["query"], "namespace=tsy-devices&modified_after=1700000000123456789");

  struct Case {
    std::string body;
    std::vector<std::string> ids;
    std::string err;
  } cases[] = {
      {Tar({{"dir/", ""}, {"x", Bytes(Record("x"))}, {"y", Bytes(Record("y"))}}), {"x", "y"}, ""},
      {Tar({}), {}, ""},
      {"", {}, ""},
      {Tar({{"x", Bytes(Record("x"))}, {"bad", "\xff\xff\xff"}}),
       {"x"},
       "proto: cannot parse invalid wire-format data"},
      {std::string(700, 'z'), {}, "archive/tar: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->Script({{"method", "GET"},
                               {"path", "/api/v3/files"},
                               {"responses", {{{"status", 200}, {"body_b64", Base64(c.body)}}}}}));
    ids.clear();
    auto st = b->search(base::Background(), {}, collect(&ids));
    EXPECT_EQ(ids, c.ids);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with(c.err)) << st.error().Text();
    }
  }
  ASSERT_TRUE(fake_->Script(
      {{"method", "GET"}, {"path", "/api/v3/files"}, {"responses", {{{"status", 500}}}}}));
  auto st = b->search(base::Background(), {}, collect(&ids));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to retrieve data from backend");
}

TEST_F(TollanTest, FirstRoleCheck) {
  struct Case {
    nlohmann::json answer;
    std::string err;
  } cases[] = {
      {{{"status", 503}}, "unexpected http status: 503 Service Unavailable"},
      {{{"status", 200}, {"json", nlohmann::json::object()}}, "missing \"is_secondary\" field"},
      {{{"status", 200}, {"json", {{"is_secondary", nullptr}}}}, "missing \"is_secondary\" field"},
      {{{"status", 200}, {"json", {{"is_secondary", "yes"}}}}, "json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->Script(
        {{"method", "GET"}, {"path", "/api/v3/system/secondary"}, {"responses", {c.answer}}}));
    auto b = Backend::New(log_.log, *doer_, host_, 1h);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Text().starts_with(c.err)) << b.error().Text();
  }
  auto b = Backend::New(log_.log, *doer_, host_, base::Duration::zero());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "tollan.New invalid rate: 0s");
}

TEST_F(TollanTest, FollowsTheRole) {
  ASSERT_TRUE(fake_->Put("/secondary", {{"is_secondary", true}}));
  auto b = New(50ms);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->IsReadOnly());
  // A failing check only warns and keeps the role.
  ASSERT_TRUE(fake_->Script({{"method", "GET"},
                             {"path", "/api/v3/system/secondary"},
                             {"responses", {{{"status", 500}}}}}));
  ASSERT_TRUE(fake_->Put("/secondary", {{"is_secondary", false}}));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto rw = b->ReadWrite().Recv(ctx);
  ASSERT_TRUE(rw) << rw.error().Text();
  EXPECT_EQ(rw->get(), static_cast<device::ReadWriteBackend*>(b.get()));
  EXPECT_FALSE(b->IsReadOnly());
  bool warned = false;
  for (const auto& l : log_.Take())
    warned |= l.find("tollan readonly check error") != std::string::npos;
  EXPECT_TRUE(warned);
  ASSERT_TRUE(fake_->Put("/secondary", {{"is_secondary", true}}));
  auto ro = b->ReadOnly().Recv(ctx);
  ASSERT_TRUE(ro);
  EXPECT_TRUE(b->IsReadOnly());
}

// When the owner lets go of the store while the role task hands a face over, the task's own
// reference is the last one and the store is destroyed on the task itself: it must end all
// the same (it used to join itself, which ended the process).
TEST_F(TollanTest, RoleTaskLettingGoOfTheLastReferenceEnds) {
  New().reset();  // threads that start once per process
  const size_t baseline = asyncio::ThreadCount();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(fake_->Put("/secondary", {{"is_secondary", true}}));
    auto b = New(10ms);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->IsReadOnly());
    auto faces = b->ReadWrite();
    ASSERT_TRUE(fake_->Put("/secondary", {{"is_secondary", false}}));
    for (int k = 0; k < 500 && b->IsReadOnly(); ++k) std::this_thread::sleep_for(2ms);
    // The task now offers the face; a moment more and it waits in the hand-over, so that the
    // receive below wakes it. (The wait only makes the fault likelier to show.)
    std::this_thread::sleep_for(5ms);
    auto rw = faces.Recv(ctx);
    ASSERT_TRUE(rw) << rw.error().Text();
    // Both references go at once, most often before the task, just woken, drops its own.
    b.reset();
    rw->reset();
  }
  EXPECT_EQ(asyncio::testutil::SettledThreadCount(baseline), baseline);
}

}  // namespace
}  // namespace tsydevices::tollan
