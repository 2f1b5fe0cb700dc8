// Test helper: a Writer whose lines are kept in memory, with a fixed JSON time.
#pragma once

#include <chrono>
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
  std::vector<std::string> lines;
  std::shared_ptr<Writer> writer = std::make_shared<Writer>(
      [this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mu);
        lines.emplace_back(line);
      },
      [] { return base::Value::SysTime(std::chrono::seconds(1700000000)); });
  FieldLoggerPtr log = NewAdapter(writer);

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(lines, {});
  }
};

}  // namespace logutil
