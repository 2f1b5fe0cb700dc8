#include "cmd/dellwyn-remote/tasks.h"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "base/chan.h"
#include "base/ticker.h"
#include "pidfile/pidfile.h"

namespace dellwynremote {

void GoWatchPidFile(progutil::Program& prog, std::string path, base::Duration interval,
                    logutil::FieldLoggerPtr log) {
  prog.Go("pidfile",
          [&prog, path = std::move(path), interval,
           log = std::move(log)](const base::Context& ctx) -> base::Status {
            base::Ticker ticker(interval);
            // A check that failed for a passing reason (no descriptor free, say) is tried again
            // at the next tick. Each run of such failures is logged once when it begins and
            // once when it ends, and a run that begins within kQuiet of the last one written
            // goes unsaid.
            constexpr base::Duration kQuiet = std::chrono::minutes(1);
            std::optional<base::TimePoint> warned;  // when the last run was written
            int failures = 0;                       // checks failed in the current run
            bool told = false;                      // the current run was written
            for (;;) {
              std::optional<base::Error> failed;
              bool ended = false;
              base::Select({base::RecvCase(ticker.C(),
                                           [&](std::optional<base::TimePoint>) {
                                             auto st = pidfile::Check(path, ::getpid());
                                             if (!st) failed = st.error();
                                           }),
                            base::DoneCase(ctx, [&] { ended = true; })});
              if (ended) break;
              if (failed && pidfile::IsTransient(*failed)) {
                const base::TimePoint now = base::Clock::now();
                if (failures++ == 0 && (!warned || now - *warned >= kQuiet)) {
                  log->WithError(*failed)->Warn("pid check error");
                  warned = now;
                  told = true;
                }
                continue;
              }
              if (told) log->WithField("failures", failures)->Info("pid check resumed");
              failures = 0;
              told = false;
              if (failed) {
                log->WithError(*failed)->Error("pid error");
                prog.Cancel();
                break;
              }
            }
            ticker.Stop();
            return base::Ok();
          });
}

void GoServe(progutil::Program& prog, std::string listener,
             std::shared_ptr<progutil::grpcserver::ConnServer> srv, int fd,
             logutil::FieldLoggerPtr log) {
  std::string name = "serve " + listener;
  prog.Go(std::move(name), [&prog, listener = std::move(listener), srv = std::move(srv), fd,
                            log = std::move(log)](const base::Context& ctx) {
    if (auto st = srv->Serve(ctx, fd); !st) {
      log->WithField("listener", listener)->WithError(st.error())->Error("serve error");
      prog.Cancel();
    }
    return base::Status(base::Ok());
  });
}

}  // namespace dellwynremote
