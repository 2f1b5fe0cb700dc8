#include "objstore/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "base/io.h"
#include "objstore/oserror.h"

namespace objstore {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "objstore-fs-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string MustLoad(FileSystem& store, std::string_view key) {
  auto o = store.Load(base::Background(), key);
  EXPECT_TRUE(o.has_value()) << o.error().Text();
  if (!o || !*o) return "<not found>";
  auto s = base::ReadAll(**o);
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE((*o)->Close().has_value());
  return s.value_or("<read error>");
}

base::Status StoreText(FileSystem& store, std::string_view key, std::string text) {
  base::StringReader r(std::move(text));
  return store.Store(base::Background(), key, &r);
}

TEST(CleanPath, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "."},       {"a//b/./c", "a/b/c"}, {"/a/b/c/", "/a/b/c"}, {"a/../b", "b"},
      {"/../x", "/x"}, {"../x", "../x"},      {"a/../../x", "../x"}, {"/", "/"},
      {"./", "."},     {"a/b/../..", "."},    {"//a", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::CleanPath(c.in), c.want) << c.in;
}

// Random paths of names, ".", "..", names that begin or end with a dot and empty segments,
// rooted or not, come out of CleanPath (which leaves a clean path as it is) as a stack of
// segments that takes them one after the other gives them.
TEST(CleanPath, AsSegmentsTakenOneAfterTheOther) {
  auto plain = [](std::string_view p) {
    const bool rooted = !p.empty() && p.front() == '/';
    std::vector<std::string> kept;
    for (size_t at = 0; at <= p.size();) {
      size_t end = p.find('/', at);
      if (end == std::string_view::npos) end = p.size();
      const std::string seg(p.substr(at, end - at));
      at = end + 1;
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        if (!kept.empty() && kept.back() != "..") {
          kept.pop_back();
        } else if (!rooted) {
          kept.push_back(seg);
        }
        continue;
      }
      kept.push_back(seg);
    }
    std::string out;
    for (const std::string& seg : kept) out += (out.empty() ? "" : "/") + seg;
    if (rooted) return "/" + out;
    return out.empty() ? std::string(".") : out;
  };
  std::mt19937 rng(20261218);
  const char* segments[] = {"a", "b", "q", ".", "..", "", ".a", "a.", "..b", "..."};
  for (int round = 0; round < 5000; ++round) {
    std::string p = rng() % 2 ? "/" : "";
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      p += segments[rng() % std::size(segments)];
      if (i + 1 < n || rng() % 4 == 0) p += "/";
    }
    ASSERT_EQ(internal::CleanPath(p), plain(p)) << p;
  }
}

TEST(FileSystemPath, KeysMapBelowTheRootOrAreRefused) {
  TempDir dir;
  FileSystem store(dir.path() + "//", 0);
  const std::string root = dir.path();
  struct {
    std::string key;
    std::string want;  // a path, or "!" and the error text
  } cases[] = {
      {"a//b/./c", root + "/a/b/c"},
      {"/a/b/c", root + "/a/b/c"},
      {"a/../b", root + "/b"},
      {"./x", root + "/x"},
      {"/", root},
      {".", root},
      {"", "!empty key"},
      {std::string("a\0b", 3), "!invalid key: NUL byte"},
      {"../x",
       "!not a subdirectory of the root path: " + fs::path(root).parent_path().string() + "/x"},
      {"a/../../x",
       "!not a subdirectory of the root path: " + fs::path(root).parent_path().string() + "/x"},
      {"..", "!not a subdirectory of the root path: " + fs::path(root).parent_path().string()},
  };
  for (const auto& c : cases) {
    auto p = store.Path(c.key);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(p.has_value()) << c.key;
      EXPECT_EQ(p.error().Text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(p.has_value()) << c.key << ": " << p.error().Text();
      EXPECT_EQ(*p, c.want);
    }
  }
}

TEST(FileSystemPath, RootProblemsAreReportedOnEveryOperation) {
  TempDir dir;
  const std::string file = dir.path() + "/plain";
  std::ofstream(file) << "x";
  struct {
    std::string root, want;
  } cases[] = {
      {"", "empty root path"},
      {dir.path() + "/missing/", "stat error for path \"" + dir.path() + "/missing/\": stat " +
                                     dir.path() + "/missing: no such file or directory"},
      {file, "non-directory root path: " + file},
  };
  for (const auto& c : cases) {
    FileSystem store(c.root, 0);
    auto o = store.Load(base::Background(), "k");
    ASSERT_FALSE(o.has_value()) << c.root;
    EXPECT_EQ(o.error().Text(), c.want);
    auto s = StoreText(store, "k", "v");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.want);
    auto d = store.Store(base::Background(), "k", nullptr);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), c.want);
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/missing"));
}

