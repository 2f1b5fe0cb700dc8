#include "cmd/dellwyn-remote/tasks.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/chan.h"
#include "logutil/test_capture.h"
#include "pellix/dellwyn/remote/system.h"
#include "pidfile/pidfile.h"

#if defined(__SANITIZE_ADDRESS__)
// A task that used the frame of a start-up that has returned is reported.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace dellwynremote {
namespace {

using namespace std::chrono_literals;

// Runs a program whose start-up starts its tasks through start and returns at once, with the
// logger it handed them gone; then, with the start-up over, calls late (which makes a task
// fail). The lines logged by the time the program has ended.
std::vector<std::string> LateFailure(
    const std::function<void(progutil::Program&, logutil::FieldLoggerPtr)>& start,
    const std::function<void()>& late) {
  logutil::Captured logs;
  base::Chan<std::monostate> returned(1);
  progutil::Program prog;
  std::thread run([&] {
    base::Status st = prog.Run([&](progutil::Program& p) {
      {
        logutil::FieldLoggerPtr log = logs.log;
        start(p, std::move(log));
      }
      (void)returned.TrySend({});
      return base::Status(base::Ok());
    });
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  });
  (void)returned.Recv();
  late();
  run.join();  // the failing task ends the program's scope
  return logs.Take();
}

bool Has(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(Tasks, APidFileLostAfterTheStartUpIsReported) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("tasks_test." + std::to_string(::getpid()) + ".pid"))
                               .string();
  ASSERT_TRUE(pidfile::New(path).has_value());
  auto lines = LateFailure(
      [&](progutil::Program& p, logutil::FieldLoggerPtr log) {
        GoWatchPidFile(p, path, 20ms, std::move(log));
      },
      [&] { std::remove(path.c_str()); });
  EXPECT_TRUE(Has(lines, "level=error msg=\"pid error\" error=\"pidfile: no process found\""))
      << testing::PrintToString(lines);
}

TEST(Tasks, AServeFailureAfterTheStartUpIsReported) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  pellix::dellwyn::remote::UnimplementedSystemServer system;
  auto srv = std::make_shared<progutil::grpcserver::ConnServer>();
  srv->Keep(pellix::dellwyn::remote::RegisterSystemServer(srv->Builder(), system));
  ASSERT_TRUE(srv->Start().has_value());
  auto lines =
      LateFailure([&](progutil::Program& p,
                      logutil::FieldLoggerPtr log) { GoServe(p, "tcp", srv, fd, std::move(log)); },
                  // Accepting on a listener that was shut down fails for good.
                  [&] { ::shutdown(fd, SHUT_RDWR); });
  ::close(fd);
  EXPECT_TRUE(Has(lines, "level=error msg=\"serve error\" error=\"accept: "))
      << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, " listener=tcp")) << testing::PrintToString(lines);
}

}  // namespace
}  // namespace dellwynremote
