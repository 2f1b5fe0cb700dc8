// Test support: an asynchronous service method (one that answers through a rpcutil::UnaryDone)
// called as a blocking one, so that tests call service code directly.
//
//   base::Result<Resp> r = rpcutil::Await(impl, &Impl::Create, ctx, req);
//
// Thread safety: each call waits on its own; the method may answer from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/strconv.h"
#include "rpcutil/server.h"

namespace rpcutil {

// Calls start(done) and waits for done's answer: what done was called with, the INTERNAL error
// of a completion that was dropped uncalled, or once limit has passed the error "rpcutil: no
// answer within <limit>" (the answer may still come later; it is then dropped).
template <typename Resp, typename Start>
base::Result<Resp> Await(Start&& start, base::Duration limit = std::chrono::seconds(30)) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<Resp>> got;
  };
  auto w = std::make_shared<Wait>();
  start(UnaryDone<Resp>([w](base::Result<Resp> r) {
    std::lock_guard lock(w->mu);
    w->got = std::move(r);
    w->cv.notify_all();
  }));
  std::unique_lock lock(w->mu);
  if (!w->cv.wait_for(lock, limit, [&] { return w->got.has_value(); })) {
    return base::Err("rpcutil: no answer within " + base::FormatDuration(limit));
  }
  return std::move(*w->got);
}

// The same for a method of a service object: Await(impl, &Impl::Method, ctx, req).
template <typename Obj, typename Class, typename Req, typename Resp>
base::Result<Resp> Await(Obj& obj,
                         void (Class::*method)(const base::Context&, const Req&, UnaryDone<Resp>),
                         const base::Context& ctx, const Req& req) {
  return Await<Resp>([&](UnaryDone<Resp> done) { (obj.*method)(ctx, req, std::move(done)); });
}

}  // namespace rpcutil
