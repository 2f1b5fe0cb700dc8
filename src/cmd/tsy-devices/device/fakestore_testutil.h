// Test support: an in-memory store with both faces, failure injection and a write log.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/tsy-devices/device/backend.h"

namespace tsydevices::device::testutil {

class FakeStore : public ReadWriteBackend, public ReadOnlyBackend {
 public:
  base::Status Store(const base::Context&, const Device_State& r) override {
    std::lock_guard lock(mu);
    ++stores;
    if (fail_stores > 0) {
      --fail_stores;
      return base::Err("fake store failure");
    }
    records[r.id()] = r;
    written.push_back(r.id());
    return base::Ok();
  }
  base::Status Delete(const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    if (fail_deletes) return base::Err("fake delete failure");
    records.erase(id);
    return base::Ok();
  }
  base::Status Range(const base::Context& ctx, const RecordFunc& fn) override {
    std::vector<Device_State> all;
    {
      std::lock_guard lock(mu);
      if (range_error) return base::Err(*range_error);
      for (const auto& [id, r] : records) all.push_back(r);
    }
    for (auto& r : all) {
      if (ctx.Done()) return base::Err(*ctx.Err());
      fn(std::move(r));
    }
    return base::Ok();
  }
  base::Status Subscribe(const base::Context& ctx, const RecordFunc& fn) override {
    for (;;) {
      std::optional<Device_State> next;
      base::Select({base::RecvCase(feed, [&](std::optional<Device_State> r) { next = r; }),
                    base::DoneCase(ctx)});
      if (!next) return base::Err(ctx.Err().value_or(base::Error("feed closed")));
      fn(std::move(*next));
      if (!applied.Send(ctx, {})) return base::Err(ctx.Err().value_or(base::Canceled()));
    }
  }
  // Hands a subscriber the record and waits until its callback has returned.
  bool Feed(const Device_State& r) { return feed.Send(r) && applied.Recv(); }
  base::Chan<ReadOnlyBackendPtr> ReadOnly() override { return ro; }
  base::Chan<ReadWriteBackendPtr> ReadWrite() override { return rw; }

  size_t Stores() {
    std::lock_guard lock(mu);
    return stores;
  }
  std::optional<Device_State> Get(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = records.find(id);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  void Put(Device_State r) {
    std::lock_guard lock(mu);
    records[r.id()] = std::move(r);
  }

  std::mutex mu;
  std::map<std::string, Device_State> records;
  std::vector<std::string> written;
  size_t stores = 0;
  int fail_stores = 0;
  bool fail_deletes = false;
  std::optional<std::string> range_error;
  base::Chan<ReadOnlyBackendPtr> ro;
  base::Chan<ReadWriteBackendPtr> rw;
  base::Chan<Device_State> feed;
  base::Chan<std::monostate> applied;
};

}  // namespace tsydevices::device::testutil
