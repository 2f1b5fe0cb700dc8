// Test helper: a Writer whose lines are kept in memory, with a fixed JSON time, and waits on
// their arrival.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logutil/adapter.h"
#include "logutil/writer.h"

namespace logutil {

struct Captured {
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::string> lines;  // guarded by mu
  std::shared_ptr<Writer> writer = std::make_shared<Writer>(
      [this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mu);
        lines.emplace_back(line);
        arrived.notify_all();
      },
      [] { return base::Value::SysTime(std::chrono::seconds(1700000000)); });
  FieldLoggerPtr log = NewAdapter(writer);

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(lines, {});
  }
  // The number of lines kept that contain every one of the texts.
  int Count(std::initializer_list<std::string> texts) {
    std::lock_guard<std::mutex> lock(mu);
    return CountLocked(texts);
  }
  // How long WaitFor waits at most.
  std::chrono::seconds limit{30};

  // Waits until n kept lines contain every one of the texts; false when limit passes first.
  bool WaitFor(std::initializer_list<std::string> texts, int n = 1) {
    std::unique_lock<std::mutex> lock(mu);
    return arrived.wait_for(lock, limit, [&] { return CountLocked(texts) >= n; });
  }
  // Every line kept, joined, for a failure message.
  std::string All() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }

 private:
  int CountLocked(std::initializer_list<std::string> texts) const {
    int n = 0;
    for (const auto& l : lines) {
      bool all = true;
      for (const auto& t : texts) all = all && l.find(t) != std::string::npos;
      n += all;
    }
    return n;
  }
};

}  // namespace logutil
