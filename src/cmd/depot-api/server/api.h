// API: the HTTP face of an object store. The path of the request URL (percent-decoded) is the
// object's key: GET and HEAD read it (with entity tags, content types, conditional and range
// requests), POST stores the request body under it as a stream, DELETE removes it; any other
// method answers 501. Every answer carries "Cache-Control: public, no-cache". A failed read or
// store answers 400 with the error's text, a missing object 404 "Not Found", a store or delete
// 200 "OK".
//
// Keys holding a "." or ".." segment, a NUL byte, bytes that are not UTF-8, or naming a store's
// temporary file are refused with 400 before the store sees them: they would name another file
// than the key says or corrupt the directory indexes.
//
// Each request works under a scope of its own of at most 30 minutes that a client going away
// does not end (only the server's stop does).
//
// GET and HEAD are answered on the connection's own thread when the object loads without waiting
// (see objstore::WithoutWaiting); otherwise, like every other request, by a handler task that
// starts on the call pool (httpserve/server.h): a POST's body goes from the socket into the
// store as it comes, and a client that stalls holds no thread.
//
// Thread safety: one API serves any number of requests at once; its fields must not change
// while it serves.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "httpserve/server.h"
#include "objstore/objstore.h"

namespace depotapi::server {

// Gives a GET's scope its response cache: the derived scope and the function that ends it.
using ConfigureCacheFunc =
    std::function<std::pair<base::Context, base::CancelFunc>(const base::Context&)>;
// Stores a body under the request's key.
using StoreFunc = std::function<base::Status(const base::Context&, base::Reader*)>;
// Takes over a resumable upload and writes the whole response.
using ResumableFunc = std::function<void(const base::Context&, const StoreFunc&,
                                         httpserve::ResponseWriter&, httpserve::Request&)>;

class API : public httpserve::Handler {
 public:
  std::shared_ptr<objstore::Interface> Data;
  // Required.
  ConfigureCacheFunc ConfigureCache;
  // Optional; used for POST requests with a "resumableIdentifier" query parameter.
  ResumableFunc Resumable;

  void ServeHTTP(httpserve::ResponseWriter& w, httpserve::Request& r) override;
  bool ServeWithoutWaiting(httpserve::ResponseWriter& w, httpserve::Request& r) override;

  // Sets the headers every answer carries; true when the request is answered already.
  bool MiddlewareHandler(httpserve::ResponseWriter& w, httpserve::Request& r);
  void GetHandler(httpserve::ResponseWriter& w, httpserve::Request& r);
  void PostHandler(httpserve::ResponseWriter& w, httpserve::Request& r);
  void DeleteHandler(httpserve::ResponseWriter& w, httpserve::Request& r);

 private:
  // GET and HEAD; with no_wait, false (nothing answered) when the load would wait.
  bool Get(httpserve::ResponseWriter& w, httpserve::Request& r, bool no_wait);
};

// The refusal of a key that must not reach the store, or OK.
base::Status CheckKey(std::string_view key);

}  // namespace depotapi::server
