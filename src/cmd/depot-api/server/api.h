// API: the HTTP face of an object store. The path of the request URL (percent-decoded) is the
// object's key: GET and HEAD read it (with entity tags, content types, conditional and range
// requests), POST stores the request body under it as a stream, DELETE removes it; any other
// method answers 501. Every answer carries "Cache-Control: public, no-cache". A failed read or
// store answers 400 with the error's text, a missing object 404 "Not Found", a store or delete
// 200 "OK".
//
// An answer never shows the server's own paths: in the text of a failure, a path below the local
// store's root reads as the part of the key space it stands for (a store's temporary file as the
// key it was written for), the root itself as "/", and a temporary copy of an upload as the key.
// A failure whose answer so leaves something out is logged whole.
//
// A key's "." and ".." segments are resolved before the store sees it, as the local store
// resolves them (/f/./x and /f/a/../x are /f/x), so that an object is read, stored and listed
// under one key; a key that leaves the key space ("/../x") is refused with 400 "not a
// subdirectory of the root path: " and the key so resolved. Keys holding a NUL byte, bytes that
// are not UTF-8, or naming a store's temporary file are refused with 400 before the store sees
// them: they would name another file than the key says or corrupt the directory indexes.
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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpserve/server.h"
#include "logutil/logger.h"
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
  // The server's folders that answers do not show: the local store's root (as configured, and in
  // clean form), and the folder of the temporary copies of uploads ("objstore-..." files).
  std::vector<std::string> Roots;
  std::string TempDir;
  // Where a failure is logged whole when its answer leaves paths out ("load error" or "store
  // error", a warning with the key); none when absent.
  logutil::FieldLoggerPtr Logger;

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
  // The text of a failure for the answer to a request for key; logged whole (as what) when the
  // answer leaves paths out.
  std::string Answer(const base::Error& err, std::string_view key, const char* what) const;
};

// The key the store is asked for: key with its "." and ".." segments resolved (a trailing "/"
// kept; a key without such segments unchanged), or the refusal of a key that must not reach the
// store.
base::Result<std::string> CheckKey(std::string_view key);

// text with the server's paths shown as the key space shows them (see the top of this file):
// below one of roots as the key's path there, one of roots as "/", a store's temporary file as
// key, a temporary copy in temp_dir as key.
std::string WithoutServerPaths(std::string_view text, std::string_view key,
                               const std::vector<std::string>& roots, std::string_view temp_dir);

}  // namespace depotapi::server