TEST(FileSystem, StoresLoadsAndDeletesThroughDirectories) {
  TempDir dir;
  FileSystem store(dir.path(), 0);
  ASSERT_TRUE(StoreText(store, "a/b/c", "content").has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() + "/a/b"));
  EXPECT_EQ(MustLoad(store, "a/b/c"), "content");
  EXPECT_EQ(MustLoad(store, "/a//b/./c"), "content");

  // A directory and a missing key are not found, without error.
  EXPECT_EQ(MustLoad(store, "a/b"), "<not found>");
  EXPECT_EQ(MustLoad(store, "nothing"), "<not found>");
  EXPECT_EQ(MustLoad(store, "a/b/c/below-a-file"), "<not found>");

  // Replacing keeps only the new content.
  ASSERT_TRUE(StoreText(store, "a/b/c", "new").has_value());
  EXPECT_EQ(MustLoad(store, "a/b/c"), "new");

  // Deleting: a non-empty directory is refused, a file and then its empty directory go, a
  // missing key is no error.
  EXPECT_FALSE(store.Store(base::Background(), "a/b", nullptr).has_value());
  EXPECT_TRUE(store.Store(base::Background(), "a/b/c", nullptr).has_value());
  EXPECT_FALSE(fs::exists(dir.path() + "/a/b/c"));
  EXPECT_TRUE(store.Store(base::Background(), "a/b", nullptr).has_value());
  EXPECT_FALSE(fs::exists(dir.path() + "/a/b"));
  EXPECT_TRUE(store.Store(base::Background(), "a/b/c", nullptr).has_value());

  // The root itself: not found, no content under it, not deleted.
  EXPECT_EQ(MustLoad(store, "/"), "<not found>");
  for (std::string_view key : {".", "/", "a/.."}) {
    auto s = StoreText(store, key, "x");
    ASSERT_FALSE(s.has_value()) << key;
    // Refused before any file is written, in the root or beside it.
    EXPECT_EQ(s.error().Text(), "open " + dir.path() + ": is a directory") << key;
  }
  EXPECT_TRUE(fs::remove(dir.path() + "/a"));
  EXPECT_FALSE(store.Store(base::Background(), "/", nullptr).has_value());
  EXPECT_TRUE(fs::is_directory(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FileSystem, StoreUnderAFileFails) {
  TempDir dir;
  FileSystem store(dir.path(), 0);
  ASSERT_TRUE(StoreText(store, "f", "x").has_value());
  auto s = StoreText(store, "f/g", "y");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "mkdir " + dir.path() + "/f: not a directory");
}

