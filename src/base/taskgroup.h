// TaskGroup: named tasks that run on threads of their own under one cancellable scope. The
// first task to end, with or without an error, cancels the scope, so the others wind down;
// Wait then returns the first error that is not a cancellation.
//
// Thread safety: Go, Cancel, Wait and the accessors may be called from any thread, tasks
// included (a task must not call Wait).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

class TaskGroup {
 public:
  using Task = std::function<Status(const Context&)>;
  struct Outcome {
    std::string name;
    Status status;
  };

  explicit TaskGroup(const Context& parent);
  // Cancels the scope and waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The scope the tasks run under.
  const Context& Ctx() const { return ctx_; }

  // Starts fn on a thread of its own under the group's scope. When no thread can be started,
  // the task ends at once with that error (fn does not run), which ends the scope.
  void Go(std::string name, Task fn);
  // Ends the scope without waiting.
  void Cancel();
  // Waits until every task has ended. Returns the first error that is not of the kCanceled
  // kind (in the order the tasks ended), or OK.
  Status Wait();

  // The name of the task that ended first; nullopt while none has.
  std::optional<std::string> First() const;
  // Every ended task's result, in the order they ended.
  std::vector<Outcome> Outcomes() const;
  // The result of the task of this name (the first one ended, if names repeat); nullopt if no
  // such task has ended.
  std::optional<Status> StatusOf(std::string_view name) const;

 private:
  void Finished(std::string name, Status status);

  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;  // guarded by mu_
  std::vector<Outcome> outcomes_;     // guarded by mu_
  size_t running_ = 0;                // guarded by mu_
};

}  // namespace base
