// HTTP requests and responses, the Doer interface every HTTP client implements, and request
// creation.
//
// A response body is a stream that the caller reads and closes; closing it before its end
// ends the exchange. A Doer never answers without a body: a response that has none carries
// NoBody().
//
// Thread safety: Request and Response are plain values (a body is for one thread at a time);
// Doer implementations state their own rules (those here are safe for concurrent use).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "httputil/header.h"
#include "httputil/url.h"
#include "httputil/wire.h"  // StatusText, which Response::status carries

namespace httputil {

struct Request {
  std::string method = "GET";
  URL url;
  Header header;
  // The body to send, or nullptr for none. Shared by copies of the request.
  std::shared_ptr<base::Reader> body;
  // The body's length: -1 when unknown (it is then sent in chunks), 0 with no body.
  int64_t content_length = 0;
  // Makes a fresh reader over the same body so that it can be sent again; may be empty.
  std::function<base::Result<std::shared_ptr<base::Reader>>()> get_body;
  // The scope the exchange runs under; ending it aborts the exchange.
  base::Context ctx;

  // A copy that runs under ctx (the URL is copied along with everything else).
  Request WithContext(base::Context c) const;
};

// Makes a request with this method, URL text and body (nullptr: none). A body made by
// BytesBody, or a base::StringReader, gets its length and can be sent again; any other reader
// is sent with an unknown length. The request runs under the background scope.
base::Result<Request> NewRequest(std::string_view method, std::string_view url,
                                 std::shared_ptr<base::Reader> body);

// A reader over bytes held in memory; NewRequest sets the request's length from it and can
// read it again for another attempt.
class BytesBody : public base::StringReader {
 public:
  explicit BytesBody(std::string data) : base::StringReader(data), data_(std::move(data)) {}
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1"
  Header header;
  int64_t content_length = -1;  // -1 when not known
  std::unique_ptr<base::ReadCloser> body;
};

// The marker body of a response without one: reads end at once, closing does nothing.
std::unique_ptr<base::ReadCloser> NoBody();
bool IsNoBody(const base::ReadCloser* body);

class Doer {
 public:
  virtual ~Doer() = default;
  // Sends the request and returns once the answer's header has arrived.
  virtual base::Result<Response> Do(const Request& req) = 0;
};

// Reads a response body to its end and closes it, ignoring errors.
void DrainAndClose(Response& resp);

}  // namespace httputil