TEST(FileSystem, CreatesWithFileModeBeforeUmask) {
  TempDir dir;
  mode_t old = ::umask(022);
  struct {
    uint32_t mode;
    unsigned want_dir, want_file;
  } cases[] = {{0, 0755, 0755}, {0700, 0700, 0700}, {0664, 0644, 0644}};
  int i = 0;
  for (const auto& c : cases) {
    FileSystem store(dir.path(), c.mode);
    std::string d = "d" + std::to_string(i++);
    ASSERT_TRUE(StoreText(store, d + "/f", "x").has_value());
    struct stat st;
    ASSERT_EQ(::stat((dir.path() + "/" + d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want_dir) << c.mode;
    ASSERT_EQ(::stat((dir.path() + "/" + d + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want_file) << c.mode;
  }
  ::umask(old);
}

// Yields its text, then fails.
class FailingReader : public base::Reader {
 public:
  explicit FailingReader(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (done_) return base::Err("source broke");
    done_ = true;
    size_t k = std::min(n, text_.size());
    text_.copy(buf, k);
    return k;
  }

 private:
  std::string text_;
  bool done_ = false;
};

TEST(FileSystem, FailedStoreLeavesThePreviousObjectWhole) {
  TempDir dir;
  FileSystem store(dir.path(), 0);
  ASSERT_TRUE(StoreText(store, "k", "previous content").has_value());
  FailingReader broken("partial");
  auto s = store.Store(base::Background(), "k", &broken);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "source broke");
  EXPECT_EQ(MustLoad(store, "k"), "previous content");
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FileSystem, LongValidKeyStores) {
  TempDir dir;
  FileSystem store(dir.path(), 0);
  const std::string key = "d/" + std::string(250, 'n') + ".json";  // a 255-byte file name
  ASSERT_TRUE(StoreText(store, key, "x").has_value());
  EXPECT_EQ(MustLoad(store, key), "x");
}

// Runs before it fails, like a store of another key in the middle of this one.
class HookedFailingReader : public base::Reader {
 public:
  explicit HookedFailingReader(std::function<void()> hook) : hook_(std::move(hook)) {}
  base::Result<size_t> Read(char*, size_t) override {
    if (hook_) hook_();
    return base::Err("source broke");
  }

 private:
  std::function<void()> hook_;
};

TEST(FileSystem, AFailedStoreRemovesTheFoldersItMadeAndOnlyThose) {
  std::string deep;  // too long for the file system's path limit of 4096 bytes
  for (int i = 0; i < 42; ++i) deep += std::string(100, 'd') + "/";
  struct {
    const char* name;
    std::string key;
    std::string other;  // a file another store puts in a new folder meanwhile
    std::string want_error;
    std::vector<std::string> want;  // what the folder "keep" then holds
  } cases[] = {
      {"the content fails", "keep/n1/n2/n3/x", "", "source broke", {"keep/empty", "keep/old"}},
      {"below a folder that was there",
       "keep/empty/n1/x",
       "",
       "source broke",
       {"keep/empty", "keep/old"}},
      {"a key too deep",
       "keep/" + deep + "x",
       "",
       "file name too long",
       {"keep/empty", "keep/old"}},
      {"another store fills a new folder",
       "keep/n1/n2/x",
       "keep/n1/other",
       "source broke",
       {"keep/empty", "keep/n1", "keep/n1/other", "keep/old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FileSystem store(dir.path(), 0);
    ASSERT_TRUE(StoreText(store, "keep/old", "x").has_value());
    fs::create_directory(dir.path() + "/keep/empty");
    HookedFailingReader content([&] {
      if (!c.other.empty()) std::ofstream(dir.path() + "/" + c.other) << "y";
    });
    auto s = store.Store(base::Background(), c.key, &content);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Text().find(c.want_error), std::string::npos) << s.error().Text();
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() + "/keep")) {
      left.push_back(fs::relative(e.path(), dir.path()).string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.want);
  }
}

// Every path below root, relative to it (links not followed), sorted.
std::vector<std::string> TreeOf(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(e.path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileSystem, AKeyTheFileSystemCannotHoldIsRefusedBeforeAnyFolderIsMade) {
  TempDir dir;
  FileSystem store(dir.path(), 0);
  ASSERT_TRUE(StoreText(store, "keep/old", "x").has_value());
  const std::vector<std::string> before = TreeOf(dir.path());
  const std::string root = dir.path();
  std::string deep;  // folders until the path passes 4096 bytes
  while (root.size() + 1 + deep.size() < 4096 + 100) deep += "keep/";
  // The first folder whose path is 4096 bytes or more.
  std::string first = root + "/keep";
  while (first.size() < 4096) first += "/keep";
  const std::string name256(256, 'n');
  std::string level = "keep/";  // a folder whose path is just short enough
  while (root.size() + 1 + level.size() + 2 < 4096) level += "d/";
  struct {
    const char* name;
    std::string key;
    std::string want;
  } cases[] = {
      {"a folder name too long", "keep/" + name256 + "/x",
       "mkdir " + root + "/keep/" + name256 + ": file name too long"},
      {"a file name too long", "keep/new/" + name256,
       "rename " + root + "/keep/new/" + name256 + ": file name too long"},
      {"a path too long", deep + "x", "mkdir " + first + ": file name too long"},
      {"a file's path too long", level + "xyz",
       "rename " + root + "/" + level + "xyz: file name too long"},
      {"500,000 levels",
       [] {
         std::string k;
         for (int i = 0; i < 500000; ++i) k += "/a";
         return k;
       }(),
       ""},
  };
  // A folder made in the root or in keep, even if removed again, changes its time.
  const struct timespec old[2] = {{946684800, 0}, {946684800, 0}};
  auto mtime = [](const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::utimensat(AT_FDCWD, root.c_str(), old, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/keep").c_str(), old, 0), 0);
    base::StringReader content("never read");
    auto s = store.Store(base::Background(), c.key, &content);
    ASSERT_FALSE(s.has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(s.error().Text(), c.want);
    }
    EXPECT_NE(s.error().Text().find("file name too long"), std::string::npos);
    EXPECT_EQ(TreeOf(dir.path()), before);
    EXPECT_EQ(mtime(root), int64_t{946684800} * 1000000000) << "a folder was made in the root";
    EXPECT_EQ(mtime(root + "/keep"), int64_t{946684800} * 1000000000) << "a folder was made";
    char buf[4];
    EXPECT_EQ(content.Read(buf, sizeof buf).value_or(0), sizeof buf) << "the content is not read";
  }
  // The longest path the file system takes is stored.
  std::string longest = "keep/";
  while (root.size() + 1 + longest.size() + 201 + 1 <= 4095) longest += std::string(200, 'd') + "/";
  longest += std::string(4095 - root.size() - 1 - longest.size(), 'f');
  ASSERT_EQ(root.size() + 1 + longest.size(), 4095u);
  ASSERT_TRUE(StoreText(store, longest, "deep").has_value());
  EXPECT_EQ(MustLoad(store, longest), "deep");
}

// Random keys of names up to a little over the file system's name limit, some reaching past its
// path limit, are refused or stored as the names and their paths, taken one after the other,
// say: the first folder too long fails as its mkdir would, a file too long as its rename would.
TEST(FileSystem, KeysNearTheNameAndPathLimitsAreRefusedAsTheirNamesSay) {
  TempDir dir;
  FileSystem store(dir.path(), 0);
  const size_t name_max = static_cast<size_t>(::pathconf(dir.path().c_str(), _PC_NAME_MAX));
  const size_t path_max = static_cast<size_t>(::pathconf(dir.path().c_str(), _PC_PATH_MAX));
  std::mt19937 rng(20261218);
  const size_t lengths[] = {1, 2, 100, name_max - 1, name_max, name_max + 1};
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> names = {"r" + std::to_string(round)};  // a folder of its own
    const int n = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) {
      names.push_back(std::string(lengths[rng() % std::size(lengths)], "abcdefgh"[rng() % 8]));
    }
    // Half of them: names that stay below the limits up to one whose path ends just below, at or
    // just past the path limit, a folder or the file.
    if (rng() % 2) {
      names.resize(1);
      size_t at = dir.path().size() + 1 + names[0].size();
      while (at < path_max - name_max) {
        const size_t len = std::min<size_t>(1 + rng() % name_max, path_max - name_max - at);
        names.push_back(std::string(len, "abcdefgh"[rng() % 8]));
        at += 1 + len;
      }
      const size_t end = path_max - 1 + rng() % 3;
      names.push_back(std::string(end - at - 1, 'z'));
      if (rng() % 2) names.push_back("f");
    }
    std::string key, want;
    std::string path = dir.path();
    for (size_t i = 0; i < names.size(); ++i) {
      key += (i ? "/" : "") + names[i];
      path += "/" + names[i];
      if (!want.empty()) continue;
      const bool last = i + 1 == names.size();
      if (names[i].size() > name_max || path.size() >= path_max) {
        want = OsError(last ? "rename" : "mkdir", path, ENAMETOOLONG).Text();
      }
    }
    SCOPED_TRACE(key.substr(0, 60));
    base::StringReader content("x");
    auto s = store.Store(base::Background(), key, &content);
    ASSERT_EQ(s ? "" : s.error().Text(), want);
  }
}

// Reads block until they are let go, then fail.
class GatedFailingReader : public base::Reader {
 public:
  GatedFailingReader(std::promise<void>& started, std::shared_future<void> go)
      : started_(started), go_(std::move(go)) {}
  base::Result<size_t> Read(char*, size_t) override {
    if (!told_) {
      told_ = true;
      started_.set_value();
    }
    go_.wait();
    if (fail_) return base::Err("source broke");
    return base::Err(base::EndOfFile());
  }
  bool fail_ = true;

 private:
  std::promise<void>& started_;
  std::shared_future<void> go_;
  bool told_ = false;
};

// Two stores under way share a folder that one of them made, whether their paths name it alike
// or an operator's link leads the second one there: the one that fails first leaves it to the
// other, and whichever fails last removes what both made.
TEST(FileSystem, StoresUnderWaySharingNewFoldersDoNotBreakEachOther) {
  struct {
    const char* name;
    bool second_fails;
    std::vector<std::string> want;  // what the root then holds
    std::string second_key = "keep/n1/n3/y";
    std::string link = "";  // made in keep before the second store, to this target
  } cases[] = {
      {"both fail, the first maker first", true, {"keep", "keep/old"}},
      {"the maker fails, the other is stored",
       false,
       {"keep", "keep/n1", "keep/n1/n3", "keep/n1/n3/y", "keep/old"}},
      {"both fail, the other one's folder made whole by the first",
       true,
       {"keep", "keep/old"},
       "keep/n1/n2/y"},
      {"the maker fails, the other is stored in the folder it made",
       false,
       {"keep", "keep/n1", "keep/n1/n2", "keep/n1/n2/y", "keep/old"},
       "keep/n1/n2/y"},
      {"both fail, the other through a link to the folder above the new ones",
       true,
       {"keep", "keep/L", "keep/old"},
       "keep/L/n1/n2/y",
       "."},
      {"both fail, the other through a link to the new folder",
       true,
       {"keep", "keep/L", "keep/old"},
       "keep/L/n2/y",
       "n1"},
      {"the maker fails, the other through a link is stored",
       false,
       {"keep", "keep/L", "keep/n1", "keep/n1/n2", "keep/n1/n2/y", "keep/old"},
       "keep/L/n2/y",
       "n1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FileSystem store(dir.path(), 0);
    ASSERT_TRUE(StoreText(store, "keep/old", "x").has_value());
    // The first store makes keep/n1 and keep/n1/n2; the second one goes through keep/n1 and
    // makes keep/n1/n3, or finds its whole folder made. The first one fails while the second
    // one is under way.
    std::promise<void> a_started, b_started, a_go, b_go;
    GatedFailingReader a(a_started, a_go.get_future().share());
    GatedFailingReader b(b_started, b_go.get_future().share());
    b.fail_ = c.second_fails;
    auto first = std::async(std::launch::async,
                            [&] { return store.Store(base::Background(), "keep/n1/n2/x", &a); });
    a_started.get_future().wait();
    if (!c.link.empty()) fs::create_symlink(c.link, dir.path() + "/keep/L");
    auto second = std::async(std::launch::async,
                             [&] { return store.Store(base::Background(), c.second_key, &b); });
    b_started.get_future().wait();
    a_go.set_value();
    EXPECT_FALSE(first.get().has_value());
    EXPECT_TRUE(fs::is_directory(dir.path() + "/keep/n1")) << "kept for the store under way";
    b_go.set_value();
    EXPECT_EQ(second.get().has_value(), !c.second_fails);
    std::vector<std::string> left = TreeOf(dir.path());
    EXPECT_EQ(left, c.want);
  }
}

// Stores under way that made a deep chain of folders together and all fail at once: whichever
// order their removals interleave in (one may let a folder before the other and the folder above
// it after the other), the last to let each folder removes it, so none is left.
TEST(FileSystem, StoresFailingAtOnceOnASharedDeepChainLeaveNoFolder) {
  constexpr int kStores = 8;
  std::string chain = "keep/c";
  for (int i = 0; i < 100; ++i) chain += "/d";
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    FileSystem store(dir.path(), 0);
    ASSERT_TRUE(StoreText(store, "keep/old", "x").has_value());
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    std::vector<std::promise<void>> started(kStores);
    // Every reader is made before the first store starts: a store reads its own from the vector.
    std::vector<std::unique_ptr<GatedFailingReader>> readers;
    for (int i = 0; i < kStores; ++i) {
      readers.push_back(std::make_unique<GatedFailingReader>(started[i], gate));
    }
    std::vector<std::future<base::Status>> stores;
    for (int i = 0; i < kStores; ++i) {
      stores.push_back(std::async(std::launch::async, [&, i] {
        return store.Store(base::Background(), chain + "/x" + std::to_string(i), readers[i].get());
      }));
    }
    for (auto& s : started) s.get_future().wait();
    go.set_value();
    for (auto& s : stores) EXPECT_FALSE(s.get().has_value());
    EXPECT_EQ(TreeOf(dir.path()), (std::vector<std::string>{"keep", "keep/old"}));
  }
}

// What a store of key (a relative path) does when its folders are opened and made one level at
// a time from the root: the error text (empty for none), after writing the file or removing the
// folders it made.
std::string StoreOneLevelAtATime(const std::string& root, const std::string& key) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= key.size();) {
    size_t end = key.find('/', at);
    if (end == std::string::npos) end = key.size();
    names.push_back(key.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> made;
  auto fail = [&](const std::string& path, int err) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    return OsError("mkdir", path, err).Text();
  };
  std::string at = root;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    at += "/" + names[i];
    struct stat st;
    if (::stat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return fail(at, ENOTDIR);
    }
    if (errno != ENOENT) return fail(at, errno);
    if (::mkdir(at.c_str(), 0777) != 0) return fail(at, errno);
    made.push_back(at);
  }
  std::ofstream(at + "/" + names.back()) << key;
  return "";
}

// Every path below root with its kind: a folder, a file with its content, a link with its
// target.
std::vector<std::string> KindsOf(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).string();
    const fs::file_status st = e.symlink_status();
    if (fs::is_symlink(st)) {
      out.push_back(rel + " -> " + fs::read_symlink(e.path()).string());
    } else if (fs::is_directory(st)) {
      out.push_back(rel + "/");
    } else {
      std::ifstream in(e.path());
      out.push_back(rel + " = " + std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The same random tree below each root: up to five levels of folders named a, b, c and n, each
// name nothing, a file, a link to one of targets, or a folder.
void GrowRandomTree(std::mt19937& rng, const std::vector<std::string>& roots,
                    const std::vector<std::string>& targets, const std::string& rel = "",
                    int depth = 0) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (const char* name : {"a", "b", "c", "n"}) {
    const std::string p = rel + name;
    const size_t kind = pick(depth > 3 ? 3 : 6);
    const std::string& target = targets[pick(targets.size())];
    for (const std::string& root : roots) {
      const std::string full = root + "/" + p;
      switch (kind) {
        case 0:
          break;  // nothing there
        case 1:
          std::ofstream(full) << "old";
          break;
        case 2:
          fs::create_symlink(target, full);
          break;
        default:
          fs::create_directory(full);
      }
    }
    if (kind >= 3) GrowRandomTree(rng, roots, targets, p + "/", depth + 1);
  }
}

// An error's text with root named <root>; empty for none.
std::string TextOf(const base::Status& s, const std::string& root) {
  std::string text = s ? "" : s.error().Text();
  for (size_t at = text.find(root); at != std::string::npos; at = text.find(root)) {
    text.replace(at, root.size(), "<root>");
  }
  return text;
}

// The folders of a store are opened and made one below the other: random trees of folders,
// files in the way and links (to folders, to files, to nowhere) take each store as a walk that
// opens and makes them one level at a time would.
TEST(FileSystem, StoresMakeFoldersAsAWalkOneLevelAtATimeWould) {
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* names[] = {"a", "b", "c", "n"};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir fast, plain;
    GrowRandomTree(rng, {fast.path(), plain.path()}, {"missing", "a"});
    FileSystem store(fast.path(), 0);
    for (int k = 0; k < 30; ++k) {
      std::string key;
      const int depth = 1 + pick(9);
      for (int i = 0; i < depth; ++i) key += std::string(names[pick(4)]) + "/";
      key += "f";
      SCOPED_TRACE(key);
      base::StringReader content(key);
      std::string got = TextOf(store.Store(base::Background(), key, &content), fast.path());
      std::string want = StoreOneLevelAtATime(plain.path(), key);
      if (auto at = want.find(plain.path()); at != std::string::npos) {
        want.replace(at, plain.path().size(), "<root>");
      }
      ASSERT_EQ(got, want);
      ASSERT_EQ(KindsOf(fast.path()), KindsOf(plain.path()));
    }
  }
}

// In a scope that keeps the folders it opens, loads, stores and deletes answer and change the
// tree as those without one, which open every path from the root: random trees of folders,
// files and links (to folders beside, above and elsewhere, some of the link's own name, to
// files, to nowhere), and random operations that go from a folder to the one above or below,
// each scope kept for a while.
TEST(FileSystem, AScopeThatKeepsFoldersAnswersAsPathsOpenedFromTheRootDo) {
  std::mt19937 rng(20261218);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* names[] = {"a", "b", "c", "n"};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir kept, plain;
    GrowRandomTree(rng, {kept.path(), plain.path()},
                   {"missing", "a", "b", ".", "..", "../a", "../b/a", "../b/b", "../../c", "a/b"});
    FileSystem in_scope(kept.path(), 0), without(plain.path(), 0);
    base::Context scope = WithFolderCache(base::Background());
    std::vector<std::string> at;  // the folder the operations are in, by its names
    for (int k = 0; k < 200; ++k) {
      const int move = pick(5);
      if (move == 0 && !at.empty()) at.pop_back();
      if (move >= 3 && at.size() < 5) at.push_back(names[pick(4)]);
      if (pick(20) == 0) scope = WithFolderCache(base::Background());
      std::string key;
      for (const std::string& n : at) key += n + "/";
      key += names[pick(4)];
      const int op = pick(5);
      SCOPED_TRACE(std::to_string(op) + " " + key);
      std::string got, want;
      if (op == 0) {
        // A load: the content, or none.
        auto show = [&](FileSystem& store, const base::Context& ctx, const std::string& root) {
          auto o = store.Load(ctx, key);
          if (!o) return TextOf(base::Err(o.error()), root);
          if (!*o) return std::string("<not found>");
          return "= " + base::ReadAll(**o).value_or("<read error>");
        };
        got = show(in_scope, scope, kept.path());
        want = show(without, base::Background(), plain.path());
      } else if (op <= 2) {
        const std::string text = key + " " + std::to_string(k);
        base::StringReader a(text), b(text);
        got = TextOf(in_scope.Store(scope, key, &a), kept.path());
        want = TextOf(without.Store(base::Background(), key, &b), plain.path());
      } else {
        // A delete of the key, or of the folder it names.
        if (op == 4) key += "/";
        got = TextOf(in_scope.Store(scope, key, nullptr), kept.path());
        want = TextOf(without.Store(base::Background(), key, nullptr), plain.path());
      }
      ASSERT_EQ(got, want);
      ASSERT_EQ(KindsOf(kept.path()), KindsOf(plain.path()));
    }
  }
}

