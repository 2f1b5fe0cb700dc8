#include "pidfile/pidfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/unique_fd.h"

extern char** environ;

namespace pidfile {
namespace {

namespace fs = std::filesystem;

class PidFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pidfile_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name = "app.pid") { return (dir_ / name).string(); }
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The id of a process that has ended and been reaped.
  static pid_t DeadPid() {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("true"), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
  }
  static std::string Self() { return std::to_string(::getpid()); }

  fs::path dir_;
};

std::string Outcome(const base::Status& s) {
  if (s.has_value()) return "ok";
  if (IsNoProcess(s.error())) return "none";
  if (IsMismatchedProcess(s.error())) return "other";
  return s.error().Text();
}

TEST_F(PidFile, Check) {
  const std::pair<std::string, std::string> cases[] = {
      {Self(), "ok"}, {Self() + "\n", "ok"}, {"  " + Self() + " \n", "ok"},
      {"1", "other"},  // the namespace's first process is always alive
      {"", "none"},   {"abc", "none"},       {Self() + "x", "none"},
      {"0", "none"},  {"-5", "none"},        {std::to_string(DeadPid()), "none"},
  };
  for (const auto& [content, want] : cases) {
    Write(Path(), content);
    EXPECT_EQ(Outcome(Check(Path(), ::getpid())), want) << "content " << content;
  }
  EXPECT_EQ(Outcome(Check(Path("missing.pid"), ::getpid())), "none");
  EXPECT_EQ(Outcome(Check(dir_.string(), ::getpid())), "none");  // read fails: a folder
  EXPECT_EQ(NoProcessError().Text(), "pidfile: no process found");
  EXPECT_EQ(MismatchedProcessError().Text(), "pidfile: mismatched process found");
}

// Without a free descriptor, Check cannot open the file: its error is transient, neither of
// the answers that say the file names no process or another one, and New writes nothing. With
// descriptors free again the same check passes.
TEST_F(PidFile, ACheckWithoutAFreeDescriptorIsTransient) {
  Write(Path(), Self());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<base::UniqueFd> held;
  for (int i = 0; i < 4096; ++i) {
    base::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    held.push_back(std::move(fd));
  }
  const int err = errno;
  const base::Status checked = Check(Path(), ::getpid());
  const base::Status written = New(Path("other.pid"));
  held.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(err, EMFILE);
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(IsTransient(checked.error()));
  EXPECT_EQ(checked.error().Text(), "open " + Path() + ": too many open files");
  EXPECT_EQ(Outcome(checked), checked.error().Text()) << "neither none nor other";
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(IsTransient(written.error())) << written.error().Text();
  EXPECT_FALSE(fs::exists(Path("other.pid")));
  EXPECT_EQ(Outcome(Check(Path(), ::getpid())), "ok");
  EXPECT_FALSE(IsTransient(NoProcessError()));
  EXPECT_FALSE(IsTransient(MismatchedProcessError()));
}

// A stale file of a dead process is taken over; a file naming another live process is
// refused and left as it was; a file naming this process is left untouched.
TEST_F(PidFile, NewTakeOverRules) {
  Write(Path(), std::to_string(DeadPid()) + "\n");
  ASSERT_EQ(Outcome(New(Path())), "ok");
  EXPECT_EQ(Read(Path()), Self());

  struct stat before {};
  ASSERT_EQ(::stat(Path().c_str(), &before), 0);
  ASSERT_EQ(Outcome(New(Path())), "ok");
  struct stat after {};
  ASSERT_EQ(::stat(Path().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  Write(Path(), "1");
  EXPECT_EQ(Outcome(New(Path())), "other");
  EXPECT_EQ(Read(Path()), "1");
}

TEST_F(PidFile, NewCreatesDirectoriesAndMode) {
  const std::string path = Path("a/b/c/app.pid");
  mode_t old = ::umask(077);
  auto r = New(path);
  ::umask(old);
  ASSERT_EQ(Outcome(r), "ok");
  EXPECT_EQ(Read(path), Self());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir_ / "a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// When the rename fails (a directory has the file's name), the error comes back and no
// temporary file is left beside it.
TEST_F(PidFile, FailedRenameLeavesNoTemporaryFile) {
  fs::create_directories(dir_ / "app.pid" / "inside");
  auto r = New(Path());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("rename "), std::string::npos) << r.error().Text();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"app.pid"});
}

// A process that wrote its pid file and ended leaves the file behind (nothing removes it); the
// next process takes it over as stale.
TEST_F(PidFile, FileOutlivesItsProcessAndIsTakenOver) {
  // A forked child, so that it writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string path = Path();
  EXPECT_EXIT(
      {
        auto r = New(path);
        ::_exit(r.has_value() ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
  std::string left = Read(path);
  ASSERT_FALSE(left.empty());
  EXPECT_NE(left, Self());
  EXPECT_EQ(Outcome(Check(path, ::getpid())), "none");
  ASSERT_EQ(Outcome(New(path)), "ok");
  EXPECT_EQ(Read(path), Self());
}

}  // namespace
}  // namespace pidfile
