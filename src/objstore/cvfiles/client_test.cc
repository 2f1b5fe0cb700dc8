#include "objstore/cvfiles/client.h"

#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/io.h"
#include "objstore/cvfiles/cache.h"

namespace cvfiles {
namespace {

// Records every request and answers like the files API over an in-memory map, unless a
// scripted answer is given for the method.
class FakeDoer : public HTTPDoer {
 public:
  struct Seen {
    std::string method, url, body;
    int64_t content_length;
  };

  base::Result<httputil::Response> Do(const httputil::Request& req) override {
    std::lock_guard lock(mu);
    Seen s{req.method, req.url.String(), "", req.content_length};
    if (req.body) {
      auto b = base::ReadAll(*req.body);
      if (!b) return base::Err(b.error());
      s.body = *b;
    }
    seen.push_back(s);
    if (auto it = scripted.find(req.method); it != scripted.end()) return it->second(req);
    const std::string key = req.url.path;
    const bool present = files.contains(key);
    if (req.method == "HEAD" || req.method == "GET") {
      if (!present) return Answer(404, "");
      return Answer(200, req.method == "GET" ? files[key] : "", files[key].size());
    }
    if (req.method == "POST") {
      if (present) return Answer(409, "");
      files[key] = s.body;
      return Answer(204, "");
    }
    if (req.method == "PUT") {
      if (!present) return Answer(404, "");
      files[key] = s.body;
      return Answer(204, "");
    }
    if (!present) return Answer(404, "");
    files.erase(key);
    return Answer(204, "");
  }

  static httputil::Response Answer(int code, std::string body, int64_t length = -1) {
    httputil::Response r;
    r.status_code = code;
    r.status = std::to_string(code) + " " + std::string(httputil::StatusText(code));
    r.proto = "HTTP/1.1";
    if (code == 200) {
      r.header.Set("Content-Length", std::to_string(length >= 0 ? length : body.size()));
      r.header.Set("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
      r.header.Set("ETag", "\"etag-1\"");
    }
    r.content_length = static_cast<int64_t>(body.size());
    r.body = std::make_unique<base::StringReader>(std::move(body));
    return r;
  }

  std::vector<std::string> Methods() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.method);
    return out;
  }

  std::mutex mu;
  std::vector<Seen> seen;
  std::map<std::string, std::string> files;  // by escaped URL path
  std::map<std::string, std::function<base::Result<httputil::Response>(const httputil::Request&)>>
      scripted;
};

using Methods = std::vector<std::string>;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    doer_ = std::make_shared<FakeDoer>();
    client_.Doer = doer_;
    client_.Address = Address("appliance:8443");
    client_.Namespace = "n";
  }
  std::string Path(std::string_view escaped_key) {
    return "/api/v3/files/n/" + std::string(escaped_key);
  }

  std::shared_ptr<FakeDoer> doer_;
  Client client_;
};

TEST(Address, Forms) {
  EXPECT_EQ(Address("h"), "https://h/api/v3/files");
  EXPECT_EQ(Address("h:8443"), "https://h:8443/api/v3/files");
}

TEST_F(ClientTest, KeyURLs) {
  EXPECT_EQ(client_.KeyURL("a/b c"), "https://appliance:8443/api/v3/files/n/a%2Fb%20c");
  client_.Address = "https://h/api/v3/files///";
  client_.Namespace = "name space";
  EXPECT_EQ(client_.KeyURL("k"), "https://h/api/v3/files/name%20space/k");
}