// A folder that a scope keeps, removed and made again from outside between two calls: the
// scope's next load, delete and store act on the new folder, not on the removed one it holds.
TEST(FileSystem, AScopeActsOnAKeptFolderMadeAgainMeanwhile) {
  TempDir dir;
  const std::string d = dir.path();
  FileSystem store(d, 0);
  const base::Context scope = WithFolderCache(base::Background());
  auto remake = [&] {
    fs::remove_all(d + "/a/b");
    fs::create_directory(d + "/a/b");
    std::ofstream(d + "/a/b/new") << "new";
  };
  auto keep = [&] {
    base::StringReader r("old");
    ASSERT_TRUE(store.Store(scope, "a/b/old", &r).has_value());  // a/b kept by the scope
  };

  keep();
  remake();
  auto o = store.Load(scope, "a/b/new");
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  ASSERT_TRUE(*o) << "the load looked in the removed folder";
  EXPECT_EQ(base::ReadAll(**o).value_or("<read error>"), "new");
  EXPECT_TRUE((*o)->Close().has_value());

  keep();
  remake();
  auto s = store.Store(scope, "a/b/new", nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_FALSE(fs::exists(d + "/a/b/new")) << "the delete removed nothing in the new folder";

  keep();
  remake();
  base::StringReader r("stored");
  s = store.Store(scope, "a/b/stored", &r);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(MustLoad(store, "a/b/stored"), "stored");
  EXPECT_EQ(TreeOf(d), (std::vector<std::string>{"a", "a/b", "a/b/new", "a/b/stored"}));
}

// A key that ends with "/" names a folder: its delete removes a real empty folder only, never a
// link to one, a link to nowhere or a file, with or without a scope that keeps folders. A key
// without one removes what its name is, a link included.
TEST(FileSystem, DeletingAFolderKeyRemovesARealEmptyFolderOnly) {
  struct {
    const char* name;
    std::string key;
    std::string want_error;  // after "remove <root>/"
    std::vector<std::string> want;
  } cases[] = {
      {"an empty folder",
       "empty/",
       "",
       {"ext", "ext/e", "full", "full/f", "to-ext", "to-file", "to-nowhere"}},
      {"a folder that holds a file",
       "full/",
       "full: directory not empty",
       {"empty", "ext", "ext/e", "full", "full/f", "to-ext", "to-file", "to-nowhere"}},
      {"a link to a folder",
       "to-ext/",
       "to-ext: not a directory",
       {"empty", "ext", "ext/e", "full", "full/f", "to-ext", "to-file", "to-nowhere"}},
      {"a link to nowhere",
       "to-nowhere/",
       "to-nowhere: not a directory",
       {"empty", "ext", "ext/e", "full", "full/f", "to-ext", "to-file", "to-nowhere"}},
      {"a file",
       "full/f/",
       "full/f: not a directory",
       {"empty", "ext", "ext/e", "full", "full/f", "to-ext", "to-file", "to-nowhere"}},
      {"nothing",
       "none/",
       "",
       {"empty", "ext", "ext/e", "full", "full/f", "to-ext", "to-file", "to-nowhere"}},
      {"the key of a link to a file",
       "to-file",
       "",
       {"empty", "ext", "ext/e", "full", "full/f", "to-ext", "to-nowhere"}},
  };
  for (const auto& c : cases) {
    for (const bool scoped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (scoped ? " in a scope" : ""));
      TempDir dir;
      const std::string& d = dir.path();
      fs::create_directory(d + "/empty");
      fs::create_directory(d + "/full");
      std::ofstream(d + "/full/f") << "f";
      fs::create_directory(d + "/ext");
      std::ofstream(d + "/ext/e") << "e";
      fs::create_directory_symlink("ext", d + "/to-ext");
      fs::create_symlink("ext/e", d + "/to-file");
      fs::create_symlink("missing", d + "/to-nowhere");
      FileSystem store(d, 0);
      const base::Context ctx = scoped ? WithFolderCache(base::Background()) : base::Background();
      if (scoped) (void)store.Load(ctx, c.key + "x");  // its folder kept
      auto s = store.Store(ctx, c.key, nullptr);
      EXPECT_EQ(TextOf(s, d), c.want_error.empty() ? "" : "remove <root>/" + c.want_error);
      EXPECT_EQ(TreeOf(d), c.want);
    }
  }
}

