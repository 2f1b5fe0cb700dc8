#include "objstore/fileserver/wrapper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "logutil/test_capture.h"
#include "objstore/fileserver/render.h"
#include "objstore/filesystem.h"
#include "objstore/memstore_test.h"
#include "objstore/sync.h"
#include "objstore/union.h"

namespace fileserver {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const fs::path& under = fs::temp_directory_path()) {
    std::string tmpl = (under / "wrapper-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A wrapper over a local directory, started with the HTML view and closed at the end.
struct LocalWrapper {
  using Make = std::function<std::shared_ptr<objstore::Interface>(const std::string& dir)>;
  explicit LocalWrapper(const Make& make = nullptr, logutil::FieldLoggerPtr log = nullptr) {
    w.Data = make ? make(dir.path())
                  : objstore::Sync(std::make_shared<objstore::FileSystem>(dir.path(), 0));
    w.Logger = std::move(log);
    w.Separator = "/";
    w.Index = "index.json";
    w.View = "index.html";
    w.Updates = base::Chan<Update>(500);
    EXPECT_TRUE(w.Start(Render));
  }
  ~LocalWrapper() { w.Close(); }

  base::Status Put(std::string_view key, std::string body) {
    base::StringReader r(std::move(body));
    return w.Store(base::Background(), key, &r);
  }
  base::Status Delete(std::string_view key) { return w.Store(base::Background(), key, nullptr); }
  Index Idx(const std::string& rel) {
    auto r = DecodeIndex(ReadFile(fs::path(dir.path()) / rel));
    EXPECT_TRUE(r) << rel;
    return r ? *r : Index{};
  }
  bool Exists(const std::string& rel) { return fs::exists(fs::path(dir.path()) / rel); }

  TempDir dir;
  Wrapper w;
};

std::map<std::string, int64_t> Sizes(const Index& idx) {
  std::map<std::string, int64_t> out;
  for (const Item& it : idx.Items) out[it.Name] = it.Size;
  return out;
}

TEST(WrapperTest, Normalise) {
  Wrapper w;
  w.Separator = "/";
  const std::pair<const char*, const char*> cases[] = {
      {"a//b/", "/a/b/"},     {"a", "/a"},     {"///", "/"}, {"", "/"},
      {"/a/../b", "/a/../b"}, {"./x", "/./x"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(w.Normalise(in), out) << in;
  Wrapper multi;
  multi.Separator = "::";
  EXPECT_EQ(multi.Normalise("a::::b:c"), "::a::b:c");
}

TEST(WrapperTest, ReservedAndDirs) {
  Wrapper w;
  w.Separator = "/";
  w.Index = "index.json";
  w.View = "index.html";
  EXPECT_TRUE(w.Reserved("/"));
  EXPECT_TRUE(w.Reserved("/a/"));
  EXPECT_TRUE(w.Reserved("/a/index.json"));
  EXPECT_TRUE(w.Reserved("/index.html"));
  EXPECT_FALSE(w.Reserved("/a/index.json.bak"));
  EXPECT_FALSE(w.Reserved("/index.json/x"));
  EXPECT_EQ(w.Dirs("/a/b/c.txt"), (std::vector<std::string>{"/a/b/", "/a/", "/"}));
  EXPECT_EQ(w.Dirs("/c"), (std::vector<std::string>{"/"}));
  EXPECT_DEATH(w.Reserved("nosep"), "fileserver.Wrapper.Reserved invalid key");
  EXPECT_DEATH(w.Dirs("/a/"), "fileserver.Wrapper.Dirs invalid key");
  EXPECT_DEATH(w.Dirs("/a//b"), "fileserver.Wrapper.Dirs invalid key");
}

TEST(WrapperTest, StartChecks) {
  struct Case {
    std::function<void(Wrapper&)> spoil;
    const char* err;
  };
  const Case cases[] = {
      {[](Wrapper& w) { w.Data = nullptr; }, "fileserver.Wrapper.Start nil data"},
      {[](Wrapper& w) { w.Separator.clear(); }, "fileserver.Wrapper.Start empty separator"},
      {[](Wrapper& w) { w.Index.clear(); }, "fileserver.Wrapper.Start empty index"},
      {[](Wrapper& w) { w.View.clear(); }, "fileserver.Wrapper.Start empty view"},
      {[](Wrapper& w) { w.Updates.reset(); }, "fileserver.Wrapper.Start nil updates"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Wrapper w;
    w.Data = std::make_shared<objstore::FileSystem>(dir.path(), 0);
    w.Separator = "/";
    w.Index = "index.json";
    w.View = "index.html";
    w.Updates = base::Chan<Update>(1);
    c.spoil(w);
    auto st = w.Start(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);
  }
}

// The sizes and removals of a store and delete sequence, directory by directory.
TEST(WrapperTest, IndexesFollowStoresAndDeletes) {
  LocalWrapper lw;
  ASSERT_TRUE(lw.Put("/a/b/c.txt", "12345"));
  EXPECT_EQ(Sizes(lw.Idx("a/b/index.json")), (std::map<std::string, int64_t>{{"c.txt", 5}}));
  EXPECT_EQ(Sizes(lw.Idx("a/index.json")), (std::map<std::string, int64_t>{{"b/", 5}}));
  EXPECT_EQ(Sizes(lw.Idx("index.json")), (std::map<std::string, int64_t>{{"a/", 5}}));
  for (const char* v : {"a/b/index.html", "a/index.html", "index.html"}) EXPECT_TRUE(lw.Exists(v));
  struct stat st;
  ASSERT_EQ(::stat((lw.dir.path() + "/a/b/c.txt").c_str(), &st), 0);
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  EXPECT_EQ(lw.Idx("a/b/index.json").Items[0].Modified, mtime);
  EXPECT_EQ(lw.Idx("index.json").Items[0].Modified, mtime);
  EXPECT_EQ(lw.Idx("a/index.json").Path, "/a/");

  ASSERT_TRUE(lw.Put("/a/d.txt", "123"));
  EXPECT_EQ(Sizes(lw.Idx("a/index.json")),
            (std::map<std::string, int64_t>{{"b/", 5}, {"d.txt", 3}}));
  EXPECT_EQ(Sizes(lw.Idx("index.json")), (std::map<std::string, int64_t>{{"a/", 8}}));

  ASSERT_TRUE(lw.Delete("/a/d.txt"));
  EXPECT_EQ(Sizes(lw.Idx("a/index.json")), (std::map<std::string, int64_t>{{"b/", 5}}));
  // The update stops at the deepest directory that still has items.
  EXPECT_EQ(Sizes(lw.Idx("index.json")), (std::map<std::string, int64_t>{{"a/", 8}}));

  ASSERT_TRUE(lw.Delete("/a/b/c.txt"));
  for (const char* gone : {"a/b", "a", "index.json", "index.html"}) EXPECT_FALSE(lw.Exists(gone));
  EXPECT_TRUE(fs::is_directory(lw.dir.path()));
  ASSERT_TRUE(lw.Put("/again", "x"));
  EXPECT_EQ(Sizes(lw.Idx("index.json")), (std::map<std::string, int64_t>{{"again", 1}}));
}

TEST(WrapperTest, FileAndDirectoryOfOneNameAreTwoItems) {
  // A key store (unlike a disk) holds a file b beside a directory b/.
  auto mem = std::make_shared<objstore::testing::MemStore>();
  LocalWrapper lw([&](const std::string&) { return mem; });
  ASSERT_TRUE(lw.Put("/x/b", "1"));
  ASSERT_TRUE(lw.Put("/x/b/y", "22"));
  auto idx = DecodeIndex(mem->data.at("/x/index.json"));
  ASSERT_TRUE(idx);
  ASSERT_EQ(idx->Items.size(), 2u);
  EXPECT_EQ(idx->Items[0].Name, "b");
  EXPECT_EQ(idx->Items[0].Size, 1);
  EXPECT_EQ(idx->Items[1].Name, "b/");
  EXPECT_EQ(idx->Items[1].Size, 2);
  ASSERT_TRUE(lw.Delete("/x/b"));
  idx = DecodeIndex(mem->data.at("/x/index.json"));
  ASSERT_TRUE(idx);
  EXPECT_EQ(Sizes(*idx), (std::map<std::string, int64_t>{{"b/", 2}}));
}

TEST(WrapperTest, ReservedKeysAndViews) {
  LocalWrapper lw;
  for (const char* key : {"/", "/docs/", "docs//index.json", "/a/index.html"}) {
    auto st = lw.Put(key, "x");
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(st.error().Text(), "fileserver.Wrapper.Store reserved key: " + lw.w.Normalise(key));
  }
  auto st = lw.w.Reindex(base::Background(), "/a/", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "fileserver.Wrapper.Reindex reserved key: /a/");
  // Many keys, one of them reserved: none is queued.
  st = lw.w.Reindex(base::Background(), std::vector<std::string>{"/x", "y//index.html", "/z/"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "fileserver.Wrapper.Reindex reserved key: /y/index.html");
  EXPECT_EQ(lw.w.Updates->Len(), 0u);

  ASSERT_TRUE(lw.Put("//docs///b.txt", "hello"));
  EXPECT_TRUE(lw.Exists("docs/b.txt"));
  for (const char* key : {"/docs/", "/docs", "docs"}) {
    auto o = lw.w.Load(base::Background(), key);
    ASSERT_TRUE(o && *o) << key;
    auto text = base::ReadAll(**o);
    EXPECT_NE(text->find("<title>Index of /docs/</title>"), std::string::npos) << key;
  }
  auto missing = lw.w.Load(base::Background(), "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
  // Index documents can still be read.
  auto doc = lw.w.Load(base::Background(), "/docs/index.json");
  ASSERT_TRUE(doc && *doc);
}

// A layer whose views cannot be loaded without waiting (a large view whose digest is not
// remembered, or one whose lock the update task holds).
class ViewsWouldWait final : public objstore::Interface {
 public:
  explicit ViewsWouldWait(std::shared_ptr<objstore::Interface> data) : data_(std::move(data)) {}
  base::Result<objstore::ObjectPtr> Load(const base::Context& ctx, std::string_view key) override {
    if (objstore::MustNotWait(ctx) && key.ends_with("/index.html")) {
      return base::Err(objstore::WouldWaitError("view"));
    }
    return data_->Load(ctx, key);
  }
  base::Status Store(const base::Context& ctx, std::string_view key,
                     base::Reader* content) override {
    return data_->Store(ctx, key, content);
  }

 private:
  std::shared_ptr<objstore::Interface> data_;
};

TEST(WrapperTest, DirectoryViewThatWouldWaitIsNotMissing) {
  LocalWrapper lw([](const std::string& dir) {
    return std::make_shared<ViewsWouldWait>(
        objstore::Sync(std::make_shared<objstore::FileSystem>(dir, 0)));
  });
  ASSERT_TRUE(lw.Put("/docs/b.txt", "hello"));
  const base::Context quick = objstore::WithoutWaiting(base::Background());
  // The directory's view without its separator: the load must go where it may wait, not end
  // as "not found".
  auto view = lw.w.Load(quick, "/docs");
  ASSERT_FALSE(view);
  EXPECT_TRUE(objstore::IsWouldWait(view.error())) << view.error().Text();
  auto waited = lw.w.Load(base::Background(), "/docs");
  ASSERT_TRUE(waited && *waited);
  // A file and a missing key are answered as before.
  auto file = lw.w.Load(quick, "/docs/b.txt");
  ASSERT_TRUE(file && *file);
  auto missing = lw.w.Load(base::Background(), "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
}

// A store whose back end fails on the index's load leaves every index as it was.
TEST(WrapperTest, FailedExamineLeavesIndexes) {
  struct Flaky : objstore::Interface {
    std::shared_ptr<objstore::Interface> inner;
    std::atomic<bool> fail{false};
    base::Result<objstore::ObjectPtr> Load(const base::Context& c, std::string_view k) override {
      if (fail) return base::Err("appliance unreachable");
      return inner->Load(c, k);
    }
    base::Status Store(const base::Context& c, std::string_view k, base::Reader* r) override {
      return inner->Store(c, k, r);
    }
  };
  auto flaky = std::make_shared<Flaky>();
  LocalWrapper lw([&](const std::string& dir) {
    flaky->inner = std::make_shared<objstore::FileSystem>(dir, 0);
    return flaky;
  });
  ASSERT_TRUE(lw.Put("/k", "1"));
  const std::string before = ReadFile(fs::path(lw.dir.path()) / "index.json");
  flaky->fail = true;
  ASSERT_TRUE(lw.Put("/k", "123456"));
  EXPECT_EQ(ReadFile(fs::path(lw.dir.path()) / "k"), "123456");
  EXPECT_EQ(ReadFile(fs::path(lw.dir.path()) / "index.json"), before);
}

// A store that took effect in one back end is indexed even though deleting the key from the
// other back end failed; the failure is still returned.
TEST(WrapperTest, PartlyFailedUnionStoreIsIndexed) {
  struct NoDelete : objstore::Interface {
    base::Result<objstore::ObjectPtr> Load(const base::Context&, std::string_view) override {
      return objstore::ObjectPtr();
    }
    base::Status Store(const base::Context&, std::string_view, base::Reader* r) override {
      if (r) return base::Err(objstore::UnsupportedObjectError(base::Error("too large")));
      return base::Err("delete refused");
    }
  };
  LocalWrapper lw([](const std::string& dir) {
    auto local = objstore::Sync(std::make_shared<objstore::FileSystem>(dir, 0));
    return std::make_shared<objstore::Union>(
        std::vector<std::shared_ptr<objstore::Interface>>{std::make_shared<NoDelete>(), local});
  });
  auto st = lw.Put("/p/q", "abc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "delete refused");
  EXPECT_TRUE(objstore::IsStored(st.error()));
  EXPECT_EQ(ReadFile(fs::path(lw.dir.path()) / "p/q"), "abc");
  EXPECT_EQ(Sizes(lw.Idx("p/index.json")), (std::map<std::string, int64_t>{{"q", 3}}));
}

TEST(WrapperTest, FailedIndexWritesAreLogged) {
  // Writes of the keys ending in fail_suffix fail, as on a full disk.
  struct FullFor : objstore::Interface {
    std::shared_ptr<objstore::Interface> inner;
    std::string fail_suffix;
    base::Result<objstore::ObjectPtr> Load(const base::Context& c, std::string_view k) override {
      return inner->Load(c, k);
    }
    base::Status Store(const base::Context& c, std::string_view k, base::Reader* r) override {
      if (k.ends_with(fail_suffix)) return base::Err("no space left on device");
      return inner->Store(c, k, r);
    }
  };
  struct {
    std::string fail_suffix;
    std::vector<std::string> want_logged;  // in this order
  } cases[] = {
      {"index.json", {"/d/index.json"}},  // the update stops at the first index
      {"index.html", {"/d/index.html", "/index.html"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_suffix);
    logutil::Captured log;
    auto full = std::make_shared<FullFor>();
    full->fail_suffix = c.fail_suffix;
    LocalWrapper lw(
        [&](const std::string& dir) {
          full->inner = std::make_shared<objstore::FileSystem>(dir, 0);
          return full;
        },
        log.log);
    ASSERT_TRUE(lw.Put("/d/x", "1")) << "the object itself is stored";
    auto lines = log.Take();
    ASSERT_EQ(lines.size(), c.want_logged.size()) << log.All();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("index write error"), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(c.want_logged[i]), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find("no space left on device"), std::string::npos) << lines[i];
    }
  }
}

TEST(WrapperTest, TemporaryFilesAreNeverIndexed) {
  LocalWrapper lw;
  ASSERT_TRUE(lw.Put("/t/real", "1"));
  std::ofstream(lw.dir.path() + "/t/.real.tmp-0123456789abcdef") << "partial";
  ASSERT_TRUE(lw.w.Reindex(base::Background(), "/t/.real.tmp-0123456789abcdef", false));
  EXPECT_EQ(Sizes(lw.Idx("t/index.json")), (std::map<std::string, int64_t>{{"real", 1}}));
}

TEST(WrapperTest, UndecodableIndexStopsUpdates) {
  LocalWrapper lw;
  ASSERT_TRUE(lw.Put("/u/a", "1"));
  std::ofstream(lw.dir.path() + "/u/index.json") << "{broken";
  ASSERT_TRUE(lw.Put("/u/b", "22"));
  EXPECT_EQ(ReadFile(fs::path(lw.dir.path()) / "u/index.json"), "{broken");
  EXPECT_EQ(Sizes(lw.Idx("index.json")), (std::map<std::string, int64_t>{{"u/", 1}}));
}

TEST(WrapperTest, ReindexWithoutWaitAndEndedScopes) {
  LocalWrapper lw;
  bool queued = false;
  ASSERT_TRUE(lw.Put("/n/a", "1"));
  ASSERT_TRUE(lw.w.Reindex(base::Background(), "/n/a", true, &queued));
  EXPECT_TRUE(queued);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // A full queue and an ended scope: not queued, the scope's error.
  Wrapper blocked;
  blocked.Separator = "/";
  blocked.Index = "index.json";
  blocked.View = "index.html";
  blocked.Updates = base::Chan<Update>(0);
  auto st = blocked.Reindex(ctx, "/x", false, &queued);
  ASSERT_FALSE(st);
  EXPECT_FALSE(queued);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled));
  st = blocked.Reindex(ctx, std::vector<std::string>{"/x", "/y"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled));
}

// A store whose first load, once gated, waits until the test lets it go, so that updates queue
// up behind it.
struct Gated : objstore::testing::MemStore {
  base::Chan<bool> go{1};
  std::atomic<bool> gated{false};
  base::Result<objstore::ObjectPtr> Load(const base::Context& c, std::string_view k) override {
    if (gated.exchange(false)) (void)go.Recv(c);
    return MemStore::Load(c, k);
  }
  // Holds the update task in an update of key (queued without waiting).
  void Hold(Wrapper& w, const std::string& key) {
    gated = true;
    ASSERT_TRUE(w.Reindex(base::Background(), key, true));
    for (size_t i = 0; i < 10000 && gated; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(gated);
  }
};

// Updates queued together are rewritten folder by folder in one pass, and every document ends
// as the same updates taken one at a time leave it: which entries a folder passes up, with
// which sizes, depends on the order of the updates (a deletion below a folder that keeps items
// stops there; one that empties a folder goes on).
TEST(WrapperTest, QueuedUpdatesEndAsUpdatesOneAtATime) {
  struct Op {
    std::string key;
    std::optional<std::string> body;  // none: deleted
  };
  const std::vector<Op> before = {
      {"/a/b/c.txt", "12345"}, {"/a/d.txt", "123"}, {"/a/f", "1"}, {"/x/y/z", "22"}, {"/r", "r"}};
  struct Case {
    std::string name;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"stores into one folder", {{"/a/g1", "1"}, {"/a/g2", "22"}, {"/a/g1", "333"}}},
      {"a deletion that stops, then a store below",
       {{"/a/d.txt", std::nullopt}, {"/a/b/e", "4444"}}},
      {"a store below, then a deletion that stops",
       {{"/a/b/e", "4444"}, {"/a/d.txt", std::nullopt}}},
      {"folders emptied, then one filled again",
       {{"/x/y/z", std::nullopt}, {"/a/b/c.txt", std::nullopt}, {"/x/y/w", "7"}}},
      {"everything deleted",
       {{"/a/b/c.txt", std::nullopt},
        {"/a/d.txt", std::nullopt},
        {"/a/f", std::nullopt},
        {"/x/y/z", std::nullopt},
        {"/r", std::nullopt}}},
      {"one key again and again", {{"/a/f", "22"}, {"/a/f", std::nullopt}, {"/a/f", "4444"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto one = std::make_shared<objstore::testing::MemStore>();
    auto gated = std::make_shared<Gated>();
    LocalWrapper by_one([&](const std::string&) { return one; });
    LocalWrapper together([&](const std::string&) { return gated; });
    for (LocalWrapper* lw : {&by_one, &together}) {
      for (const Op& op : before) ASSERT_TRUE(lw->Put(op.key, *op.body));
    }
    // The same changes in both stores, then their updates: one at a time, and queued together.
    for (auto* m : {static_cast<objstore::testing::MemStore*>(one.get()),
                    static_cast<objstore::testing::MemStore*>(gated.get())}) {
      for (const Op& op : c.ops) {
        if (op.body) {
          m->data[op.key] = *op.body;
        } else {
          m->data.erase(op.key);
        }
      }
    }
    for (const Op& op : c.ops) ASSERT_TRUE(by_one.w.Reindex(base::Background(), op.key, false));
    gated->Hold(together.w, "/r");
    for (const Op& op : c.ops) ASSERT_TRUE(together.w.Reindex(base::Background(), op.key, true));
    ASSERT_TRUE(gated->go.Send(base::Background(), true));
    ASSERT_TRUE(together.w.Reindex(base::Background(), "/r", false));
    ASSERT_TRUE(by_one.w.Reindex(base::Background(), "/r", false));
    EXPECT_EQ(gated->data, one->data);
  }
}

// The updates of one folder queued meanwhile take one rewrite of its documents, and each store
// is answered once that rewrite is done.
TEST(WrapperTest, UpdatesQueuedTogetherRewriteTheirFolderOnce) {
  auto gated = std::make_shared<Gated>();
  std::mutex mu;
  std::map<std::string, int> writes;
  base::Chan<bool> writing(1), written(1);
  gated->hook = [&](const base::Context&, std::string_view key, base::Reader*) {
    {
      std::lock_guard lock(mu);
      ++writes[std::string(key)];
    }
    if (key == "/many/index.json") {
      (void)writing.Send(base::Background(), true);
      (void)written.Recv(base::Background());
    }
    return base::Ok();
  };
  LocalWrapper lw([&](const std::string&) { return gated; });
  gated->data["/first"] = "1";
  gated->Hold(lw.w, "/first");
  std::atomic<int> answered{0};
  std::vector<std::thread> stores;
  for (int i = 0; i < 50; ++i) {
    stores.emplace_back([&, i] {
      EXPECT_TRUE(lw.Put("/many/" + std::to_string(i), "xx"));
      ++answered;
    });
  }
  // Every store is under way: stored, its update queued.
  for (int i = 0; i < 10000 && lw.w.Updates->Len() < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(lw.w.Updates->Len(), 50u);
  ASSERT_TRUE(gated->go.Send(base::Background(), true));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(writing.Recv(ctx));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answered, 0) << "answered before the folder's index was written";
  ASSERT_TRUE(written.Send(base::Background(), true));
  for (auto& t : stores) t.join();
  EXPECT_EQ(answered, 50);
  EXPECT_EQ(writes["/many/index.json"], 1);
  EXPECT_EQ(writes["/many/index.html"], 1);
  EXPECT_EQ(writes["/index.json"], 2);  // for /first, then for the 50
  auto idx = DecodeIndex(gated->data.at("/many/index.json"));
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->Items.size(), 50u);
}

// The idle call comes once the queue has stayed empty for a while after updates, and not again
// until there were more.
TEST(WrapperTest, IdleIsCalledOnceAfterUpdates) {
  TempDir dir;
  Wrapper w;
  w.Data = std::make_shared<objstore::FileSystem>(dir.path(), 0);
  w.Separator = "/";
  w.Index = "index.json";
  w.View = "index.html";
  w.Updates = base::Chan<Update>(10);
  std::atomic<int> idle{0};
  w.Idle = [&] { ++idle; };
  ASSERT_TRUE(w.Start(nullptr));
  auto idles = [&](int n) {
    for (int i = 0; i < 2000 && idle < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return idle.load();
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(idle, 0) << "no updates yet";
  base::StringReader r("x");
  ASSERT_TRUE(w.Store(base::Background(), "/a", &r));
  EXPECT_EQ(idles(1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(idle, 1);
  ASSERT_TRUE(w.Store(base::Background(), "/a", nullptr));
  EXPECT_EQ(idles(2), 2);
  w.Close();
}

// A document that changed outside the update task is read again, not taken from what the task
// wrote last.
TEST(WrapperTest, ADocumentReplacedFromOutsideIsReadAgain) {
  LocalWrapper lw;
  ASSERT_TRUE(lw.Put("/o/a", "1"));
  ASSERT_TRUE(lw.Put("/o/b", "22"));
  Index outside;
  outside.Path = "/o/";
  outside.Items = {Item{"a", 1, 0}, Item{"b", 22, 0}, Item{"kept", 4000, 0}};
  std::ofstream(lw.dir.path() + "/o/index.json") << JSONText(outside);
  ASSERT_TRUE(lw.Put("/o/c", "333"));
  EXPECT_EQ(Sizes(lw.Idx("o/index.json")),
            (std::map<std::string, int64_t>{{"a", 1}, {"b", 22}, {"c", 3}, {"kept", 4000}}));
  EXPECT_EQ(Sizes(lw.Idx("index.json")), (std::map<std::string, int64_t>{{"o/", 4026}}));
}

// A document written in the order of earlier versions, where a run too long for 64 bits could
// sort before a short one, and with a name listed twice: the next update sorts it and leaves the
// name once.
TEST(WrapperTest, ADocumentInAFormerOrderIsSortedByTheNextUpdate) {
  LocalWrapper lw;
  ASSERT_TRUE(lw.Put("/o/photo-10.jpg", "1"));
  Index former;
  former.Path = "/o/";
  former.Items = {Item{"photo-20261217041126123456.jpg", 20, 0}, Item{"photo-3.jpg", 3, 0},
                  Item{"photo-9.jpg", 9, 0}, Item{"photo-10.jpg", 10, 0},
                  Item{"photo-10.jpg", 10, 0}};
  std::ofstream(lw.dir.path() + "/o/index.json") << JSONText(former);
  ASSERT_TRUE(lw.Put("/o/photo-10.jpg", "22"));
  std::vector<std::pair<std::string, int64_t>> listed;
  for (const Item& it : lw.Idx("o/index.json").Items) listed.emplace_back(it.Name, it.Size);
  EXPECT_EQ(listed,
            (std::vector<std::pair<std::string, int64_t>>{{"photo-3.jpg", 3},
                                                          {"photo-9.jpg", 9},
                                                          {"photo-10.jpg", 2},
                                                          {"photo-20261217041126123456.jpg", 20}}));
  EXPECT_EQ(Sizes(lw.Idx("index.json")), (std::map<std::string, int64_t>{{"o/", 34}}));
}

TEST(WrapperTest, CloseReleasesWaiters) {
  TempDir dir;
  // A back end whose loads wait until the test lets them go: the update task is held inside its
  // first update while more wait in the queue.
  struct Held : objstore::Interface {
    std::shared_ptr<objstore::Interface> inner;
    base::Chan<bool> go{0};
    base::Result<objstore::ObjectPtr> Load(const base::Context& c, std::string_view k) override {
      (void)go.Recv(c);
      return inner->Load(c, k);
    }
    base::Status Store(const base::Context& c, std::string_view k, base::Reader* r) override {
      return inner->Store(c, k, r);
    }
  };
  auto held = std::make_shared<Held>();
  held->inner = std::make_shared<objstore::FileSystem>(dir.path(), 0);
  Wrapper w;
  w.Data = held;
  w.Separator = "/";
  w.Index = "index.json";
  w.View = "index.html";
  w.Updates = base::Chan<Update>(10);
  ASSERT_TRUE(w.Start(nullptr));
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      (void)w.Reindex(base::Background(), "/f" + std::to_string(i), false);
      ++released;
    });
  }
  // All three queued or taken: the queue drains to the one update being held.
  for (int i = 0; i < 2000 && w.Updates->Len() != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  w.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_FALSE(w.Reindex(base::Background(), "/late", true));
}

// The folders' documents as whole-document rewrites leave them: for each update, deepest folder
// first, every item of the entry's name is removed, the entry is appended when present and the
// items are sorted stably; the folder's own entry goes up while the entry is present, or when the
// folder is left without items (and then loses its documents).
class FullRewrites {
 public:
  // An update of key, which holds file (none: the key is missing).
  void Update(const Wrapper& w, const std::string& key, const std::optional<Item>& file) {
    std::string name = key.substr(key.rfind('/') + 1);
    const bool present = file.has_value();
    int64_t size = present ? file->Size : 0;
    const int64_t modified = present ? file->Modified : 0;
    for (const std::string& dir : w.Dirs(key)) {
      Index& idx = docs_[dir];
      idx.Path = dir;
      std::erase_if(idx.Items, [&](const Item& it) { return it.Name == name; });
      if (present) idx.Items.push_back(Item{name, size, modified});
      idx.Sort();
      size = idx.Size();
      const bool empty = idx.Items.empty();
      if (empty) docs_.erase(dir);
      if (!empty && !present) return;
      if (dir == "/") return;
      const std::string_view above = std::string_view(dir).substr(0, dir.size() - 1);
      name = std::string(above.substr(above.rfind('/') + 1)) + "/";
    }
  }
  const std::map<std::string, Index>& docs() const { return docs_; }

 private:
  std::map<std::string, Index> docs_;
};

// Random stores, deletes, updates of unchanged keys, updates queued together and restarts (which
// forget the documents the update task keeps decoded), in folders of names whose digit runs are
// short, 20 digits or longer, or begin with zeros: after each step every folder's index document
// and view, the sizes of the folders above included, are byte for byte those of whole-document
// rewrites, and no other folder has a document.
TEST(WrapperTest, IncrementalRewritesGiveTheDocumentsOfFullRewrites) {
  const std::vector<std::string> runs = {"0",
                                         "3",
                                         "9",
                                         "10",
                                         "007",
                                         "20",
                                         "9223372036854775807",
                                         "9223372036854775808",
                                         "10000000000000000000",
                                         "20261217041126123456",
                                         "99999999999999999999",
                                         "000000000000000000000000012",
                                         "123456789012345678901234567890"};
  const std::vector<std::string> heads = {"photo-", "photo-", "", "Photo"};
  const std::vector<std::string> tails = {".jpg", "", "-1.jpg", "-20261217041126123456"};
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
      return v[rng() % v.size()];
    };
    // File names never begin with "d", the folders below /p/q/ always do: no key is both.
    std::vector<std::string> names = {"abc",
                                      "b",
                                      "photo-.jpg",
                                      "photo-9.jpg",
                                      "photo-10.jpg",
                                      "photo-3.jpg",
                                      "photo-20261217041126123456.jpg"};
    while (names.size() < 26) names.push_back(pick(heads) + pick(runs) + pick(tails));
    std::vector<std::string> folders = {"/p/q/", "/p/", "/"};
    for (int i = 0; i < 2; ++i) folders.push_back("/p/q/d" + pick(runs) + "/");
    auto random_key = [&] { return pick(folders) + pick(names); };

    // In memory where the system has it: every store syncs its file and its folder.
    TempDir shm(fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path());
    const fs::path root = shm.path();
    LocalWrapper lw([&](const std::string&) {
      return objstore::Sync(std::make_shared<objstore::FileSystem>(shm.path(), 0));
    });
    std::map<std::string, std::string> stored;
    FullRewrites full;
    // The key as an update finds it now.
    auto examined = [&](const std::string& key) -> std::optional<Item> {
      if (!stored.contains(key)) return std::nullopt;
      struct stat st;
      EXPECT_EQ(::stat((root / key.substr(1)).c_str(), &st), 0) << key;
      return Item{"", static_cast<int64_t>(stored[key].size()),
                  int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    };
    auto change = [&](const std::string& key, bool store) {
      if (store) {
        stored[key] = std::string(rng() % 40, 'x');
      } else {
        stored.erase(key);
      }
    };
    auto some_key = [&] {
      if (stored.empty() || rng() % 5 == 0) return random_key();
      auto it = stored.begin();
      std::advance(it, rng() % stored.size());
      return it->first;
    };
    auto restart = [&] {
      lw.w.Close();
      Wrapper fresh;
      fresh.Data = lw.w.Data;
      fresh.Separator = "/";
      fresh.Index = "index.json";
      fresh.View = "index.html";
      fresh.Updates = base::Chan<Update>(500);
      ASSERT_TRUE(fresh.Start(Render));
      lw.w = fresh;
    };
    // Every folder's documents against those of the full rewrites.
    auto compare = [&](const std::string& step) {
      std::set<std::string> with_docs;
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename() != "index.json") continue;
        const std::string rel = fs::relative(e.path().parent_path(), root).string();
        with_docs.insert(rel == "." ? "/" : "/" + rel + "/");
      }
      std::set<std::string> want;
      for (const auto& [dir, idx] : full.docs()) {
        want.insert(dir);
        const fs::path at = root / dir.substr(1);
        EXPECT_EQ(ReadFile(at / "index.json"), JSONText(idx)) << step;
        auto view = base::ReadAll(*Render(std::make_shared<const Index>(idx)));
        ASSERT_TRUE(view);
        EXPECT_EQ(ReadFile(at / "index.html"), *view) << step;
      }
      EXPECT_EQ(with_docs, want) << step;
    };

    for (int step = 0; step < 200 && !HasFailure(); ++step) {
      const uint32_t what = rng() % 20;
      std::string did;
      if (what < 9) {  // a store
        const std::string key = random_key();
        change(key, true);
        ASSERT_TRUE(lw.Put(key, stored[key])) << key;
        full.Update(lw.w, key, examined(key));
        did = "store " + key;
      } else if (what < 15) {  // a delete, mostly of a stored key
        const std::string key = some_key();
        change(key, false);
        ASSERT_TRUE(lw.Delete(key)) << key;
        full.Update(lw.w, key, std::nullopt);
        did = "delete " + key;
      } else if (what < 17) {  // an update of a key that did not change, as at start-up
        const std::string key = some_key();
        ASSERT_TRUE(lw.w.Reindex(base::Background(), key, false)) << key;
        full.Update(lw.w, key, examined(key));
        did = "reindex " + key;
      } else if (what < 18) {
        restart();
        did = "restart";
      } else {  // changes made at once, their updates queued together
        std::vector<std::string> keys;
        for (uint32_t n = 2 + rng() % 5; keys.size() < n;) keys.push_back(some_key());
        for (const std::string& key : keys) {
          change(key, rng() % 3 != 0);
          auto it = stored.find(key);
          base::StringReader r(it == stored.end() ? "" : it->second);
          ASSERT_TRUE(lw.w.Data->Store(base::Background(), key, it == stored.end() ? nullptr : &r));
        }
        for (size_t i = 0; i < keys.size(); ++i) {
          ASSERT_TRUE(lw.w.Reindex(base::Background(), keys[i], i + 1 < keys.size()));
        }
        for (const std::string& key : keys) full.Update(lw.w, key, examined(key));
        did = "queued updates of " + std::to_string(keys.size()) + " keys";
      }
      compare("step " + std::to_string(step) + ": " + did);
    }
  }
}

// A store that counts the stores of each key, over another.
struct CountedStores : objstore::Interface {
  explicit CountedStores(std::shared_ptr<objstore::Interface> in) : inner(std::move(in)) {}
  base::Result<objstore::ObjectPtr> Load(const base::Context& c, std::string_view k) override {
    return inner->Load(c, k);
  }
  base::Status Store(const base::Context& c, std::string_view k, base::Reader* r) override {
    {
      std::lock_guard lock(mu);
      ++stores[std::string(k)];
    }
    return inner->Store(c, k, r);
  }
  std::shared_ptr<objstore::Interface> inner;
  std::mutex mu;
  std::map<std::string, int> stores;
};

// Every file below root (rel -> content; a symbolic link as "-> target") and every folder.
std::map<std::string, std::string> TreeOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = ReadFile(e.path());
    }
  }
  return out;
}

// The files below root as the start-up walk lists them: in lexical order of names, folders
// entered, index documents and views left out.
void WalkFiles(const fs::path& root, const std::string& rel, std::vector<std::string>& out) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(rel.empty() ? root : root / rel)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    if (fs::is_directory(fs::symlink_status(root / child))) {
      WalkFiles(root, child, out);
    } else if (name != "index.json" && name != "index.html") {
      out.push_back(child);
    }
  }
}

// A reindex of many keys handed over in chunks leaves every document byte for byte as the
// keys' updates one at a time: random trees of nested folders, names equal in natural order
// (x7 and x07, folders d7/ and d007/), a symbolic link and a crash's temporary file, over
// documents already there (stale entries, names listed twice or out of order, entries with
// other sizes and times, views of other text, now and then one that does not decode). Each tree
// is made twice, the walk's list taken once and fed to both; every folder's documents are
// written once for each chunk that reaches it.
TEST(WrapperTest, ReindexInChunksGivesTheDocumentsOfUpdatesOneAtATime) {
  const std::vector<std::string> file_names = {
      "photo7.jpg", "photo007.jpg", "photo07.jpg", "x7",
      "x07",        "x007",         "a",           "b.txt",
      "file2",      "file10",       "File1",       "photo-20261217041126123456.jpg",
      "n9",         "n09",          "z 1",         "caf\xc3\xa9"};
  const std::vector<std::string> folder_names = {"d7", "d007", "d07", "p", "q1", "q01", "Sub"};
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
      return v[rng() % v.size()];
    };
    // Folders up to four deep, then files in them, each with its time.
    std::vector<std::string> folders = {""};
    for (int i = 0, n = 3 + static_cast<int>(rng() % 10); i < n; ++i) {
      const std::string parent = pick(folders);
      if (std::count(parent.begin(), parent.end(), '/') >= 4) continue;
      const std::string f = parent + pick(folder_names) + "/";
      if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
    }
    struct File {
      std::string body;
      int64_t mtime_ns;
    };
    std::map<std::string, File> files;
    for (int i = 0, n = 10 + static_cast<int>(rng() % 50); i < n; ++i) {
      files[pick(folders) + pick(file_names)] =
          File{std::string(rng() % 30, 'x'),
               1600000000000000000 + static_cast<int64_t>(rng()) * 1000003};
    }
    // Documents already there, in some folders: stale, out of order, or not decodable.
    std::map<std::string, std::string> docs;
    for (const std::string& f : folders) {
      const uint32_t what = rng() % 10;
      if (what < 4) continue;
      if (what == 9 && seed % 3 == 0) {
        docs[f + "index.json"] = "not a document";
        continue;
      }
      Index stale;
      stale.Path = "/elsewhere/";
      for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) {
        std::string name = rng() % 3 == 0
                               ? "gone-" + std::to_string(rng() % 4)
                               : (rng() % 4 == 0 ? pick(folder_names) + "/" : pick(file_names));
        stale.Items.push_back(
            Item{name, static_cast<int64_t>(rng() % 1000), static_cast<int64_t>(rng())});
      }
      docs[f + "index.json"] = JSONText(stale);
      if (what % 2 == 0) docs[f + "index.html"] = "an old view";
    }