TEST_F(ClientTest, StoreSequences) {
  base::StringReader first("one");
  ASSERT_TRUE(client_.Store(base::Background(), "a/b c", &first).has_value());
  EXPECT_EQ(doer_->Methods(), (Methods{"HEAD", "POST"}));
  EXPECT_EQ(doer_->seen[1].url, "https://appliance:8443/api/v3/files/n/a%2Fb%20c");
  EXPECT_EQ(doer_->seen[1].body, "one");
  EXPECT_EQ(doer_->seen[0].body, "");

  base::StringReader second("two");
  ASSERT_TRUE(client_.Store(base::Background(), "a/b c", &second).has_value());
  EXPECT_EQ(doer_->Methods(), (Methods{"HEAD", "POST", "HEAD", "PUT"}));
  EXPECT_EQ(doer_->files[Path("a%2Fb%20c")], "two");

  ASSERT_TRUE(client_.Store(base::Background(), "a/b c", nullptr).has_value());
  ASSERT_TRUE(client_.Store(base::Background(), "a/b c", nullptr).has_value()) << "404 is success";
  EXPECT_EQ(doer_->Methods(), (Methods{"HEAD", "POST", "HEAD", "PUT", "DELETE", "DELETE"}));
}

TEST_F(ClientTest, StatusErrors) {
  auto answer = [](int code) {
    return [code](const httputil::Request&) -> base::Result<httputil::Response> {
      return FakeDoer::Answer(code, "");
    };
  };
  struct {
    std::string method;
    int code;
    bool exists;  // the key is present before the store
    bool del;     // a delete instead of a store
    std::string want;
  } cases[] = {
      {"HEAD", 500, false, false,
       "cvfiles.Client unexpected status for HEAD: 500 Internal Server Error"},
      {"POST", 409, false, false, "cvfiles.Client store failed on create"},
      {"POST", 403, false, false, "cvfiles.Client unexpected status for POST: 403 Forbidden"},
      {"PUT", 404, true, false, "cvfiles.Client store failed on update"},
      {"PUT", 409, true, false, "cvfiles.Client unexpected status for PUT: 409 Conflict"},
      {"DELETE", 500, true, true,
       "cvfiles.Client unexpected status for DELETE: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    doer_->scripted.clear();
    doer_->files.clear();
    if (c.exists) doer_->files[Path("k")] = "old";
    doer_->scripted[c.method] = answer(c.code);
    base::StringReader body("new");
    base::Reader* content = &body;
    if (c.del) content = nullptr;
    auto s = client_.Store(base::Background(), "k", content);
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Text(), c.want);
    EXPECT_FALSE(objstore::IsUnsupportedObject(s.error()));
  }
  // A doer's own error arrives unchanged.
  doer_->scripted["HEAD"] = [](const httputil::Request&) -> base::Result<httputil::Response> {
    return base::Err("connection refused");
  };
  auto l = client_.Load(base::Background(), "k");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Text(), "connection refused");
}

// Yields size bytes of 'x' in small reads; counts what was taken.
class CountingReader : public base::Reader {
 public:
  explicit CountingReader(int64_t size) : size_(size) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (taken == size_) return base::Err(base::EndOfFile());
    size_t k = std::min<int64_t>({static_cast<int64_t>(n), size_ - taken, 3});
    std::fill(buf, buf + k, 'x');
    taken += static_cast<int64_t>(k);
    return k;
  }
  int64_t taken = 0;

 private:
  int64_t size_;
};

