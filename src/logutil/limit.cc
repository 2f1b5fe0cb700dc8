#include "logutil/limit.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logutil/chain.h"

namespace logutil {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kSweepPeriod = 10s;

struct Recount {
  size_t keep;   // times before this index are older than every window
  int64_t wait;  // > 0: the category is silent for this long
};

class Limiter : public std::enable_shared_from_this<Limiter> {
 public:
  Limiter(Windows rates, LimitOptions options) : rates_(std::move(rates)) {
    now_ = options.now ? std::move(options.now) : [] {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    };
    after_ =
        options.after ? std::move(options.after) : [](base::Duration d, std::function<void()> fn) {
          base::AfterFunc(d, std::move(fn));
        };
  }

  int64_t Now() const { return now_(); }

  // Records a message of category at now. Answers true when the message is to be dropped;
  // otherwise *deadline is set when the message filled a window.
  bool Record(const Category& category, int64_t now, std::optional<int64_t>* deadline) {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto d = deadlines_.find(category);
      if (d != deadlines_.end()) {
        if (now < d->second) return true;
        deadlines_.erase(d);
      }
      if (!running_) {
        running_ = true;
        start = true;
      }
      auto [it, inserted] = epochs_.try_emplace(category);
      std::vector<int64_t>& times = it->second;
      times.insert(std::upper_bound(times.begin(), times.end(), now), now);
      Recount r = Count(times, now);
      if (r.keep >= times.size()) {
        epochs_.erase(it);
      } else {
        times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(r.keep));
        if (r.wait > 0) {
          deadlines_[category] = now + r.wait;
          *deadline = now + r.wait;
        }
      }
    }
    if (start) Schedule(base::Duration::zero());
    return false;
  }

 private:
  Recount Count(const std::vector<int64_t>& times, int64_t now) const {
    Recount r{times.size(), 0};
    const size_t len = times.size();
    for (const auto& [window, count] : rates_) {
      const int64_t d = window.count();
      if (d <= 0) continue;  // such a window holds nothing
      size_t first = static_cast<size_t>(std::upper_bound(times.begin(), times.end(), now - d) -
                                         times.begin());
      const int64_t n = std::max<int64_t>(count, 1);  // a count below 1 acts as 1
      if (static_cast<int64_t>(len - first) >= n) {
        int64_t candidate = times[len - static_cast<size_t>(n)] + d - now;
        r.wait = std::max(r.wait, candidate);
      }
      r.keep = std::min(r.keep, first);
    }
    return r;
  }

  void Schedule(base::Duration delay) {
    std::weak_ptr<Limiter> self = weak_from_this();
    after_(delay, [self] {
      if (auto limiter = self.lock()) limiter->Sweep();
    });
  }

  void Sweep() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      const int64_t now = now_();
      for (auto it = epochs_.begin(); it != epochs_.end();) {
        auto d = deadlines_.find(it->first);
        if (d != deadlines_.end() && now >= d->second) deadlines_.erase(d);
        std::vector<int64_t>& times = it->second;
        Recount r = Count(times, now);
        if (r.keep >= times.size()) {
          deadlines_.erase(it->first);
          it = epochs_.erase(it);
          continue;
        }
        times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(r.keep));
        if (r.wait > 0) deadlines_[it->first] = now + r.wait;
        ++it;
      }
      if (epochs_.empty()) {
        running_ = false;
        return;
      }
    }
    Schedule(kSweepPeriod);
  }

  const Windows rates_;
  std::function<int64_t()> now_;
  std::function<void(base::Duration, std::function<void()>)> after_;
  std::mutex mu_;
  bool running_ = false;                                                     // guarded by mu_
  std::unordered_map<Category, std::vector<int64_t>, CategoryHash> epochs_;  // guarded by mu_
  std::unordered_map<Category, int64_t, CategoryHash> deadlines_;            // guarded by mu_
};

base::Value::SysTime TimeOf(int64_t ns) {
  return base::Value::SysTime(
      std::chrono::duration_cast<base::Value::SysTime::duration>(std::chrono::nanoseconds(ns)));
}

class LimitedLogger final : public ChainLogger {
 public:
  LimitedLogger(FieldLoggerPtr logger, std::shared_ptr<Limiter> limiter, CategorizerPtr categorizer)
      : logger_(std::move(logger)),
        limiter_(std::move(limiter)),
        categorizer_(std::move(categorizer)) {}

  bool Log(Level level, std::source_location site, Values values) const override {
    std::optional<Category> category = categorizer_->Categorize(level, site, values);
    if (!category) return false;
    const int64_t now = limiter_->Now();
    std::optional<int64_t> deadline;
    if (limiter_->Record(*category, now, &deadline)) return true;
    if (deadline) {
      const base::Value message[] = {"throttling log message category"};
      logger_
          ->WithFields({
              {"category", category->String()},
              {"deadline", TimeOf(*deadline)},
              {"duration", std::chrono::nanoseconds(*deadline - now)},
              {"log_level", String(level)},
              {"log_args", base::Sprint(values)},
          })
          ->Output(Level::kWarning, std::source_location::current(), message);
    }
    return false;
  }

  // Only a message with a category is counted or dropped.
  bool MayTake(Level level) const override { return categorizer_->MayCategorize(level); }

  ChainLoggerPtr WithError(base::Error err) const override {
    return std::make_shared<LimitedLogger>(logger_, limiter_,
                                           categorizer_->WithError(std::move(err)));
  }
  ChainLoggerPtr WithField(std::string key, base::Value value) const override {
    return std::make_shared<LimitedLogger>(
        logger_, limiter_, categorizer_->WithField(std::move(key), std::move(value)));
  }
  ChainLoggerPtr WithFields(Fields fields) const override {
    return std::make_shared<LimitedLogger>(logger_, limiter_,
                                           categorizer_->WithFields(std::move(fields)));
  }

 private:
  FieldLoggerPtr logger_;
  std::shared_ptr<Limiter> limiter_;
  CategorizerPtr categorizer_;
};

}  // namespace

const Windows& DevicesWindows() {
  static const Windows w = {{1min, 30}, {5min, 50}, {10min, 65}, {25min, 88}, {50min, 100}};
  return w;
}

const Windows& RemoteWindows() {
  static const Windows w = {{1s, 3},     {1min, 30},  {5min, 50},
                            {10min, 65}, {25min, 88}, {50min, 100}};
  return w;
}

ChainLoggerPtr Limit(FieldLoggerPtr logger, Windows windows, CategorizerPtr categorizer,
                     LimitOptions options) {
  return std::make_shared<LimitedLogger>(
      std::move(logger), std::make_shared<Limiter>(std::move(windows), std::move(options)),
      std::move(categorizer));
}

FieldLoggerPtr LimitedChain(FieldLoggerPtr base, Windows windows, LimitOptions options) {
  auto categorizer =
      std::make_shared<IgnoreDebugCategorizer>(std::make_shared<CallerCategorizer>(0));
  ChainLoggerPtr link = Limit(base, std::move(windows), std::move(categorizer), std::move(options));
  return std::make_shared<Chain>(std::move(base), std::vector<ChainLoggerPtr>{std::move(link)});
}

}  // namespace logutil