TEST(FileSystem, LoadsOnlyRegularFilesWithoutWaiting) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", d + "/to-fifo");
  fs::create_symlink("/dev/null", d + "/to-device");
  std::ofstream(d + "/file") << "content";
  fs::create_symlink("file", d + "/to-file");
  fs::create_symlink("missing", d + "/dangling");
  struct {
    const char* key;
    std::string want;  // the content, "<not found>" or the error
  } cases[] = {
      {"fifo", "open " + d + "/fifo: not a regular file"},
      {"to-fifo", "open " + d + "/to-fifo: not a regular file"},
      {"to-device", "open " + d + "/to-device: not a regular file"},
      {"to-file", "content"},
      {"dangling", "<not found>"},
  };
  FileSystem store(d, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto load =
        std::async(std::launch::async, [&] { return store.Load(base::Background(), c.key); });
    if (load.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Gives the blocked open its writer, so that the test ends.
      ::close(::open((d + "/fifo").c_str(), O_WRONLY | O_NONBLOCK));
      load.wait();
      ADD_FAILURE() << "the load waits for a writer";
      continue;
    }
    auto o = load.get();
    std::string got;
    if (!o) {
      got = o.error().Text();
    } else if (!*o) {
      got = "<not found>";
    } else {
      got = base::ReadAll(**o).value_or("<read error>");
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(FileSystemTags, KnownContent) {
  TempDir dir;
  FileSystem store(dir.path(), 0);
  ASSERT_TRUE(StoreText(store, "x.txt", "hello").has_value());
  const std::string p = dir.path() + "/x.txt";
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);

  auto o = store.Load(base::Background(), "x.txt");
  ASSERT_TRUE(o && *o);
  Object& obj = **o;
  char two[2];
  ASSERT_EQ(obj.Read(two, 2).value(), 2u);
  EXPECT_EQ(obj.StrongETag(), "5d41402abc4b2a76b9719d911017c592");
  // The strong tag leaves the read position where it was.
  EXPECT_EQ(base::ReadAll(obj).value(), "llo");
  EXPECT_EQ(obj.WeakETag(), internal::MD5Hex("\"x.txt\" 5 420 1700000000123456789 false"));
  EXPECT_EQ(obj.LastModified()->time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  EXPECT_EQ(obj.ContentType(), "");
  EXPECT_EQ(obj.ContentDisposition(), "");
  EXPECT_EQ(obj.Seek(1, SEEK_SET).value(), 1);
  EXPECT_EQ(obj.Seek(-1, SEEK_END).value(), 4);
  EXPECT_TRUE(obj.Close().has_value());
}

TEST(FileSystemTags, TouchChangesOnlyTheWeakTag) {
  TempDir dir;
  FileSystem store(dir.path(), 0);
  ASSERT_TRUE(StoreText(store, "k", "same").has_value());
  auto tags = [&] {
    auto o = store.Load(base::Background(), "k");
    std::pair<std::string, std::string> t{(*o)->StrongETag(), (*o)->WeakETag()};
    EXPECT_TRUE((*o)->Close().has_value());
    return t;
  };
  auto before = tags();
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "/k").c_str(), times, 0), 0);
  auto after = tags();
  EXPECT_EQ(before.first, after.first);
  EXPECT_NE(before.second, after.second);
  EXPECT_EQ(after.second.size(), 32u);
}