TEST_F(ClientTest, ByteLimit) {
  client_.MaxBytes = 10;
  {
    CountingReader ten(10);
    ASSERT_TRUE(client_.Store(base::Background(), "k", &ten).has_value());
    ASSERT_EQ(doer_->seen.size(), 2u);
    EXPECT_EQ(doer_->seen[1].content_length, 10) << "an unknown length is sent as known";
    EXPECT_EQ(doer_->seen[1].body, std::string(10, 'x'));
  }
  doer_->seen.clear();
  {
    CountingReader eleven(1000);
    auto s = client_.Store(base::Background(), "k", &eleven);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(objstore::IsUnsupportedObject(s.error()));
    EXPECT_EQ(s.error().Text(),
              "cvfiles.Client unsupported request body exceeds the maximum of 10 bytes");
    EXPECT_EQ(eleven.taken, 11);
    EXPECT_TRUE(doer_->seen.empty()) << "no request";
  }
  {
    base::StringReader known("01234567890");
    auto s = client_.Store(base::Background(), "k", &known);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(objstore::IsUnsupportedObject(s.error()));
    EXPECT_EQ(s.error().Text(),
              "cvfiles.Client request body of 11 bytes exceeds the maximum of 10 bytes");
    char c;
    EXPECT_EQ(known.Read(&c, 1).value(), 1u) << "nothing was read";
    EXPECT_EQ(c, '0');
    EXPECT_TRUE(doer_->seen.empty());
  }
  client_.MaxBytes = 0;
  {
    base::StringReader empty("");
    EXPECT_TRUE(client_.Store(base::Background(), "e", &empty).has_value());
    CountingReader one(1);
    EXPECT_FALSE(client_.Store(base::Background(), "e", &one).has_value());
  }
  client_.MaxBytes = -1;
  doer_->seen.clear();
  {
    CountingReader big(5000);
    ASSERT_TRUE(client_.Store(base::Background(), "big", &big).has_value());
    EXPECT_EQ(doer_->seen[1].content_length, -1) << "streamed as it is";
    EXPECT_EQ(doer_->seen[1].body.size(), 5000u);
  }
}

TEST(LimitedReader, PassesExactlyTheLimit) {
  for (int64_t size : {0, 4, 5, 6, 100}) {
    base::StringReader src(std::string(size, 'y'));
    internal::LimitedReader r(src, 5, base::Error("over"));
    auto all = base::ReadAll(r);
    if (size <= 5) {
      ASSERT_TRUE(all.has_value()) << size;
      EXPECT_EQ(all->size(), static_cast<size_t>(size));
    } else {
      ASSERT_FALSE(all.has_value()) << size;
      EXPECT_EQ(all.error().Text(), "over");
      char c;
      EXPECT_FALSE(r.Read(&c, 1).has_value()) << "stays failed";
      auto rest = base::ReadAll(src);
      EXPECT_EQ(static_cast<int64_t>(rest->size()), size - 6) << "at most limit + 1 consumed";
    }
  }
}

TEST_F(ClientTest, LoadHeaderChecks) {
  struct {
    std::string header, value, want;
  } cases[] = {
      {"Content-Length", "", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"Content-Length", "12x", "strconv.ParseInt: parsing \"12x\": invalid syntax"},
      {"Content-Length", "-1", "cvfiles.Client unexpected content length: -1"},
      {"Last-Modified", "yesterday", "parsing time \"yesterday\": not an HTTP date"},
      {"ETag", "W/\"weak\"", "cvfiles.Client invalid strong etag: W/\"weak\""},
      {"ETag", "\"", "cvfiles.Client invalid strong etag: \""},
      {"ETag", "", "cvfiles.Client invalid strong etag: "},
  };
  for (const auto& c : cases) {
    doer_->scripted["HEAD"] = [&c](const httputil::Request&) -> base::Result<httputil::Response> {
      auto r = FakeDoer::Answer(200, "", 5);
      if (c.value.empty()) {
        r.header.Del(c.header);
      } else {
        r.header.Set(c.header, c.value);
      }
      return r;
    };
    auto l = client_.Load(base::Background(), "k");
    ASSERT_FALSE(l.has_value()) << c.want;
    EXPECT_EQ(l.error().Text(), c.want);
  }
  doer_->scripted["HEAD"] = [](const httputil::Request&) -> base::Result<httputil::Response> {
    return FakeDoer::Answer(403, "");
  };
  auto l = client_.Load(base::Background(), "k");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Text(), "cvfiles.Client unexpected status for HEAD: 403 Forbidden");
}

