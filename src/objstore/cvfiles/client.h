// Client: the appliance's file store (its files API) as an object store. One object per key in
// a namespace: HEAD checks for it, POST creates it, PUT replaces it, DELETE removes it, and GET
// reads it. Loaded objects are lazy: a load costs one HEAD, the content is fetched by GET when it
// is first read, forward seeks skip bytes and backward seeks fetch again.
//
// Thread safety: a Client holds no state of its own and may be used by many threads. A loaded
// object serialises its own operations and may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "httputil/http.h"
#include "objstore/objstore.h"

namespace cvfiles {

// The one-operation HTTP doer requests are sent through (the appliance connection).
using HTTPDoer = httputil::Doer;

// "https://" + host + "/api/v3/files"; an empty host stops the process.
std::string Address(std::string_view host);

class Client : public objstore::Interface {
 public:
  // The doer; the platform's default client when null.
  std::shared_ptr<HTTPDoer> Doer;
  // The files API's base URL, as Address makes it.
  std::string Address;
  // Non-empty, without "/".
  std::string Namespace;
  // The largest content stored, in bytes; below 0: no limit; 0: only empty content. Larger
  // content is declined with objstore::UnsupportedObjectError.
  int64_t MaxBytes = -1;

  // HEAD of the key: not found on 404; an object whose content is fetched on first read on 200.
  base::Result<objstore::ObjectPtr> Load(const base::Context& ctx, std::string_view key) override;
  // With content: HEAD, then PUT when the key exists or POST when it does not. Without: DELETE
  // (404 is success).
  base::Status Store(const base::Context& ctx, std::string_view key,
                     base::Reader* content) override;

  // The URL of a key. Stops the process on an empty or unparsable address or an invalid
  // namespace.
  std::string KeyURL(std::string_view key) const;

  // One request of the store: method, key, body (nullptr: none) under ctx, through the
  // response cache when ctx carries one.
  base::Result<httputil::Response> Do(const base::Context& ctx, std::string_view method,
                                      std::string_view key, base::Reader* body) const;
};

namespace internal {

// Reads at most n + 1 bytes from r; once more than n were read it answers err.
class LimitedReader final : public base::Reader {
 public:
  LimitedReader(base::Reader& r, int64_t n, base::Error err) : r_(r), n_(n), err_(std::move(err)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  base::Reader& r_;
  int64_t n_;
  base::Error err_;
};

// An HTTP date in any of the three forms of HTTP/1.1.
base::Result<objstore::Time> ParseHTTPDate(std::string_view text);

}  // namespace internal

}  // namespace cvfiles
