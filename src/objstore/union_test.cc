#include "objstore/union.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "objstore/filesystem.h"
#include "objstore/memstore_test.h"

namespace objstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the bytes taken from it; the content is the letters a..z repeated.
class CountingReader : public base::Reader {
 public:
  explicit CountingReader(int64_t size) : size_(size) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (read_ == size_) return base::Err(base::EndOfFile());
    size_t k = std::min<int64_t>(n, size_ - read_);
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (read_ + i) % 26);
    read_ += k;
    ++calls_;
    return k;
  }
  int64_t read() const { return read_; }

 private:
  int64_t size_;
  int64_t read_ = 0;
  int calls_ = 0;
};

std::string Letters(int64_t size) {
  std::string s(size, 0);
  for (int64_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class UnionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "objstore-union-XXXXXX").string();
    tmp_ = ::mkdtemp(tmpl.data());
    old_tmpdir_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_.c_str(), 1);
    first_ = std::make_shared<testing::MemStore>();
    first_->name = "first";
    second_ = std::make_shared<testing::MemStore>();
    second_->name = "second";
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    fs::remove_all(tmp_);
  }
  bool TmpEmpty() const { return fs::is_empty(tmp_); }

  std::string tmp_, old_tmpdir_;
  std::shared_ptr<testing::MemStore> first_, second_;
};

TEST_F(UnionTest, ALargeBodyDeclinedByTheFirstIsStoredWholeInTheSecond) {
  first_->limit = 1 << 20;
  first_->data["k"] = "stale";
  Union u({first_, second_});
  CountingReader body(2 << 20);
  ASSERT_TRUE(u.Store(base::Background(), "k", &body).has_value());
  EXPECT_EQ(body.read(), 2 << 20) << "the caller's reader is read once";
  EXPECT_EQ(second_->data["k"], Letters(2 << 20));
  EXPECT_FALSE(first_->data.contains("k")) << "deleted from the first";
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(UnionTest, ASmallBodyGoesToTheFirstAndIsDeletedFromTheRest) {
  auto third = std::make_shared<testing::MemStore>();
  second_->data["k"] = "stale";
  Union u({first_, second_, third});
  base::StringReader body("small");
  ASSERT_TRUE(u.Store(base::Background(), "k", &body).has_value());
  EXPECT_EQ(first_->data["k"], "small");
  EXPECT_FALSE(second_->data.contains("k"));
  EXPECT_EQ(third->stores, 1) << "a delete of a missing key is still asked";
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(UnionTest, ADeleteRemovesTheKeyEverywhere) {
  first_->data["k"] = "1";
  second_->data["k"] = "2";
  Union u({first_, second_});
  ASSERT_TRUE(u.Store(base::Background(), "k", nullptr).has_value());
  EXPECT_TRUE(first_->data.empty());
  EXPECT_TRUE(second_->data.empty());
}

TEST_F(UnionTest, RefusalTexts) {
  first_->limit = 2;
  second_->limit = 3;
  struct {
    std::vector<std::shared_ptr<Interface>> backends;
    std::string want;
  } cases[] = {
      {{first_}, "objstore.Union.Store unsupported value | too large for first"},
      {{first_, second_},
       "objstore.Union.Store unsupported value | too large for first | too large for second"},
      {{}, "objstore.Union.Store unsupported value"},
  };
  for (const auto& c : cases) {
    Union u(c.backends);
    base::StringReader body("0123456789");
    auto s = u.Store(base::Background(), "k", &body);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.want);
    EXPECT_TRUE(IsUnsupportedObject(s.error()));
  }
  EXPECT_TRUE(first_->data.empty());
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(UnionTest, AnotherErrorStopsWithoutDeleting) {
  first_->hook = [](const base::Context&, std::string_view, base::Reader*) -> base::Status {
    return base::Err("first is down");
  };
  second_->data["k"] = "kept";
  Union u({first_, second_});
  base::StringReader body("x");
  auto s = u.Store(base::Background(), "k", &body);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "first is down");
  EXPECT_EQ(second_->data["k"], "kept");
  EXPECT_EQ(second_->stores, 0);
}

// A back end that takes stores and fails every delete with "delete failed".
std::shared_ptr<testing::MemStore> DeleteFails() {
  auto store = std::make_shared<testing::MemStore>();
  store->hook = [](const base::Context&, std::string_view, base::Reader* r) -> base::Status {
    if (r == nullptr) return base::Err("delete failed");
    return base::Ok();
  };
  return store;
}

TEST_F(UnionTest, AFailedDeleteElsewhereIsTheStoresError) {
  first_->limit = 0;
  auto third = DeleteFails();
  Union u({first_, second_, third});
  base::StringReader body("x");
  auto s = u.Store(base::Background(), "k", &body);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "delete failed");
  EXPECT_TRUE(IsStored(s.error())) << "the caller can tell that the object is stored";
  EXPECT_EQ(second_->data["k"], "x") << "stored although the answer is an error";
}