TEST(FileSystemTags, StrongTagSizeLimit) {
  TempDir dir;
  FileSystem store(dir.path(), 0);
  struct {
    int64_t size;
    bool has_strong;
  } cases[] = {{internal::kMaxStrongETagSize, true},
               {internal::kMaxStrongETagSize + 1, false},
               {513ll << 20, false}};
  for (const auto& c : cases) {
    const std::string p = dir.path() + "/big";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);  // sparse
    ::close(fd);
    auto o = store.Load(base::Background(), "big");
    ASSERT_TRUE(o && *o);
    ASSERT_EQ((*o)->Seek(7, SEEK_SET).value(), 7);
    EXPECT_EQ((*o)->StrongETag().empty(), !c.has_strong) << c.size;
    EXPECT_EQ((*o)->Seek(0, SEEK_CUR).value(), 7);
    EXPECT_EQ((*o)->WeakETag().size(), 32u);
  }
}

// A load that must not wait does not digest a large file whose tag is not known yet; once a
// load that may wait has digested it, it loads without waiting. Small files always load.
TEST(FileSystemTags, LoadsWithoutWaitingLeaveLargeDigestsToOthers) {
  TempDir dir;
  FileSystem store(dir.path(), 0);
  const base::Context now = WithoutWaiting(base::Background());
  ASSERT_TRUE(StoreText(store, "small", std::string(internal::kQuickDigestSize, 's')).has_value());
  auto small = store.Load(now, "small");
  ASSERT_TRUE(small && *small);
  EXPECT_EQ((*small)->StrongETag().size(), 32u);

  ASSERT_TRUE(
      StoreText(store, "large", std::string(internal::kQuickDigestSize + 1, 'l')).has_value());
  auto refused = store.Load(now, "large");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsWouldWait(refused.error())) << refused.error().Text();
  auto waited = store.Load(base::Background(), "large");
  ASSERT_TRUE(waited && *waited);
  const std::string tag = (*waited)->StrongETag();
  EXPECT_EQ(tag.size(), 32u);
  auto known = store.Load(now, "large");
  ASSERT_TRUE(known && *known);
  EXPECT_EQ((*known)->StrongETag(), tag);
  auto missing = store.Load(now, "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, nullptr);
}

