// HTTP requests and responses, the Doer interface every HTTP client implements, and request
// creation.
//
// A response body is a stream that the caller reads and closes; closing it before its end
// ends the exchange. A Doer never answers without a body: a response that has none carries
// NoBody().
//
// Asynchronous forms (DoAsync, ReadAsync, ReadAllAsync) hold no thread while they wait: their
// completions run on the shared executor (asyncio::Shared()), never inside the call that
// started them, and must not block.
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

using BytesCallback = std::function<void(base::Result<std::string>)>;

// A source of bytes read without waiting: the asynchronous read of a response body, and a
// request body streamed from elsewhere (an upload that a server reads from its client).
class AsyncReader {
 public:
  virtual ~AsyncReader() = default;
  // Reads at most max bytes (at least one is asked for): done gets one byte or more, or
  // base::EndOfFile() at the end, or the error. One read at a time. done may run on any
  // thread, but not inside this call, and must not block.
  virtual void ReadAsync(size_t max, BytesCallback done) = 0;
};

struct Request {
  std::string method = "GET";
  URL url;
  Header header;
  // The body to send, or nullptr for none. Shared by copies of the request.
  std::shared_ptr<base::Reader> body;
  // Instead of body: a body streamed from an asynchronous source, read while the exchange
  // sends it (DoAsync refuses a blocking body reader that is not in memory). Shared by copies.
  std::shared_ptr<AsyncReader> async_body;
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

using ResponseCallback = std::function<void(base::Result<Response>)>;

class Doer {
 public:
  virtual ~Doer() = default;
  // Sends the request and returns once the answer's header has arrived.
  virtual base::Result<Response> Do(const Request& req) = 0;
  // Sends the request without waiting: done runs on the shared executor once the answer's
  // header has arrived or the exchange has failed (when the request's scope ends first, with
  // the scope's error). The body streams as with Do. This default refuses (kUnsupported): a
  // doer that can wait without a thread overrides it.
  virtual void DoAsync(const Request& req, ResponseCallback done);
};

// Calls done with r on the shared executor: for an answer known at once (an error found
// before anything was sent), so that done never runs inside the call that was given it.
void DeliverAsync(ResponseCallback done, base::Result<Response> r);

// Reads at most max bytes of a response body without waiting, as AsyncReader::ReadAsync says;
// done runs on the shared executor. A body that has no asynchronous read of its own (an answer
// held in memory, NoBody()) is read at once. Closing or destroying the body while a read is
// pending completes that read with an error.
void ReadAsync(base::ReadCloser& body, size_t max, BytesCallback done);

// The error of a body longer than the limit of ReadAll or ReadAllAsync carries this detail.
struct BodyTooLong : base::ErrorDetail {
  size_t limit = 0;
};

// Reads a whole answer body (a small one: JSON) on the calling thread; the bytes, or the read's
// error, or an error with a BodyTooLong detail when the body is longer than limit bytes. The
// body is not closed.
base::Result<std::string> ReadAll(base::ReadCloser& body, size_t limit);

// Reads a whole answer body (a small one: JSON) and closes it; done, on the shared executor,
// gets the bytes, or the read's error, or an error with a BodyTooLong detail when the body is
// longer than limit bytes.
void ReadAllAsync(Response resp, size_t limit, BytesCallback done);
// The same over any asynchronous source, which is let go before done runs.
void ReadAllAsync(std::shared_ptr<AsyncReader> source, size_t limit, BytesCallback done);

// Reads a response body to its end and closes it, ignoring errors.
void DrainAndClose(Response& resp);
// The same without waiting (for a body read by no one else); nothing tells its end.
void DrainAndCloseAsync(Response resp);

}  // namespace httputil