TEST_F(UnionTest, DeclinedDeletesAreNoError) {
  auto declines = std::make_shared<testing::MemStore>();
  declines->hook = [](const base::Context&, std::string_view, base::Reader* r) -> base::Status {
    if (r == nullptr) return base::Err(UnsupportedObjectError(base::Error("no deletes here")));
    return base::Ok();
  };
  Union u({first_, declines});
  base::StringReader body("x");
  EXPECT_TRUE(u.Store(base::Background(), "k", &body).has_value());
}

// Three back ends whose deletes each wait (a bounded time) until all three have begun.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;
  int met = 0;
  std::vector<std::thread::id> threads;
  base::Status Delete() {
    std::unique_lock lock(mu);
    ++begun;
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
    if (cv.wait_for(lock, 20s, [&] { return begun == 3; })) ++met;
    return base::Ok();
  }
};

TEST_F(UnionTest, TheDeletesElsewhereRunAtOnceOnIdlePoolThreads) {
  Rendezvous r;
  std::vector<std::shared_ptr<Interface>> backends{first_};
  for (int i = 0; i < 3; ++i) {
    auto b = std::make_shared<testing::MemStore>();
    b->hook = [&r](const base::Context&, std::string_view, base::Reader* c) -> base::Status {
      return c == nullptr ? r.Delete() : base::Ok();
    };
    backends.push_back(b);
  }
  auto pool = asyncio::CallPool::New(3, 10);
  ASSERT_TRUE(pool.has_value());
  Union u(backends, pool->get());
  base::StringReader body("x");
  ASSERT_TRUE(u.Store(base::Background(), "k", &body).has_value());
  EXPECT_EQ(r.met, 3) << "a delete waited for another to end before it began";
  EXPECT_EQ(first_->data["k"], "x");
}

// When the pool has no idle thread (all busy, or stopped) the deletes run on the caller's
// thread one after the other, and each is still asked.
TEST_F(UnionTest, ADeleteThePoolHasNoIdleThreadForRunsOnTheCaller) {
  struct {
    const char* name;
    bool stopped;
  } cases[] = {{"every thread busy", false}, {"pool stopped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = asyncio::CallPool::New(1, 10);
    ASSERT_TRUE(made.has_value());
    auto& pool = **made;
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false, release = false;
    if (c.stopped) {
      pool.Stop();
    } else {
      ASSERT_TRUE(pool.TrySubmit([&] {
        std::unique_lock lock(mu);
        busy = true;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return release; });
      }));
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return busy; }));
    }
    std::vector<std::thread::id> threads;
    auto note = [&](const base::Context&, std::string_view, base::Reader* r) -> base::Status {
      if (r == nullptr) threads.push_back(std::this_thread::get_id());
      return base::Ok();
    };
    second_->data["k"] = "stale";
    auto third = std::make_shared<testing::MemStore>();
    third->data["k"] = "stale";
    second_->hook = note;
    third->hook = note;
    Union u({first_, second_, third}, &pool);
    base::StringReader body("x");
    EXPECT_TRUE(u.Store(base::Background(), "k", &body).has_value());
    second_->hook = nullptr;
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    EXPECT_EQ(threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
    EXPECT_FALSE(second_->data.contains("k"));
    EXPECT_FALSE(third->data.contains("k"));
  }
}

// The first real failure is answered while another delete still waits; that one sees the
// store's scope end, and the store returns only once it has.
TEST_F(UnionTest, TheFirstFailedDeleteEndsTheScopeOfTheRest) {
  first_->limit = -1;
  std::atomic<bool> saw_end{false}, returned{false};
  second_->hook = [&](const base::Context& ctx, std::string_view, base::Reader* r) -> base::Status {
    if (r != nullptr) return base::Ok();
    saw_end = ctx.WaitFor(20s);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "the store returned while a delete still ran";
    return base::ContextStatus(ctx);
  };
  auto third = DeleteFails();
  Union u({first_, second_, third});
  base::StringReader body("x");
  auto s = u.Store(base::Background(), "k", &body);
  returned = true;
  second_->hook = nullptr;
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "delete failed");
  EXPECT_TRUE(IsStored(s.error()));
  EXPECT_TRUE(saw_end) << "the waiting delete did not see the scope end";
}

