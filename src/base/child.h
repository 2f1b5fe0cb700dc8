// Child: one started run of a Command, from its start to its reaping. These are the steps that
// every runner of a Command shares (Command::Run's poll loop on the calling thread, and
// asyncio::RunCommand on the shared executor), so that both start, kill, reap and report a child
// the same way:
//   1. Start: the output pipes, the spawn with the descriptor and signal rules, the pidfd.
//   2. The runner reads the pipes and hands each read to Deliver; the pidfd becomes readable
//      once the child has exited.
//   3. When the run's context ends: Kill (the whole process group); the runner then reads the
//      pipes until abandon_at() at the latest, and gives up on those still open (Abandon): a
//      grandchild that left the group may hold them for good.
//   4. Once the child has exited by itself (Exited), with the command's exit_grace: the runner
//      closes the pipes still open at let_go_at() (a background job of the child's holds them).
//   5. Once the child has exited and both pipes are closed: Finish reaps the child and maps how
//      it ended to Command::Run's errors.
// The child is reaped only by Finish (or the destructor), so its process-group id cannot be
// reused while a runner may still signal it.
//
// Thread safety: one runner at a time (a thread, or one strand).
#pragma once

#include <sys/types.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "base/command.h"
#include "base/unique_fd.h"

namespace base {

// "<op> <path>: <reason>": a failed system call of a run.
Error RunError(std::string_view op, std::string_view path, int err);

class Child {
 public:
  // Starts cmd. Errors: "pipe <path>: <reason>", "exec <path>: <reason>" (the spawn failed),
  // "pidfd_open <path>: <reason>" (the child is then killed and reaped). The context is not
  // looked at.
  static Result<std::unique_ptr<Child>> Start(const Command& cmd);
  // Kills and reaps a child that Finish has not reaped (waiting for it to die).
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The reading ends of the output pipes: [0] carries standard output (and standard error too
  // when one writer takes both), [1] standard error; a stream that goes to /dev/null has none.
  // The runner reads them, closes them at their end, or takes them over (release).
  UniqueFd& pipe(size_t i) { return pipes_[i]; }
  // Readable once the child has exited; the runner may take it over (release).
  UniqueFd& pidfd() { return pidfd_; }

  // Hands n bytes read from pipe i to its writer. False when the writer failed: the runner then
  // closes that pipe (the child's later writes to it fail), and the writer's error is the run's
  // unless the child fails too.
  bool Deliver(size_t i, const char* data, size_t n);
  // SIGKILL to the child's process group; the first call only.
  void Kill();
  bool killed() const { return killed_; }
  // The time after the kill when the runner gives up on the pipes: the kill's time plus the
  // command's wait_delay.
  TimePoint abandon_at() const { return kill_time_ + wait_delay_; }
  // Records that pipes were still open at abandon_at(), and closes those the child still holds.
  void Abandon();
  // Records the child's exit (its pidfd became readable); the first call only.
  void Exited();
  // With the command's exit_grace, once the child has exited before any kill: the exit's time
  // plus the grace, when the runner closes the pipes still open; none otherwise (after a kill,
  // abandon_at() bounds the wait). Closing them then changes nothing in Finish's answer.
  std::optional<TimePoint> let_go_at() const;

  // Reaps the child (waiting for its end, so call it once the child has exited) and maps how it
  // ended, with ctx's error where the run killed it, to the errors listed on Command::Run, or
  // "wait <path>: <reason>".
  Status Finish(const Context& ctx);

 private:
  explicit Child(const Command& cmd);

  std::string path_;
  std::array<Writer*, 2> writers_{};
  Duration wait_delay_;
  std::optional<Duration> exit_grace_;
  std::optional<TimePoint> exit_time_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::array<UniqueFd, 2> pipes_;
  UniqueFd pidfd_;
  bool killed_ = false;
  TimePoint kill_time_{};
  bool abandoned_ = false;
  std::optional<Error> copy_err_;
};

}  // namespace base