// The digest of a file is remembered, yet a write in place that keeps the size and the
// modification time still gives the new content's tag.
TEST(FileSystemTags, RewriteInPlaceChangesTheStrongTag) {
  TempDir dir;
  FileSystem store(dir.path(), 0);
  ASSERT_TRUE(StoreText(store, "k", "aaaa").has_value());
  const std::string p = dir.path() + "/k";
  struct timespec times[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto tag = [&] {
    auto o = store.Load(base::Background(), "k");
    std::string t = (*o)->StrongETag();
    EXPECT_EQ((*o)->StrongETag(), t);
    return t;
  };
  EXPECT_EQ(tag(), internal::MD5Hex("aaaa"));
  {
    std::ofstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f << "bbbb";
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(tag(), internal::MD5Hex("bbbb"));
}

TEST(FileSystem, OffersItsFileDescriptor) {
  TempDir dir;
  FileSystem store(dir.path(), 0);
  ASSERT_TRUE(StoreText(store, "k", "abc").has_value());
  auto o = store.Load(base::Background(), "k");
  ASSERT_TRUE(o && *o);
  const int fd = (*o)->FileDescriptor();
  ASSERT_GE(fd, 0);
  char buf[3];
  EXPECT_EQ(::pread(fd, buf, 3, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(TempFileName, Table) {
  const std::pair<const char*, bool> cases[] = {
      {".a.tmp-0123456789abcdef", true},    {".index_json.tmp-ffffffffffffffff", true},
      {".a.tmp-0123456789ABCDEF", false},   {".a.tmp-0123456789abcde", false},
      {"a.tmp-0123456789abcdef", false},    {"..tmp-0123456789abcdef", false},
      {".a-b.tmp-0123456789abcdef", false}, {".a.tmp-0123456789abcdef0", false},
      {".a.tmp_0123456789abcdef", false},   {"index.json", false},
  };
  for (auto [name, want] : cases) EXPECT_EQ(IsTempFileName(name), want) << name;
  EXPECT_TRUE(IsTempFileName("." + std::string(100, 'x') + ".tmp-0123456789abcdef"));
  EXPECT_FALSE(IsTempFileName("." + std::string(101, 'x') + ".tmp-0123456789abcdef"));
}

// The temporary file a running store writes has a name that IsTempFileName knows.
TEST(TempFileName, MatchesWhatStoresWrite) {
  TempDir dir;
  FileSystem store(dir.path(), 0);
  struct Peek : base::Reader {
    std::string dir;
    std::vector<std::string> seen;
    bool sent = false;
    base::Result<size_t> Read(char* buf, size_t n) override {
      for (const auto& e : fs::directory_iterator(dir)) seen.push_back(e.path().filename());
      if (sent || n == 0) return base::Err(base::EndOfFile());
      sent = true;
      buf[0] = 'x';
      return 1;
    }
  };
  const std::vector<std::string> keys = {"some file.txt", "index.json", "\xc3\xa9", "..."};
  for (const std::string& key : keys) {
    Peek r;
    r.dir = dir.path();
    ASSERT_TRUE(store.Store(base::Background(), key, &r).has_value());
    size_t temps = 0;
    for (const auto& name : r.seen) {
      if (std::find(keys.begin(), keys.end(), name) != keys.end()) continue;
      EXPECT_TRUE(IsTempFileName(name)) << name;
      ++temps;
    }
    EXPECT_GT(temps, 0u) << key;
  }
}

TEST(WeakTagInput, Format) {
  EXPECT_EQ(internal::WeakTagInput("a b\"c\n", 5, 420, -3, false),
            "\"a b\\\"c\\n\" 5 420 -3 false");
  EXPECT_EQ(internal::WeakTagInput("d", 0, 2147484141u, 7, true), "\"d\" 0 2147484141 7 true");
}

TEST(PortableMode, Table) {
  struct {
    uint32_t st_mode, want;
  } cases[] = {
      {S_IFREG | 0644, 0644},
      {S_IFDIR | 0755, (1u << 31) | 0755},
      {S_IFLNK | 0777, (1u << 27) | 0777},
      {S_IFREG | S_ISUID | S_ISGID | 0755, (1u << 23) | (1u << 22) | 0755},
      {S_IFDIR | S_ISVTX | 0777, (1u << 31) | (1u << 20) | 0777},
      {S_IFCHR | 0620, (1u << 26) | (1u << 21) | 0620},
      {S_IFBLK | 0660, (1u << 26) | 0660},
      {S_IFIFO | 0600, (1u << 25) | 0600},
      {S_IFSOCK | 0700, (1u << 24) | 0700},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::PortableMode(c.st_mode), c.want) << c.st_mode;
}

TEST(TempNamePart, RunsBecomeOneUnderscoreAndTheLengthIsCapped) {
  EXPECT_EQ(internal::TempNamePart("a/b c.txt", 100), "a_b_c_txt");
  EXPECT_EQ(internal::TempNamePart("/..x--", 100), "_x_");
  EXPECT_EQ(internal::TempNamePart(std::string(300, 'k'), 100), std::string(100, 'k'));
}

}  // namespace
}  // namespace objstore

namespace objstore {
namespace {

TEST(FileSystem, StoresFromAnotherStoresObjectFromItsPosition) {
  TempDir a, b;
  FileSystem from(a.path(), 0), to(b.path(), 0);
  std::string big(3 << 20, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(StoreText(from, "k", big).has_value());
  auto o = from.Load(base::Background(), "k");
  ASSERT_TRUE(o && *o);
  ASSERT_EQ((*o)->Seek(10, SEEK_SET).value(), 10);
  ASSERT_TRUE(to.Store(base::Background(), "copy", o->get()).has_value());
  EXPECT_EQ(MustLoad(to, "copy"), big.substr(10));
}

}  // namespace
}  // namespace objstore