TEST(ParseHTTPDate, ThreeForms) {
  const auto want = objstore::Time(std::chrono::seconds(784111777));
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    auto t = internal::ParseHTTPDate(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(*t, want) << s;
  }
  EXPECT_FALSE(internal::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing").has_value());
}

class LazyObjectTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    content_.resize(200);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    doer_->files[Path("k")] = content_;
  }
  int Gets() {
    int n = 0;
    for (const auto& s : doer_->seen) n += s.method == "GET";
    return n;
  }
  objstore::ObjectPtr MustLoad() {
    auto o = client_.Load(base::Background(), "k");
    EXPECT_TRUE(o && *o);
    return o ? std::move(*o) : nullptr;
  }
  std::string content_;
};

TEST_F(LazyObjectTest, LoadCostsOneHeadAndCarriesTheHeaders) {
  auto o = MustLoad();
  EXPECT_EQ(doer_->Methods(), (Methods{"HEAD"}));
  EXPECT_EQ(o->StrongETag(), "etag-1");
  EXPECT_EQ(*o->LastModified(), objstore::Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(o->WeakETag(), "");
  EXPECT_EQ(o->ContentType(), "");
  auto missing = client_.Load(base::Background(), "nothing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, nullptr);
}

TEST_F(LazyObjectTest, ALoadThatMustNotWaitAsksNothing) {
  auto o = client_.Load(objstore::WithoutWaiting(base::Background()), "k");
  ASSERT_FALSE(o.has_value());
  EXPECT_TRUE(objstore::IsWouldWait(o.error()));
  EXPECT_TRUE(doer_->seen.empty());
}

TEST_F(LazyObjectTest, SeekToTheEndAndBackCostsNoGet) {
  auto o = MustLoad();
  EXPECT_EQ(o->Seek(0, SEEK_END).value(), 200);
  char c;
  EXPECT_TRUE(o->Read(&c, 1).error().Is(base::ErrorKind::kEOF));
  EXPECT_EQ(o->Seek(0, SEEK_SET).value(), 0);
  EXPECT_EQ(o->Seek(500, SEEK_SET).value(), 500) << "past the end";
  EXPECT_EQ(o->Seek(0, SEEK_SET).value(), 0);
  EXPECT_EQ(Gets(), 0);
  EXPECT_EQ(base::ReadAll(*o).value(), content_);
  EXPECT_EQ(Gets(), 1);
}

TEST_F(LazyObjectTest, ForwardSeeksSkipAndBackwardSeeksFetchAgain) {
  auto o = MustLoad();
  char buf[100];
  size_t got = 0;
  while (got < 100) got += o->Read(buf + got, 100 - got).value();
  EXPECT_EQ(std::string(buf, 100), content_.substr(0, 100));
  EXPECT_EQ(o->Seek(50, SEEK_SET).value(), 50);
  EXPECT_EQ(Gets(), 2) << "a backward seek fetches again and skips 50 bytes";
  EXPECT_EQ(o->Seek(25, SEEK_CUR).value(), 75);
  EXPECT_EQ(o->Seek(-100, SEEK_END).value(), 100);
  EXPECT_EQ(Gets(), 2) << "forward seeks inside the content read on";
  EXPECT_EQ(base::ReadAll(*o).value(), content_.substr(100));

  // Close, then read again: a new GET from the start.
  EXPECT_TRUE(o->Close().has_value());
  EXPECT_EQ(base::ReadAll(*o).value(), content_);
  EXPECT_EQ(Gets(), 3);
}

TEST_F(LazyObjectTest, SeekErrors) {
  auto o = MustLoad();
  auto neg = o->Seek(-1, SEEK_SET);
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error().Text(), "cvfiles.Client skipping -1 when at 0 is illegal");
  auto whence = o->Seek(0, 7);
  ASSERT_FALSE(whence.has_value());
  EXPECT_EQ(whence.error().Text(), "cvfiles.Client invalid whence: 7");
  EXPECT_EQ(o->Seek(0, SEEK_CUR).value(), 0);

  // The content is shorter than the HEAD said.
  doer_->files[Path("k")] = "short";
  auto skip = o->Seek(100, SEEK_SET);
  ASSERT_FALSE(skip.has_value());
  EXPECT_EQ(skip.error().Text(), "cvfiles.Client unexpected read of 5 bytes for start offset 100");
}

TEST_F(LazyObjectTest, GetStatusAndHeaderErrors) {
  auto o = MustLoad();
  doer_->scripted["GET"] = [](const httputil::Request&) -> base::Result<httputil::Response> {
    return FakeDoer::Answer(500, "oops");
  };
  char c;
  auto r = o->Read(&c, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "cvfiles.Client unexpected status: 500 Internal Server Error");
  doer_->scripted.clear();
  EXPECT_EQ(base::ReadAll(*o).value(), content_) << "a failed open leaves the object usable";
}

TEST_F(LazyObjectTest, TheBodyRunsUnderTheLoadsScope) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto o = client_.Load(ctx, "k");
  ASSERT_TRUE(o && *o);
  base::Context get_ctx;
  doer_->scripted["GET"] = [&](const httputil::Request& req) -> base::Result<httputil::Response> {
    get_ctx = req.ctx;
    return FakeDoer::Answer(200, "data");
  };
  char c;
  ASSERT_TRUE((*o)->Read(&c, 1).has_value());
  EXPECT_FALSE(get_ctx.Done());
  EXPECT_TRUE((*o)->Close().has_value());
  EXPECT_TRUE(get_ctx.Done()) << "closing ends the GET's scope";
  EXPECT_FALSE(ctx.Done());
}

