// Client: a program's one shared, re-openable connection to the Corvath appliance, with the
// generated clients of the appliance's APIs bound to it.
//
// The connection is a swappable state. Open builds a complete new state (HTTP client from the
// configuration's ClientProvider, the five generated clients) beside the old one and swaps it
// in under a short lock; a failed open leaves the old state in place. A retired state is not
// torn down at once: requests already running on it may continue for its grace period, after
// which they are cancelled, and its idle connections are closed once every request running on
// it has its answer's header. No thread of the connection outlives Close (or the destructor).
// DoAsync holds no thread while it waits: it takes its state's hold without waiting (a state
// being retired refuses it) and lets go when its answer's header arrives.
//
// Thread safety: Open, Close, Do and the accessors may be called from any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cvapi/http_config.h"
#include "cvapi/omlar/omlar.gen.h"
#include "cvapi/restclient/restclient.h"
#include "cvapi/zem/zem.gen.h"
#include "cvapi/zemkal/zemkal.gen.h"
#include "cvapi/zemmirn/zemmirn.gen.h"
#include "cvapi/zemtsy/zemtsy.gen.h"
#include "httputil/http.h"

namespace cvapi {

using RequestEditorFn = restclient::RequestEditorFn;

struct Config {
  std::optional<base::Context> Context{};  // bounds the connection's life; required
  std::string BaseURL{};                   // "https://" + appliance host; required
  base::Duration GracePeriod{};            // how long a request outlives its state; <= 0: none
  // Builds the HTTP client; absent: the platform's shared default client.
  std::function<base::Result<std::shared_ptr<HTTPClient>>(const base::Context&)> ClientProvider{};
  RequestEditorFn RequestEditor{};  // absent, or added to every generated client
};

class Client final : public httputil::Doer {
 public:
  // A connection that is not open.
  Client();
  // Closes the connection.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A new open connection, or the open's error.
  static base::Result<std::shared_ptr<Client>> New(Config config);

  // Opens, or re-opens with a new configuration; safe while requests run.
  base::Status Open(Config config);
  // Retires the current state; later requests fail as cancelled. Never fails. Returns once
  // the closers of all retired states have ended, that is once every request still waiting
  // for its answer's header has it or was cancelled at the end of its grace period.
  base::Status Close();
  // Sends one request through the current state. Closing the answer's body ends the
  // request's scope; without an open state the request fails as cancelled, unsent.
  base::Result<httputil::Response> Do(const httputil::Request& req) override;
  // The same without waiting: done runs on the shared executor.
  void DoAsync(const httputil::Request& req, httputil::ResponseCallback done) override;

  // The current state's generated clients, or nullptr when the connection is not open.
  std::shared_ptr<zem::ClientInterface> ZEM() const;
  std::shared_ptr<zemtsy::ClientInterface> ZEMTSY() const;
  std::shared_ptr<zemkal::ClientInterface> ZEMKAL() const;
  std::shared_ptr<zemmirn::ClientInterface> ZEMMIRN() const;
  std::shared_ptr<omlar::ClientInterface> OMLAR() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace cvapi
