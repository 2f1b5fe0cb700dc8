// Executor and Strand: device tasks are not threads. Each device task is a Strand, a mailbox of
// functions that run one at a time in the order they were posted; an Executor runs the strands
// that have work on a bounded set of threads. An estate of many thousand devices thus costs a
// few threads, not one per device.
//
// Thread safety: Post may be called from any thread. The functions of one strand never run at
// the same time; those of different strands run in parallel, up to the executor's size.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tsydevices::device {

// A first-in first-out queue that holds no memory while it is empty: a registry keeps a queue
// or two per device, nearly all of them empty nearly all the time (a std::deque holds 600 bytes
// even then).
template <typename T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  void push_back(T v) { items_.push_back(std::move(v)); }
  // The first item, taken out; the queue must not be empty.
  T take_front() {
    T v = std::move(items_[head_++]);
    if (empty()) {
      std::vector<T>().swap(items_);
      head_ = 0;
    }
    return v;
  }

 private:
  std::vector<T> items_;
  size_t head_ = 0;
};

class Strand;

class Executor {
 public:
  // At most `threads` strands run at once (at least 1). Threads start on demand and end once
  // they found no work for `linger` (joined by the next schedule or the destruction), so that
  // a wave of work leaves no threads behind; the destruction runs what is queued and joins
  // them all.
  explicit Executor(int threads, std::chrono::milliseconds linger = std::chrono::seconds(2));
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The number of threads running now.
  int Threads();
  // Runs fn once on one of the threads, in its turn with the strands that have work.
  void Post(std::function<void()> fn);

 private:
  friend class Strand;
  void Schedule(std::shared_ptr<Strand> s);
  void Work();
  // Joins the threads that ended for want of work (mu_ held).
  void ReapLocked();

  const int max_;
  const std::chrono::milliseconds linger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Strand>> ready_;
  int threads_ = 0;
  int idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread*> started_;
  std::vector<std::thread::id> ended_;
};

class Strand : public std::enable_shared_from_this<Strand> {
 public:
  explicit Strand(Executor& ex) : ex_(ex) {}
  // Queues fn behind the strand's other functions.
  void Post(std::function<void()> fn);

 private:
  friend class Executor;
  // Runs the queued functions (a bounded batch, so that other strands get their turn).
  void RunSome();

  Executor& ex_;
  std::mutex mu_;
  Fifo<std::function<void()>> queue_;
  bool scheduled_ = false;
};

}  // namespace tsydevices::device
