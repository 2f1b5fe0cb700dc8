// An in-memory store for the layer tests: objects are strings with an optional content type;
// every call is counted, and a hook may run inside Store.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/io.h"
#include "objstore/objstore.h"

namespace objstore::testing {

// A string object with a content type.
class MemObject final : public Object {
 public:
  MemObject(std::string data, std::string type) : r_(std::move(data)), type_(std::move(type)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }
  base::Result<int64_t> Seek(int64_t off, int whence) override { return r_.Seek(off, whence); }
  base::Status Close() override {
    ++closes;
    return base::Ok();
  }
  std::string ContentDisposition() override { return ""; }
  std::string ContentType() override { return type_; }
  std::optional<Time> LastModified() override { return std::nullopt; }
  std::string StrongETag() override { return ""; }
  std::string WeakETag() override { return ""; }
  int closes = 0;

 private:
  base::StringReader r_;
  std::string type_;
};

class MemStore : public Interface {
 public:
  base::Result<ObjectPtr> Load(const base::Context&, std::string_view key) override {
    std::lock_guard lock(mu);
    ++loads;
    if (load_error) return base::Err(*load_error);
    auto it = data.find(std::string(key));
    if (it == data.end()) return ObjectPtr();
    return ObjectPtr(std::make_unique<MemObject>(it->second, content_type));
  }
  base::Status Store(const base::Context& ctx, std::string_view key,
                     base::Reader* content) override {
    if (hook) {
      if (auto s = hook(ctx, key, content); !s) return s;
    }
    std::string body;
    if (content) {
      char buf[8192];
      for (;;) {
        auto n = content->Read(buf, sizeof buf);
        if (!n) {
          if (n.error().Is(base::ErrorKind::kEOF)) break;
          return base::Err(n.error());
        }
        body.append(buf, *n);
        if (limit >= 0 && static_cast<int64_t>(body.size()) > limit) {
          return base::Err(UnsupportedObjectError(base::Error("too large for " + name)));
        }
      }
    }
    std::lock_guard lock(mu);
    ++stores;
    if (content) {
      data[std::string(key)] = body;
    } else {
      data.erase(std::string(key));
    }
    return base::Ok();
  }

  std::mutex mu;
  std::string name = "mem";
  std::map<std::string, std::string> data;
  std::string content_type;
  std::optional<base::Error> load_error;
  int64_t limit = -1;  // above this many bytes (after reading one more) the store declines
  std::function<base::Status(const base::Context&, std::string_view, base::Reader*)> hook;
  int loads = 0, stores = 0;
};

}  // namespace objstore::testing
