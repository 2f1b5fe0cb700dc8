// The manager's publish handlers and the device publisher.
#include <condition_variable>
#include <map>

#include "base/process.h"
#include "base/quote.h"
#include "base/status_code.h"
#include "base/uuid.h"
#include "cmd/tsy-devices/device/limits.h"
#include "cmd/tsy-devices/device/manager.h"

namespace tsydevices::device {

using pellix::tessary::Device_Source;

// Gathers per-device orders in one pass and delivers them to the devices at the same time.
class Manager::DevicePublisher {
 public:
  explicit DevicePublisher(Manager& m) : manager_(m) {}

  void Append(const std::string& id, DevicesPublish_Request order) {
    auto d = manager_.devices_.Get(id);
    if (!d) {
      data_.erase(id);
      return;
    }
    auto& entry = data_[id];
    entry.device = std::move(d);
    entry.orders.push_back(std::move(order));
  }
  size_t Len(const std::string& id) const {
    auto it = data_.find(id);
    return it == data_.end() ? 0 : it->second.orders.size();
  }

  base::Status Publish() {
    struct Results {
      std::mutex mu;
      std::condition_variable cv;
      size_t pending = 0;
      std::vector<base::Error> errors;
    };
    auto results = std::make_shared<Results>();
    results->pending = data_.size();
    for (auto& [id, entry] : data_) {
      manager_.publish(entry.device, std::move(entry.orders), [results](base::Status st) {
        std::lock_guard lock(results->mu);
        if (!st) results->errors.push_back(st.error());
        --results->pending;
        results->cv.notify_all();
      });
    }
    const base::Context& ctx = manager_.cfg_.Context;
    auto wake = ctx.OnDone([results] {
      std::lock_guard lock(results->mu);
      results->cv.notify_all();
    });
    std::unique_lock lock(results->mu);
    results->cv.wait(lock, [&] { return results->pending == 0 || ctx.Done(); });
    // Deliveries still under way when the manager's scope ends answer with its error.
    for (size_t i = 0; i < results->pending; ++i) results->errors.push_back(*ctx.Err());
    if (results->errors.empty()) return base::Ok();
    std::string text;
    for (const auto& e : results->errors) {
      if (!text.empty()) text += " | ";
      text += e.Text();
    }
    return base::Err(std::move(text));
  }

