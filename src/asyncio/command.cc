#include "asyncio/command.h"

#include <sys/ioctl.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <memory>

#include "asyncio/executor.h"
#include "asyncio/ondone.h"
#include "asyncio/timer.h"
#include "base/child.h"

namespace asyncio {
namespace {

namespace posix = boost::asio::posix;
using boost::system::error_code;

// One run. Every member is used on the run's strand only; the pending operations (the reads,
// the wait on the pidfd) keep the run alive, the context's bridge and the timer only refer to
// it. With copy_after_answer the run answers before its pipes end and keeps done (which may own
// the writers) until they do.
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(const base::Context& ctx, base::Command cmd, std::function<void(base::Status)> done)
      : ctx_(ctx),
        cmd_(std::move(cmd)),
        done_(std::move(done)),
        strand_(Shared().MakeStrand()),
        pipes_{posix::stream_descriptor(strand_), posix::stream_descriptor(strand_)},
        exit_(strand_) {}

  void Post() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->Start(); });
  }

 private:
  void Start() {
    if (auto e = ctx_.Err()) return End(base::Err(*e));
    auto child = base::Child::Start(cmd_);
    if (!child) return End(base::Err(child.error()));
    child_ = std::move(*child);
    error_code ec;
    for (size_t i = 0; i < 2 && !ec; ++i) Take(child_->pipe(i), pipes_[i], ec);
    if (!ec) Take(child_->pidfd(), exit_, ec);
    // Only a full epoll set refuses a descriptor; the child is then killed and reaped.
    if (ec) return End(base::Err(base::RunError("epoll_ctl", cmd_.path, ec.value())));
    exit_.async_wait(posix::descriptor_base::wait_read,
                     boost::asio::bind_executor(
                         strand_, [self = shared_from_this()](error_code) { self->OnExit(); }));
    for (size_t i = 0; i < 2; ++i) {
      if (pipes_[i].is_open()) Read(i);
    }
    on_done_ = PostOnDone(ctx_, strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Kill();
    });
  }

  // Moves fd into d (registering it with the executor's reactor).
  static void Take(base::UniqueFd& fd, posix::stream_descriptor& d, error_code& ec) {
    if (!fd) return;
    d.assign(fd.get(), ec);
    if (!ec) (void)fd.release();
  }

  void Read(size_t i) {
    pipes_[i].async_read_some(boost::asio::buffer(bufs_[i]),
                              boost::asio::bind_executor(
                                  strand_, [self = shared_from_this(), i](error_code ec, size_t n) {
                                    self->OnRead(i, ec, n);
                                  }));
  }

  void OnRead(size_t i, error_code ec, size_t n) {
    if (!pipes_[i].is_open()) return;  // given up after the kill
    if (n > 0 && !child_->Deliver(i, bufs_[i].data(), n)) ec = boost::asio::error::broken_pipe;
    if (ec == boost::asio::error::operation_aborted) ec = {};  // the look at the exit (OnExit)
    if (!ec) {
      // Every byte read so far has been delivered: when the pipe holds none now, all that the
      // child wrote before its exit is copied.
      if (catching_up_[i] && Empty(i)) catching_up_[i] = false;
      Read(i);
      return MaybeEnd();
    }
    pipes_[i].close(ec);
    catching_up_[i] = false;
    MaybeEnd();
  }

  // With an exit grace, the pipes that descendants hold are read until let_go_at() at most;
  // with copy_after_answer, until the child's own output is copied (the pending reads are
  // cancelled so that each pipe is looked at once more), and on after the answer.
  void OnExit() {
    exited_ = true;
    child_->Exited();
    if (auto at = child_->let_go_at(); at && PipesOpen()) {
      let_go_ = At(strand_, *at, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->LetGo();
      });
      if (cmd_.copy_after_answer) {
        for (size_t i = 0; i < 2; ++i) {
          if (!pipes_[i].is_open()) continue;
          catching_up_[i] = true;
          error_code ignored;
          pipes_[i].cancel(ignored);
        }
      }
    }
    MaybeEnd();
  }

  void LetGo() {
    if (ended_ || answered_) return;
    if (cmd_.copy_after_answer) return Answer();
    error_code ignored;
    for (auto& p : pipes_) p.close(ignored);
    MaybeEnd();
  }

  // True when pipe i holds no byte now (or cannot say, which leaves the wait to the grace).
  bool Empty(size_t i) {
    int n = 0;
    return ::ioctl(pipes_[i].native_handle(), FIONREAD, &n) == 0 && n == 0;
  }

  // The context ended: the group goes, and the pipes are read until abandon_at() at most.
  void Kill() {
    if (ended_ || answered_) return;
    child_->Kill();
    if (!PipesOpen()) return;
    abandon_ = At(strand_, child_->abandon_at(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Abandon();
    });
  }

  void Abandon() {
    if (ended_ || answered_ || !PipesOpen()) return;
    child_->Abandon();
    error_code ignored;
    for (auto& p : pipes_) p.close(ignored);
    MaybeEnd();
  }

  bool PipesOpen() const { return pipes_[0].is_open() || pipes_[1].is_open(); }

  void MaybeEnd() {
    if (ended_ || !exited_) return;
    if (!PipesOpen()) {
      if (answered_) return Release();
      return End(child_->Finish(ctx_));
    }
    if (!answered_ && cmd_.copy_after_answer && child_->let_go_at() && !catching_up_[0] &&
        !catching_up_[1]) {
      Answer();
    }
  }

  // With copy_after_answer: done gets the exit's outcome while the pipes stay open; the child is
  // reaped, the context no longer looked at, and the copying goes on until the pipes end.
  void Answer() {
    answered_ = true;
    on_done_.Stop();
    abandon_.Stop();
    let_go_.Stop();
    error_code ignored;
    exit_.close(ignored);
    done_(child_->Finish(ctx_));
  }

  // The pipes of an answered run have ended: done and what it holds go.
  void Release() {
    ended_ = true;
    child_.reset();
    done_ = nullptr;
  }

  void End(base::Status st) {
    ended_ = true;
    on_done_.Stop();
    abandon_.Stop();
    let_go_.Stop();
    error_code ignored;
    for (auto& p : pipes_) p.close(ignored);
    exit_.close(ignored);
    child_.reset();  // reaped by Finish; one that could not be watched is killed and reaped here
    auto done = std::move(done_);
    done(std::move(st));
  }

  const base::Context ctx_;
  const base::Command cmd_;
  std::function<void(base::Status)> done_;
  Strand strand_;
  std::unique_ptr<base::Child> child_;
  std::array<posix::stream_descriptor, 2> pipes_;
  std::array<std::array<char, 16 * 1024>, 2> bufs_;
  posix::stream_descriptor exit_;  // the pidfd
  bool exited_ = false;
  bool ended_ = false;
  bool answered_ = false;              // done has its outcome; the pipes are still copied
  std::array<bool, 2> catching_up_{};  // the child's own output may still be in pipe i
  DoneHandle on_done_;
  Timer abandon_;
  Timer let_go_;  // the end of the exit grace
};

}  // namespace

void RunCommand(const base::Context& ctx, base::Command cmd,
                std::function<void(base::Status)> done) {
  std::make_shared<Run>(ctx, std::move(cmd), std::move(done))->Post();
}

}  // namespace asyncio