TEST(ClientDeathTest, Misuse) {
  Client c;
  c.Doer = std::make_shared<FakeDoer>();
  c.Namespace = "n";
  EXPECT_EXIT(Address(""), ::testing::ExitedWithCode(2), "cvfiles.Address empty host");
  EXPECT_EXIT((void)c.Load(base::Background(), "k"), ::testing::ExitedWithCode(2),
              "cvfiles.Client empty address");
  c.Address = "https://h/api/v3/files";
  for (std::string ns : {"", "a/b"}) {
    c.Namespace = ns;
    EXPECT_EXIT((void)c.Store(base::Background(), "k", nullptr), ::testing::ExitedWithCode(2),
                "cvfiles.Client invalid namespace: \"" + ns + "\"");
  }
  // Also when the byte limit refuses the content before any request.
  c.MaxBytes = 0;
  c.Namespace = "a/b";
  EXPECT_EXIT(
      {
        base::StringReader body("too large");
        (void)c.Store(base::Background(), "k", &body);
      },
      ::testing::ExitedWithCode(2), "cvfiles.Client invalid namespace");
  c.MaxBytes = -1;
  c.Namespace = "n";
  c.Address = "https://h:port/";
  EXPECT_EXIT((void)c.Store(base::Background(), "k", nullptr), ::testing::ExitedWithCode(2),
              "cvfiles.Client invalid address: ");
  auto [ctx, cancel] = Cache(base::Background());
  EXPECT_EXIT(Cache(ctx), ::testing::ExitedWithCode(2), "cvfiles.Cache");
}

TEST_F(ClientTest, UnsupportedMethod) {
  auto r = client_.Do(base::Background(), "PATCH", "k", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "cvfiles.Client unsupported method: PATCH");
  EXPECT_TRUE(doer_->seen.empty());
}

// The response cache.

TEST_F(LazyObjectTest, WithACacheALoadAndReadCostOneGet) {
  auto [ctx, cancel] = Cache(base::Background());
  auto o = client_.Load(ctx, "k");
  ASSERT_TRUE(o && *o);
  EXPECT_EQ((*o)->StrongETag(), "etag-1");
  EXPECT_EQ(base::ReadAll(**o).value(), content_);
  EXPECT_EQ(doer_->Methods(), (Methods{"GET"}));
  // A second load of the key is answered from memory too.
  auto again = client_.Load(ctx, "k");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(base::ReadAll(**again).value(), content_);
  EXPECT_EQ(doer_->Methods(), (Methods{"GET"}));
  cancel();
}