 private:
  struct Entry {
    std::shared_ptr<DeviceTask> device;
    std::vector<DevicesPublish_Request> orders;
  };
  Manager& manager_;
  std::map<std::string, Entry> data_;
};

void Manager::publish(const std::shared_ptr<DeviceTask>& d,
                      std::vector<DevicesPublish_Request> orders,
                      std::function<void(base::Status)> done) {
  if (cfg_.Context.Done()) return done(base::Err(*cfg_.Context.Err()));
  if (!d->Writable()) {
    return done(base::Err("device.Manager.publish unavailable device: " + d->ID()));
  }
  if (d->Scope().Done()) return done(base::Err(*d->Scope().Err()));
  struct Chain : std::enable_shared_from_this<Chain> {
    std::shared_ptr<DeviceTask> device;
    std::vector<DevicesPublish_Request> orders;
    size_t next = 0;
    std::function<void(base::Status)> done;
    void Step() {
      if (next == orders.size()) return done(base::Ok());
      DeviceMessage m;
      m.update = std::move(orders[next++]);
      m.reply = [self = shared_from_this()](base::Status st) {
        if (!st) return self->done(st);
        self->Step();
      };
      device->Deliver(std::move(m));
    }
  };
  auto chain = std::make_shared<Chain>();
  chain->device = d;
  chain->orders = std::move(orders);
  chain->done = std::move(done);
  chain->Step();
}

base::Status Manager::handle(Message& m) {
  switch (m.update.data_case()) {
    case DevicesPublish_Request::kNmapScan:
      return handleNmapScan(m.update);
    case DevicesPublish_Request::kUnavailability:
      return handleUnavailability(m.update);
    case DevicesPublish_Request::kManualMacName:
      return handleManualMacName(m.update);
    default:
      return base::Ok();
  }
}

base::Status Manager::handleNmapScan(const DevicesPublish_Request& order) {
  const NmapScan& scan = order.nmap_scan();
  NodeReference node = NodeReference::From(scan.has_node() ? &scan.node() : nullptr);
  if (!order.has_nmap_scan() || node.Empty()) {
    return base::Err(base::CodeError(base::StatusCode::kInvalidArgument,
                                     "device.Manager.handleNmapScan invalid message"));
  }
  // Refused before anything changes: the view of such a scan could not be built.
  if (auto bad = FindUnviewableTarget(scan)) {
    return base::Err(base::CodeError(base::StatusCode::kInvalidArgument,
                                     "device.Manager.handleNmapScan invalid scan target " +
                                         base::Quote(bad->target) + " for host " + bad->host +
                                         ": IPv4-mapped networks are not supported"));
  }
  // The scan split by MAC address.
  std::map<std::string, NmapScan> split;
  for (const auto& host : scan.response().hosts()) {
    if (host.mac_address().empty()) continue;
    auto [it, made] = split.try_emplace(host.mac_address());
    if (made) it->second = ScanHead(scan);
    *it->second.mutable_response()->add_hosts() = host;
  }
  DevicePublisher pub(*this);
  std::map<std::string, std::string> hosts;
  {
    std::lock_guard lock(mutex_);
    for (const auto& host : scan.response().hosts()) {
      auto it = split.find(host.mac_address());
      if (it == split.end()) continue;
      NmapScan part = std::move(it->second);
      split.erase(it);
      const std::string& mac = host.mac_address();
      std::string owner;
      if (auto o = macs_.find(mac); o != macs_.end()) owner = o->second;
      if (owner.empty() || !devices_.Get(owner)) {
        if (!owner.empty()) removeDeviceMac(owner, mac);
        owner = base::NewUUID();
        macs_[mac] = owner;
        deviceMacs_[owner].push_back(mac);
        Device_State record;
        record.set_id(owner);
        devices_.Put(owner, rwDevice(std::move(record)));
      }
      for (const auto& h : part.response().hosts()) hosts[h.ip_address()] = owner;
      DevicesPublish_Request o;
      *o.mutable_nmap_scan() = std::move(part);
      pub.Append(owner, std::move(o));
    }
    if (auto prev = nmapScanHosts_.find(node); prev != nmapScanHosts_.end()) {
      for (const auto& [ip, id] : prev->second) {
        if (pub.Len(id) > 0) continue;
        DevicesPublish_Request o;
        auto* u = o.mutable_unavailability();
        u->set_id(id);
        Device_Source* src = u->mutable_source();
        src->set_type(Device_Source::TYPE_NMAP_SCAN);
        if (scan.has_updated()) *src->mutable_updated() = scan.updated();
        *src->mutable_node() = node.Proto();
        pub.Append(id, std::move(o));
      }
    }
    if (hosts.empty()) {
      nmapScanHosts_.erase(node);
    } else {
      nmapScanHosts_[node] = std::move(hosts);
    }
  }
  if (!split.empty()) {
    base::Invariant("device.Manager.handleNmapScan expected all scans to be processed");
  }
  return pub.Publish();
}

base::Status Manager::handleUnavailability(const DevicesPublish_Request& order) {
  const std::string& id = order.unavailability().id();
  auto d = devices_.Get(id);
  if (!d) {
    return base::Err(
        base::CodeError(base::StatusCode::kNotFound, "device not found: " + base::Shown(id)));
  }
  DevicesPublish_Request o;
  *o.mutable_unavailability() = order.unavailability();
  struct Result {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> st;
  };
  auto r = std::make_shared<Result>();
  std::vector<DevicesPublish_Request> orders;
  orders.push_back(std::move(o));
  publish(d, std::move(orders), [r](base::Status st) {
    std::lock_guard lock(r->mu);
    r->st = st;
    r->cv.notify_all();
  });
  auto wake = cfg_.Context.OnDone([r] {
    std::lock_guard lock(r->mu);
    r->cv.notify_all();
  });
  std::unique_lock lock(r->mu);
  r->cv.wait(lock, [&] { return r->st.has_value() || cfg_.Context.Done(); });
  if (r->st) return *r->st;
  return base::Err(*cfg_.Context.Err());
}

base::Status Manager::handleManualMacName(const DevicesPublish_Request& order) {
  DevicePublisher pub(*this);
  {
    std::lock_guard lock(mutex_);
    std::map<std::string, Manual_MacName> groups;
    for (const auto& [key, name] : order.manual_mac_name().data()) {
      auto mac = CanonicalMAC(key);
      if (!mac) continue;
      auto owner = macs_.find(*mac);
      if (owner == macs_.end()) continue;
      (*groups[owner->second].mutable_data())[*mac] = name;
    }
    for (const auto& d : devices_.Snapshot()) {
      DevicesPublish_Request o;
      auto g = groups.find(d->ID());
      *o.mutable_manual_mac_name() = g != groups.end() ? g->second : Manual_MacName();
      pub.Append(d->ID(), std::move(o));
    }
  }
  return pub.Publish();
}

}  // namespace tsydevices::device
