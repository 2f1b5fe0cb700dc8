#include "brask/runner.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace brask {

namespace internal {

namespace {

using namespace std::chrono_literals;

// How long a finished thread waits for another function.
constexpr auto kLinger = 500ms;
// How long a normal exit waits for running functions.
constexpr auto kExitWait = 10s;

struct Thread {
  std::thread t;
  std::condition_variable cv;
  std::function<void()> fn;  // set by Go to hand the thread its next function
  bool quit = false;         // set by Shutdown to end the idle thread
  std::list<Thread>::iterator self;
};

// The runner's thread running this code, or null.
thread_local Thread* current = nullptr;

void Join(std::list<Thread>& threads) {
  for (Thread& t : threads) t.t.join();
  threads.clear();
}

struct Runner {
  std::mutex mu;
  std::condition_variable changed;  // a function returned
  std::list<Thread> threads;        // every thread not yet taken to be joined
  std::vector<Thread*> idle;        // most recently finished last: they are reused first
  std::vector<Thread*> ended;       // ended by themselves, not yet joined
  // Functions handed over when the system refused a new thread; the next thread that finishes
  // a function takes them, in order.
  std::deque<std::function<void()>> backlog;
  int running = 0;       // functions handed over that have not returned
  bool guarded = false;  // the exit guard is registered
  pid_t pid = 0;         // the process that registered it

  void Loop(Thread* self) {
    current = self;
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = std::move(self->fn);
      self->fn = nullptr;
    }
    for (;;) {
      fn();
      fn = nullptr;
      std::unique_lock lock(mu);
      --running;
      changed.notify_all();
      if (!backlog.empty()) {
        fn = std::move(backlog.front());
        backlog.pop_front();
        continue;
      }
      idle.push_back(self);
      self->cv.wait_for(lock, kLinger, [&] { return self->fn != nullptr || self->quit; });
      if (self->fn) {
        fn = std::move(self->fn);
        self->fn = nullptr;
        continue;
      }
      if (!self->quit) {
        // Not reused in time: end, and leave the join to the next Go or Shutdown. A thread
        // told to quit was taken by Shutdown, which joins it.
        std::erase(idle, self);
        ended.push_back(self);
      }
      return;
    }
  }

  // With mu held: moves the threads that ended by themselves into out.
  void TakeEnded(std::list<Thread>& out) {
    for (Thread* t : ended) out.splice(out.end(), threads, t->self);
    ended.clear();
  }

  // With mu held: tells the idle threads to end and moves them into out.
  void TakeIdle(std::list<Thread>& out) {
    for (Thread* t : idle) {
      t->quit = true;
      t->cv.notify_one();
      out.splice(out.end(), threads, t->self);
    }
    idle.clear();
  }

  // Without ctx (at exit, when the runtime's static objects may be gone already) it waits
  // until the time point only.
  base::Status Shutdown(const base::Context* ctx, std::optional<base::TimePoint> until) {
    const int own = current != nullptr ? 1 : 0;  // the caller's own function, if any
    base::OnDoneHandle wake;
    if (ctx) {
      wake = ctx->OnDone([this] {
        std::lock_guard lock(mu);
        changed.notify_all();
      });
    }
    for (;;) {
      std::list<Thread> taken;
      bool quiet;
      {
        std::unique_lock lock(mu);
        auto done = [&] { return running <= own || (ctx && ctx->Done()); };
        if (until) {
          changed.wait_until(lock, *until, done);
        } else {
          changed.wait(lock, done);
        }
        quiet = running <= own;
        TakeEnded(taken);
        TakeIdle(taken);
      }
      bool any = !taken.empty();
      Join(taken);
      if (!quiet) {
        if (ctx && ctx->Err()) return base::Err(*ctx->Err());
        return base::Err("brask: functions still running", base::ErrorKind::kDeadlineExceeded);
      }
      // Functions started meanwhile may have made new threads: go round until none is left.
      if (!any) return base::Ok();
    }
  }
};

Runner& TheRunner() {
  static Runner* r = new Runner;  // never destroyed: the exit guard and late calls use it
  return *r;
}

void ExitGuard() {
  Runner& r = TheRunner();
  if (getpid() != r.pid) return;  // a forked child: the threads are its parent's
  if (auto st = r.Shutdown(nullptr, base::Clock::now() + kExitWait); !st) {
    std::fputs("brask: functions still running at exit\n", stderr);
  }
}

}  // namespace

void Go(std::function<void()> fn) {
  Runner& r = TheRunner();
  std::list<Thread> ended;
  {
    std::lock_guard lock(r.mu);
    ++r.running;
    if (!r.idle.empty()) {
      Thread* t = r.idle.back();
      r.idle.pop_back();
      t->fn = std::move(fn);
      t->cv.notify_one();
    } else {
      if (!r.guarded) {
        r.guarded = true;
        r.pid = getpid();
        std::atexit(ExitGuard);
      }
      Thread& t = r.threads.emplace_back();
      t.self = std::prev(r.threads.end());
      t.fn = std::move(fn);
      // Started under the lock, so that the thread object is set before anyone joins it.
      if (auto started = base::StartThread("brask", [&r, &t] { r.Loop(&t); })) {
        t.t = std::move(*started);
      } else {
        // No thread for it now: it waits for the next thread that finishes a function.
        r.backlog.push_back(std::move(t.fn));
        r.threads.erase(t.self);
      }
    }
    r.TakeEnded(ended);
  }
  Join(ended);
}

}  // namespace internal

base::Status Shutdown(const base::Context& ctx) {
  return internal::TheRunner().Shutdown(&ctx, std::nullopt);
}

}  // namespace brask
