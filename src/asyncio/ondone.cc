#include "asyncio/ondone.h"

#include <boost/asio/post.hpp>

#include "asyncio/internal.h"

namespace asyncio {

struct DoneHandle::State {
  explicit State(std::function<void()> fn) : call(std::move(fn)) {}
  internal::OnceCall call;
};

DoneHandle PostOnDone(const base::Context& ctx, const AnyExecutor& ex, std::function<void()> fn) {
  auto s = std::make_shared<DoneHandle::State>(std::move(fn));
  // The context's callback only posts (it runs on whatever thread ends the context); the posted
  // handler keeps the state alive and runs the function unless the handle stopped it.
  base::OnDoneHandle h = ctx.OnDone([s, ex] { boost::asio::post(ex, [s] { s->call.Run(); }); });
  return DoneHandle(std::move(h), std::move(s));
}

DoneHandle::~DoneHandle() { Stop(); }

DoneHandle& DoneHandle::operator=(DoneHandle&& other) noexcept {
  if (this != &other) {
    Stop();
    on_done_ = std::move(other.on_done_);
    state_ = std::move(other.state_);
  }
  return *this;
}

bool DoneHandle::Stop() {
  on_done_.Stop();  // waits for a context callback that is posting right now
  if (!state_) return false;
  return state_->call.Cancel();
}

}  // namespace asyncio