TEST_F(LazyObjectTest, WithoutACacheALoadAndReadCostAHeadAndAGet) {
  auto o = MustLoad();
  EXPECT_EQ(base::ReadAll(*o).value(), content_);
  EXPECT_EQ(doer_->Methods(), (Methods{"HEAD", "GET"}));
}

TEST_F(LazyObjectTest, AStoreDropsTheKeptAnswer) {
  auto [ctx, cancel] = Cache(base::Background());
  auto o = client_.Load(ctx, "k");
  base::StringReader v2("v2");
  ASSERT_TRUE(client_.Store(ctx, "k", &v2).has_value());  // HEAD (kept) then PUT (drops)
  auto again = client_.Load(ctx, "k");
  EXPECT_EQ(base::ReadAll(**again).value(), "v2");
  EXPECT_EQ(doer_->Methods(), (Methods{"GET", "PUT", "GET"}));
  cancel();
}

TEST_F(LazyObjectTest, AfterTheScopeEndsRequestsReachTheNetwork) {
  auto [ctx, cancel] = Cache(base::Background());
  ASSERT_TRUE(client_.Load(ctx, "k").has_value());
  cancel();
  auto o = client_.Load(ctx, "k");
  ASSERT_TRUE(o && *o);
  EXPECT_EQ(doer_->Methods(), (Methods{"GET", "HEAD"}));
}

TEST_F(LazyObjectTest, AMissingKeyThroughTheCacheIsNotKept) {
  auto [ctx, cancel] = Cache(base::Background());
  httputil::Response resp;
  for (int i = 0; i < 2; ++i) {
    auto o = client_.Load(ctx, "missing");
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(*o, nullptr);
  }
  EXPECT_EQ(doer_->Methods(), (Methods{"GET", "GET"}));
  // The HEAD answer itself has an empty body, from the network and from memory.
  auto r = client_.Do(ctx, "HEAD", "k", nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(base::ReadAll(*r->body).value(), "");
  auto kept = client_.Do(ctx, "HEAD", "k", nullptr);
  EXPECT_EQ(kept->header.Get("Content-Length"), "200");
  EXPECT_EQ(base::ReadAll(*kept->body).value(), "");
  auto get = client_.Do(ctx, "GET", "k", nullptr);
  EXPECT_EQ(base::ReadAll(*get->body).value(), content_);
  EXPECT_EQ(doer_->Methods(), (Methods{"GET", "GET", "GET"}));
  cancel();
}

// Yields some bytes, then fails.
class BrokenBody : public base::ReadCloser {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (done_ || n == 0) return base::Err("connection reset");
    done_ = true;
    buf[0] = 'p';
    return 1;
  }
  base::Status Close() override { return base::Ok(); }

 private:
  bool done_ = false;
};

TEST_F(LazyObjectTest, ABrokenBodyThroughTheCacheIsAnErrorAndNotKept) {
  auto [ctx, cancel] = Cache(base::Background());
  doer_->scripted["GET"] = [](const httputil::Request&) -> base::Result<httputil::Response> {
    auto r = FakeDoer::Answer(200, "", 200);
    r.body = std::make_unique<BrokenBody>();
    return r;
  };
  // The load's HEAD goes out as this GET: its reading error is the load's.
  auto l = client_.Load(ctx, "k");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Text(), "connection reset");
  auto get = client_.Do(ctx, "GET", "k", nullptr);
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().Text(), "connection reset");
  doer_->scripted.clear();
  auto o = client_.Load(ctx, "k");
  ASSERT_TRUE(o && *o);
  EXPECT_EQ(base::ReadAll(**o).value(), content_);
  EXPECT_EQ(doer_->Methods(), (Methods{"GET", "GET", "GET"})) << "nothing broken was kept";
  cancel();
}

}  // namespace
}  // namespace cvfiles
