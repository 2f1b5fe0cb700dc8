// The readiness task: brings the node's firewall side into a known state before the service
// counts as ready, and again whenever firewalld restarts or its link breaks.
//
// Direct mode (no starter): resets the system (deinit.sh, init.sh, reconnect) until a reset
// succeeds, then reports ready once. Firewalld mode: opens the firewalld link and runs
// firewalld.sh once it is up and again whenever firewalld starts, stops or reloads; while
// firewalld cannot be reached it falls back to a reset and keeps trying in the background;
// after the link ends it opens it again at the next pass. Each bring-up sends true on the
// readiness queue (not the late link after a fallback reset).
//
// Passes and attempts are an interval apart (30 s in the program), measured on the given time
// source. Both functions block their caller: the readiness task is one thread of the program,
// and the link's hooks run on the link's worker.
//
// Thread safety: the functions keep no shared state of their own.
#pragma once

#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "cmd/dellwyn-remote/server/firewall.h"
#include "cmd/dellwyn-remote/service/service.h"
#include "logutil/logger.h"

namespace dellwynremote::server {

// Reset of the System service, called in-process with an empty request.
using ResetFunc = std::function<base::Status(const base::Context& ctx)>;

// Opens the firewalld link in up to count attempts (no limit when negative), an interval
// apart: StartFirewalldDbus over the program's executor and link.
using FirewalldStarter = std::function<base::Result<std::shared_ptr<Firewalld>>(
    const base::Context& ctx, int count, base::Duration interval)>;

// Runs until ctx ends. starter is empty in direct mode. On every way out a held link is
// closed (which also ends it when ctx ends).
void ReadinessWorker(const base::Context& ctx, base::Duration interval, base::Chan<bool> readiness,
                     ResetFunc reset, FirewalldStarter starter, logutil::FieldLoggerPtr log,
                     base::TimeSource* time = nullptr);

// Makes up to count attempts (any number when negative) to watch the link and run
// firewalld.sh, the first at once and then one per tick of an interval ticker; the link of the
// first successful attempt, or the last attempt's error, or ctx's error when ctx ends while it
// waits. A failed attempt leaves the link closed. The caller closes a returned link.
base::Result<std::shared_ptr<Firewalld>> StartFirewalldDbus(
    const base::Context& ctx, int count, base::Duration interval,
    std::shared_ptr<service::Executor> executor, std::shared_ptr<Firewalld> link,
    logutil::FieldLoggerPtr log, base::TimeSource* time = nullptr);

}  // namespace dellwynremote::server