    TempDir shm(fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path());
    const fs::path one = fs::path(shm.path()) / "one", merged = fs::path(shm.path()) / "merged";
    for (const fs::path& root : {one, merged}) {
      for (const std::string& f : folders) fs::create_directories(root / f);
      for (const auto& [rel, file] : files) {
        std::ofstream(root / rel, std::ios::binary) << file.body;
        const struct timespec times[2] = {{file.mtime_ns / 1000000000, file.mtime_ns % 1000000000},
                                          {file.mtime_ns / 1000000000, file.mtime_ns % 1000000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root / rel).c_str(), times, 0), 0) << rel;
      }
      for (const auto& [rel, text] : docs) std::ofstream(root / rel, std::ios::binary) << text;
      const std::string some = files.begin()->first;
      fs::create_symlink(fs::path(some).filename(), root / (some + "-link"));
      std::ofstream(root / folders.back() / ".f.tmp-0123456789abcdef") << "cut off";
    }
    std::vector<std::string> keys;
    WalkFiles(one, "", keys);
    if (seed % 2 == 0) std::shuffle(keys.begin(), keys.end(), rng);
    const size_t chunk = std::vector<size_t>{1, 3, 17, keys.size()}[seed % 4];
    SCOPED_TRACE(std::to_string(keys.size()) + " keys in chunks of " + std::to_string(chunk));

    {
      LocalWrapper by_one([&](const std::string&) {
        return objstore::Sync(std::make_shared<objstore::FileSystem>(one.string(), 0));
      });
      for (const std::string& key : keys) {
        ASSERT_TRUE(by_one.w.Reindex(base::Background(), key, false)) << key;
      }
    }
    auto counted = std::make_shared<CountedStores>(
        objstore::Sync(std::make_shared<objstore::FileSystem>(merged.string(), 0)));
    std::map<std::string, int> chunks_below;  // folder -> chunks with a key below it
    {
      LocalWrapper together([&](const std::string&) { return counted; });
      for (size_t at = 0; at < keys.size(); at += chunk) {
        const std::vector<std::string> part(keys.begin() + at,
                                            keys.begin() + std::min(keys.size(), at + chunk));
        ASSERT_TRUE(together.w.Reindex(base::Background(), part));
        std::set<std::string> dirs;
        for (const std::string& key : part) {
          for (std::string& d : together.w.Dirs(together.w.Normalise(key))) dirs.insert(d);
        }
        for (const std::string& d : dirs) ++chunks_below[d];
      }
    }
    EXPECT_EQ(TreeOf(merged), TreeOf(one));
    for (const auto& [key, n] : counted->stores) {
      if (!key.ends_with("/index.json") && !key.ends_with("/index.html")) continue;
      const std::string dir = key.substr(0, key.rfind('/') + 1);
      EXPECT_LE(n, chunks_below[dir]) << key;
    }
  }
}

}  // namespace
}  // namespace fileserver