TEST_F(UnionTest, ACopyIsKeptOnlyForALaterBackEndAndOnDiskOnlyWhenLarge) {
  // TMPDIR names no folder: a store that needs a temporary file fails.
  setenv("TMPDIR", (tmp_ + "/missing").c_str(), 1);
  struct {
    const char* name;
    int members;
    int64_t first_limit, size;
    bool want_ok;
  } cases[] = {
      {"the only back end", 1, -1, 2 << 20, true},
      {"accepted by the first of two", 2, -1, 200 << 10, true},
      {"declined by the first after a small read", 2, 1000, 5000, true},
      {"declined by the first after a large read", 2, 1 << 20, 2 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first_->data.clear();
    second_->data.clear();
    first_->limit = c.first_limit;
    CountingReader body(c.size);
    base::Reader* given = nullptr;
    auto taker = c.first_limit < 0 ? first_ : second_;
    taker->hook = [&](const base::Context&, std::string_view, base::Reader* r) -> base::Status {
      given = r;
      return base::Ok();
    };
    std::vector<std::shared_ptr<Interface>> backends{first_, second_};
    backends.resize(c.members);
    Union u(backends);
    auto s = u.Store(base::Background(), "k", &body);
    taker->hook = nullptr;
    if (!c.want_ok) {
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(s.error().Text().starts_with("open " + tmp_ + "/missing/objstore-k-"))
          << s.error().Text();
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ(body.read(), c.size) << "the caller's reader is read once";
    EXPECT_TRUE(taker->data["k"] == Letters(c.size)) << "stored whole";
    if (c.members == 1) {
      EXPECT_EQ(given, &body) << "the only back end reads the caller's reader";
    }
  }
}

TEST_F(UnionTest, TemporaryFileNameComesFromTheKey) {
  // The first back end declines a body too large to keep in memory, so the second reads it
  // again from a temporary file.
  first_->limit = 1 << 20;
  std::vector<std::string> seen;
  second_->hook = [&](const base::Context&, std::string_view, base::Reader*) -> base::Status {
    for (const auto& e : fs::directory_iterator(tmp_)) seen.push_back(e.path().filename());
    return base::Ok();
  };
  Union u({first_, second_});
  CountingReader body(2 << 20);
  ASSERT_TRUE(u.Store(base::Background(), "a/b c.txt", &body).has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("objstore-a_b_c_txt-")) << seen[0];
  EXPECT_GT(seen[0].size(), std::string("objstore-a_b_c_txt-").size());
  EXPECT_TRUE(TmpEmpty());

  // A long valid key (many segments) still makes a temporary file of a valid name.
  std::string key;
  for (int i = 0; i < 20; ++i) key += std::string(200, 'x') + "/";
  key += "leaf";
  CountingReader again(2 << 20);
  ASSERT_TRUE(u.Store(base::Background(), key, &again).has_value());
  EXPECT_EQ(second_->data[key], Letters(2 << 20));
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(UnionTest, LoadAsksInOrder) {
  first_->data["a"] = "from first";
  second_->data["a"] = "from second";
  second_->data["b"] = "only second";
  Union u({first_, second_});
  struct {
    std::string key, want;
  } cases[] = {{"a", "from first"}, {"b", "only second"}};
  for (const auto& c : cases) {
    auto o = u.Load(base::Background(), c.key);
    ASSERT_TRUE(o && *o);
    EXPECT_EQ(base::ReadAll(**o).value(), c.want);
  }
  auto missing = u.Load(base::Background(), "c");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, nullptr);

  first_->load_error = base::Error("first is down");
  auto failed = u.Load(base::Background(), "b");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "first is down");
  EXPECT_EQ(second_->loads, 2) << "the second is not asked after an error";
}

TEST_F(UnionTest, OverFileSystemAndSyncedStores) {
  std::string root = tmp_ + "/root";
  fs::create_directory(root);
  auto local = std::make_shared<FileSystem>(root, 0);
  first_->limit = 4;
  Union u({first_, local});
  base::StringReader big("more than four");
  ASSERT_TRUE(u.Store(base::Background(), "dir/k", &big).has_value());
  auto o = u.Load(base::Background(), "dir/k");
  ASSERT_TRUE(o && *o);
  EXPECT_EQ(base::ReadAll(**o).value(), "more than four");
  base::StringReader small("ok");
  ASSERT_TRUE(u.Store(base::Background(), "dir/k", &small).has_value());
  EXPECT_FALSE(fs::exists(root + "/dir/k")) << "a missing file is no error, an old one goes";
  EXPECT_EQ(first_->data["dir/k"], "ok");
}

}  // namespace
}  // namespace objstore
