// The tessary services over a real loopback connection.
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asyncio/executor.h"
#include "base/chan.h"
#include "pellix/tessary/auth.h"
#include "pellix/tessary/devices.h"
#include "pellix/tessary/remote.h"
#include "rpcutil/bidi.h"
#include "rpcutil/testutil/loopback.h"

namespace pellix::tessary {
namespace {

using namespace std::chrono_literals;
using rpcutil::testutil::Loopback;

// A latch with a bounded wait.
class Signal {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds d = 5000ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Calls a unary method with raw request bytes.
grpc::Status RawCall(Loopback& lb, const std::string& method, const std::string& bytes) {
  grpc::Slice slice(bytes);
  grpc::ByteBuffer req(&slice, 1), resp;
  grpc::ClientContext c;
  grpc::internal::RpcMethod m(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(lb.Channel().get(),
                                                                               m, &c, req, &resp);
}

// Request bytes that no message parses from: a field longer than the bytes left.
const std::string kCutShort(
    "\x0a\x05"
    "ab",
    4);

struct RawCase {
  std::string method, type;
};

// Each method answers bytes that do not parse with INVALID_ARGUMENT naming the request type.
void ExpectUnparseableRefused(Loopback& lb, const std::string& service,
                              const std::vector<RawCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    grpc::Status st = RawCall(lb, "/pellix.tessary." + service + "/" + tc.method, kCutShort);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "rpcutil: cannot parse the request as " + tc.type);
  }
}

template <typename T>
void ExpectUnimplemented(const base::Result<T>& r, const std::string& method) {
  ASSERT_FALSE(r.has_value()) << method;
  EXPECT_EQ(r.error().Code(), grpc::StatusCode::UNIMPLEMENTED) << method;
  EXPECT_EQ(r.error().Text(),
            "rpc error: code = Unimplemented desc = method " + method + " not implemented");
}

// --- Auth

class ValidateOnly : public UnimplementedAuthServer {
 public:
  base::Result<ValidateTokenResponse> ValidateToken(const base::Context&,
                                                    const ValidateTokenRequest& req) override {
    ValidateTokenResponse resp;
    if (req.token() == "good") resp.set_valid(true);
    if (req.token() == "refused") {
      return base::Err(rpcutil::CodeError(grpc::StatusCode::PERMISSION_DENIED, "bad signature"));
    }
    if (req.token() == "broken") return base::Err("token parser: unexpected end");
    return resp;  // any other token: an answer with valid false
  }
};

TEST(AuthServiceTest, UnprovidedMethodsAnswerUnimplemented) {
  ValidateOnly impl;
  std::unique_ptr<grpc::Service> svc;
  Loopback lb([&](grpc::ServerBuilder& b) { svc = RegisterAuthServer(b, impl); });
  ASSERT_TRUE(lb.ok());
  auto client = NewAuthClient(lb.Channel());
  auto ctx = base::Background();
  ExpectUnimplemented(client->CreateToken(ctx, {}), "CreateToken");
  ExpectUnimplemented(client->RefreshToken(ctx, {}), "RefreshToken");
  auto ok = client->ValidateToken(ctx, {});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_FALSE(ok->valid());
  EXPECT_EQ(ok->reason(), "");
}

TEST(AuthServiceTest, RequestsThatDoNotParseAreInvalidArgument) {
  ValidateOnly impl;
  std::unique_ptr<grpc::Service> svc;
  Loopback lb([&](grpc::ServerBuilder& b) { svc = RegisterAuthServer(b, impl); });
  ASSERT_TRUE(lb.ok());
  ExpectUnparseableRefused(lb, "Auth",
                           {{"CreateToken", "pellix.tessary.CreateTokenRequest"},
                            {"ValidateToken", "pellix.tessary.ValidateTokenRequest"},
                            {"RefreshToken", "pellix.tessary.RefreshTokenRequest"}});
  // A text field that is no UTF-8 does not parse either; well-formed bytes reach the server.
  EXPECT_EQ(RawCall(lb, "/pellix.tessary.Auth/ValidateToken", std::string("\x0a\x02\xff\xfe", 4))
                .error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  grpc::Status refused = RawCall(lb, "/pellix.tessary.Auth/ValidateToken", "\x0a\x07refused");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error_message(), "bad signature");
}

TEST(AuthServiceTest, TokenIsGoodOnlyWithAnAnswerThatSaysValid) {
  ValidateOnly impl;
  std::unique_ptr<grpc::Service> svc;
  Loopback lb([&](grpc::ServerBuilder& b) { svc = RegisterAuthServer(b, impl); });
  ASSERT_TRUE(lb.ok());
  auto client = NewAuthClient(lb.Channel());
  struct Case {
    const char* token;
    bool good;
    std::optional<int> code;
    const char* text;
  };
  const Case cases[] = {
      {"good", true, std::nullopt, ""},
      {"other", false, std::nullopt, "tessary.ValidateToken token not valid"},
      {"refused", false, grpc::StatusCode::PERMISSION_DENIED,
       "rpc error: code = PermissionDenied desc = bad signature"},
      {"broken", false, grpc::StatusCode::UNKNOWN,
       "rpc error: code = Unknown desc = token parser: unexpected end"},
  };
  for (const auto& c : cases) {
    auto st = ValidToken(*client, base::Background(), c.token);
    EXPECT_EQ(st.has_value(), c.good) << c.token;
    if (st) continue;
    EXPECT_EQ(st.error().Code(), c.code) << c.token;
    EXPECT_EQ(st.error().Text(), c.text) << c.token;
  }

  auto unreachable = NewAuthClient(rpcutil::testutil::UnreachableChannel());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  auto st = ValidToken(*unreachable, ctx, "good");
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Code(), grpc::StatusCode::UNAVAILABLE);
}

// CreateToken and RefreshToken wait on the appliance without holding a thread: each answers
// through its completion, later and from another thread; while both are held, ValidateToken
// (asked once per proxied request, on the framework's own thread) is answered.
class HeldAuth final : public ValidateOnly {
 public:
  void CreateToken(const base::Context&, const CreateTokenRequest&,
                   rpcutil::UnaryDone<CreateTokenResponse> done) override {
    (void)creates.TrySend(std::move(done));
  }
  void RefreshToken(const base::Context&, const RefreshTokenRequest&,
                    rpcutil::UnaryDone<RefreshTokenResponse> done) override {
    (void)refreshes.TrySend(std::move(done));
  }
  base::Chan<rpcutil::UnaryDone<CreateTokenResponse>> creates{1};
  base::Chan<rpcutil::UnaryDone<RefreshTokenResponse>> refreshes{1};
};

TEST(AuthServiceTest, TokenCallsAnswerThroughTheirCompletion) {
  HeldAuth impl;
  std::unique_ptr<grpc::Service> svc;
  Loopback lb([&](grpc::ServerBuilder& b) { svc = RegisterAuthServer(b, impl); });
  ASSERT_TRUE(lb.ok());
  auto client = NewAuthClient(lb.Channel());
  auto [limit, cancel] = base::WithTimeout(base::Background(), 20s);
  std::optional<base::Result<CreateTokenResponse>> created;
  std::optional<base::Result<RefreshTokenResponse>> refreshed;
  std::thread create([&] { created = client->CreateToken(limit, {}); });
  std::thread refresh([&] { refreshed = client->RefreshToken(limit, {}); });
  auto create_done = impl.creates.Recv(limit);
  auto refresh_done = impl.refreshes.Recv(limit);
  EXPECT_TRUE(ValidToken(*client, limit, "good").has_value());
  if (create_done) {
    CreateTokenResponse r;
    r.set_token("t1");
    std::thread([d = *create_done, r] { d(r); }).join();
  }
  if (refresh_done) {
    std::thread([d = *refresh_done] {
      d(base::Err(rpcutil::CodeError(grpc::StatusCode::PERMISSION_DENIED, "permission denied")));
    }).join();
  }
  create.join();
  refresh.join();
  cancel();
  ASSERT_TRUE(create_done && refresh_done) << "a held call never reached the service";
  ASSERT_TRUE(created && *created) << created->error().Text();
  EXPECT_EQ((*created)->token(), "t1");
  ASSERT_TRUE(refreshed && !*refreshed);
  EXPECT_EQ(refreshed->error().Text(),
            "rpc error: code = PermissionDenied desc = permission denied");
}

// --- Devices

class StatusOnly : public UnimplementedDevicesServer {
 public:
  base::Result<DevicesStatus_Response> Status(const base::Context&,
                                              const DevicesStatus_Request&) override {
    DevicesStatus_Response resp;
    resp.set_ready(true);
    return resp;
  }
};

class TwoDevices : public StatusOnly {
 public:
  // Both views in one batch that ends the call.
  class Source final : public Devices_RangeSource {
   public:
    void Next(const base::Context&, size_t,
              std::function<void(rpcutil::Batch<grpc::ByteBuffer>)> give) override {
      rpcutil::Batch<grpc::ByteBuffer> batch;
      for (const char* id : {"d1", "d2"}) {
        Device view;
        view.set_id(id);
        batch.messages.push_back(*EncodeRange(view));
      }
      batch.end = base::Ok();
      give(std::move(batch));
    }
  };
  base::Result<std::unique_ptr<Devices_RangeSource>> Range(const base::Context&,
                                                           const DevicesRange_Request&) override {
    return std::make_unique<Source>();
  }
};

std::vector<std::string> RangeIds(Devices::Stub& stub, grpc::Status* status) {
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 5s);
  auto reader = stub.Range(&cc, DevicesRange_Request());
  std::vector<std::string> ids;
  DevicesRange_Response resp;
  for (int i = 0; i < 100 && reader->Read(&resp); ++i) ids.push_back(resp.device().id());
  *status = reader->Finish();
  return ids;
}

TEST(DevicesServiceTest, UnprovidedMethodsAnswerUnimplemented) {
  StatusOnly impl;
  std::unique_ptr<grpc::Service> svc;
  Loopback lb([&](grpc::ServerBuilder& b) { svc = RegisterDevicesServer(b, impl); });
  ASSERT_TRUE(lb.ok());
  auto stub = Devices::NewStub(lb.Channel());

  struct Case {
    const char* method;
    std::function<grpc::Status(grpc::ClientContext*)> call;
  };
  const Case cases[] = {
      {"Publish",
       [&](grpc::ClientContext* cc) {
         DevicesPublish_Response r;
         return stub->Publish(cc, {}, &r);
       }},
      {"Delete",
       [&](grpc::ClientContext* cc) {
         DevicesDelete_Response r;
         return stub->Delete(cc, {}, &r);
       }},
      {"Load",
       [&](grpc::ClientContext* cc) {
         DevicesLoad_Response r;
         return stub->Load(cc, {}, &r);
       }},
  };
  for (const auto& c : cases) {
    grpc::ClientContext cc;
    grpc::Status st = c.call(&cc);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.method;
    EXPECT_EQ(st.error_message(), std::string("method ") + c.method + " not implemented");
  }
  grpc::Status st;
  EXPECT_TRUE(RangeIds(*stub, &st).empty());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method Range not implemented");

  grpc::ClientContext cc;
  DevicesStatus_Response resp;
  ASSERT_TRUE(stub->Status(&cc, {}, &resp).ok());
  EXPECT_TRUE(resp.ready());
}

TEST(DevicesServiceTest, RangeSendsEveryDeviceThenOk) {
  TwoDevices impl;
  std::unique_ptr<grpc::Service> svc;
  Loopback lb([&](grpc::ServerBuilder& b) { svc = RegisterDevicesServer(b, impl); });
  ASSERT_TRUE(lb.ok());
  auto stub = Devices::NewStub(lb.Channel());
  grpc::Status st;
  EXPECT_EQ(RangeIds(*stub, &st), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_TRUE(st.ok()) << st.error_message();
}

// --- Remote

// Provides NmapScan and, through its tunnel handler (Tunnel), HttpStream. NmapScan waits (on a
// thread of its own, joined at the end) for its call's context to end and notes how it ended;
// HttpStream acts on the first frame's method.
class ScanAndStream;

// One HttpStream call of ScanAndStream: the first frame's method says what it does. QUIT ends
// OK, FAIL and PLAIN with their errors, WAIT waits for the call's end and notes how the next read
// failed, and ECHO answers a header, then every chunk back, then a trailer once the caller
// half-closes.
class StreamCall final : public rpcutil::ServerBidiCall<HttpStream_Request, HttpStream_Response> {
 public:
  StreamCall(grpc::CallbackServerContext* sc, ScanAndStream& impl)
      : ServerBidiCall(sc, asyncio::Shared().MakeStrand()), impl_(impl) {}
  void OnStart() override { StartRead(); }
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool, HttpStream_Response&) override {}

 private:
  enum class Mode { kFirst, kWait, kEcho };
  void First(bool ok);
  void End(const base::Status& st) { Finish(rpcutil::ToStatus(st)); }
  ScanAndStream& impl_;
  Mode mode_ = Mode::kFirst;
  int frames_ = 0;
};

class ScanAndStream : public UnimplementedRemoteServer {
 public:
  ~ScanAndStream() override {
    for (auto& t : scans_) t.join();
  }

  void NmapScan(const base::Context& ctx, const NmapScan_Request& req,
                rpcutil::UnaryDone<NmapScan_Response> done) override {
    if (req.targets_size() > 0 && req.targets(0) == "now") {
      NmapScan_Response resp;
      resp.add_warnings("scanned " + req.targets(0));
      done(std::move(resp));
      return;
    }
    had_deadline = ctx.Deadline().has_value();
    started.Set();
    std::lock_guard lock(mu_);
    scans_.emplace_back([this, ctx, done = std::move(done)] {
      ctx.WaitFor(10s);
      if (auto err = ctx.Err()) {
        canceled = err->Is(base::ErrorKind::kCanceled);
        deadline = err->Is(base::ErrorKind::kDeadlineExceeded);
      }
      ended.Set();
      done(base::Err("scan interrupted"));
    });
  }

  // HttpStream's calls.
  RemoteTunnelHandlers Tunnel() {
    RemoteTunnelHandlers h;
    h.HttpStream = [this](grpc::CallbackServerContext* sc) {
      return StreamCall::Serve(std::make_shared<StreamCall>(sc, *this));
    };
    return h;
  }

  Signal started, ended;
  std::atomic<bool> had_deadline{false}, canceled{false}, deadline{false};
  std::atomic<bool> first_recv_eof{false}, stream_ctx_canceled{false}, next_recv_failed{false};

 private:
  std::mutex mu_;
  std::vector<std::thread> scans_;
};

void StreamCall::First(bool ok) {
  if (!ok) {
    impl_.first_recv_eof = !ctx().Done();
    impl_.ended.Set();
    return End(base::Ok());
  }
  const std::string method = incoming().header().method();
  if (method == "FAIL") {
    return End(base::Err(rpcutil::CodeError(grpc::StatusCode::NOT_FOUND, "no such host")));
  }
  if (method == "PLAIN") return End(base::Err("dial tcp: connection refused"));
  if (method == "QUIT") return End(base::Ok());
  if (method == "WAIT") {
    mode_ = Mode::kWait;
    impl_.started.Set();
    StartRead();  // fails once the call ends
    return;
  }
  mode_ = Mode::kEcho;
  HttpStream_Response header;
  header.mutable_header()->set_status(200);
  Write(std::move(header));
  StartRead();
}

void StreamCall::OnReadDone(bool ok) {
  switch (mode_) {
    case Mode::kFirst:
      return First(ok);
    case Mode::kWait:
      impl_.stream_ctx_canceled =
          ctx().Err().has_value() && ctx().Err()->Is(base::ErrorKind::kCanceled);
      impl_.next_recv_failed = !ok && ctx().Done();  // not the caller's half-close
      impl_.ended.Set();
      return End(base::Ok());
    case Mode::kEcho:
      if (!ok) {
        if (ctx().Done()) return End(base::Err(Ended()));
        HttpStream_Response trailer;
        trailer.mutable_trailer();
        Write(std::move(trailer));
        return End(base::Ok());
      }
      if (++frames_ > 100) return End(base::Err("too many frames"));
      HttpStream_Response chunk;
      *chunk.mutable_chunk() = incoming().chunk();
      Write(std::move(chunk));
      StartRead();
      return;
  }
}

class RemoteServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lb_ = std::make_unique<Loopback>(
        [&](grpc::ServerBuilder& b) { svc_ = RegisterRemoteServer(b, impl_, impl_.Tunnel()); });
    ASSERT_TRUE(lb_->ok());
    client_ = NewRemoteClient(lb_->Channel());
  }
  void TearDown() override {
    client_.reset();
    lb_.reset();
  }

  std::unique_ptr<Remote_HttpStreamClient> Open(const base::Context& ctx) {
    auto stream = client_->HttpStream(ctx);
    EXPECT_TRUE(stream.has_value());
    return stream ? std::move(*stream) : nullptr;
  }

  static HttpStream_Request Header(const std::string& method) {
    HttpStream_Request frame;
    frame.mutable_header()->set_method(method);
    return frame;
  }

  ScanAndStream impl_;
  std::unique_ptr<grpc::Service> svc_;
  std::unique_ptr<Loopback> lb_;
  std::unique_ptr<RemoteClient> client_;
};

TEST_F(RemoteServiceTest, UnprovidedMethodsAnswerUnimplemented) {
  auto ctx = base::Background();
  ExpectUnimplemented(client_->HttpProxy(ctx, {}), "HttpProxy");
  ExpectUnimplemented(client_->ListGuacamoleSessions(ctx, {}), "ListGuacamoleSessions");
  ExpectUnimplemented(client_->GetGuacamoleSession(ctx, {}), "GetGuacamoleSession");
  ExpectUnimplemented(client_->CreateGuacamoleSession(ctx, {}), "CreateGuacamoleSession");
  ExpectUnimplemented(client_->UpdateGuacamoleSession(ctx, {}), "UpdateGuacamoleSession");
  ExpectUnimplemented(client_->DeleteGuacamoleSession(ctx, {}), "DeleteGuacamoleSession");
  ExpectUnimplemented(client_->ListSshttydSessions(ctx, {}), "ListSshttydSessions");
  ExpectUnimplemented(client_->GetSshttydSession(ctx, {}), "GetSshttydSession");
  ExpectUnimplemented(client_->CreateSshttydSession(ctx, {}), "CreateSshttydSession");
  ExpectUnimplemented(client_->UpdateSshttydSession(ctx, {}), "UpdateSshttydSession");
  ExpectUnimplemented(client_->DeleteSshttydSession(ctx, {}), "DeleteSshttydSession");

  NmapScan_Request req;
  req.add_targets("now");
  auto scan = client_->NmapScan(ctx, req);
  ASSERT_TRUE(scan.has_value()) << scan.error().Text();
  EXPECT_EQ(scan->warnings(0), "scanned now");
}

TEST_F(RemoteServiceTest, RequestsThatDoNotParseAreInvalidArgument) {
  ExpectUnparseableRefused(
      *lb_, "Remote",
      {{"HttpProxy", "pellix.tessary.HttpProxy.Request"},
       {"NmapScan", "pellix.tessary.NmapScan.Request"},
       {"ListGuacamoleSessions", "google.protobuf.Empty"},
       {"GetGuacamoleSession", "pellix.tessary.GetGuacamoleSessionRequest"},
       {"CreateGuacamoleSession", "pellix.tessary.CreateGuacamoleSessionRequest"},
       {"UpdateGuacamoleSession", "pellix.tessary.UpdateGuacamoleSessionRequest"},
       {"DeleteGuacamoleSession", "pellix.tessary.DeleteGuacamoleSessionRequest"},
       {"ListSshttydSessions", "google.protobuf.Empty"},
       {"GetSshttydSession", "pellix.tessary.GetSshttydSessionRequest"},
       {"CreateSshttydSession", "pellix.tessary.CreateSshttydSessionRequest"},
       {"UpdateSshttydSession", "pellix.tessary.UpdateSshttydSessionRequest"},
       {"DeleteSshttydSession", "pellix.tessary.DeleteSshttydSessionRequest"}});
}

TEST_F(RemoteServiceTest, StreamWithoutImplementationEndsUnimplementedAtFirstRecv) {
  UnimplementedRemoteServer bare;
  std::unique_ptr<grpc::Service> svc;
  Loopback lb([&](grpc::ServerBuilder& b) { svc = RegisterRemoteServer(b, bare); });
  ASSERT_TRUE(lb.ok());
  auto client = NewRemoteClient(lb.Channel());
  auto stream = client->HttpStream(base::Background());
  ASSERT_TRUE(stream.has_value());
  auto frame = (*stream)->Recv();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().Code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(frame.error().Text(),
            "rpc error: code = Unimplemented desc = method HttpStream not implemented");
}

// The tunnel's own handlers take the tunnel methods from the implementation; the other
// methods stay with it.
TEST(RemoteTunnelHandlersTest, ServeTheTunnelMethodsInPlaceOfTheImplementation) {
  using Bidi = grpc::ServerBidiReactor<HttpStream_Request, HttpStream_Response>;
  class Refuse final : public Bidi {
   public:
    Refuse() { Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "tunnel busy")); }
    void OnDone() override { delete this; }
  };
  RemoteTunnelHandlers tunnel;
  tunnel.HttpProxy = [](const base::Context&, const HttpProxy_Request& req,
                        rpcutil::UnaryDone<HttpProxy_Response> done) {
    HttpProxy_Response resp;
    resp.set_id(req.id());
    resp.set_status(204);
    done(std::move(resp));
  };
  tunnel.HttpStream = [](grpc::CallbackServerContext*) -> Bidi* { return new Refuse; };
  ScanAndStream impl;
  std::unique_ptr<grpc::Service> svc;
  Loopback lb([&](grpc::ServerBuilder& b) { svc = RegisterRemoteServer(b, impl, tunnel); });
  ASSERT_TRUE(lb.ok());
  auto client = NewRemoteClient(lb.Channel());

  HttpProxy_Request req;
  req.set_id("x1");
  auto resp = client->HttpProxy(base::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->id(), "x1");
  EXPECT_EQ(resp->status(), 204u);

  auto stream = client->HttpStream(base::Background());
  ASSERT_TRUE(stream.has_value());
  auto frame = (*stream)->Recv();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().Code(), grpc::StatusCode::UNAVAILABLE);

  NmapScan_Request scan;
  scan.add_targets("now");
  auto scanned = client->NmapScan(base::Background(), scan);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().Text();
  EXPECT_EQ(scanned->warnings(0), "scanned now");
}

TEST_F(RemoteServiceTest, HalfCloseWithoutFramesIsEndOfStreamOnBothSides) {
  auto stream = Open(base::Background());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->CloseSend());
  auto frame = stream->Recv();
  ASSERT_FALSE(frame.has_value());
  EXPECT_TRUE(frame.error().Is(base::ErrorKind::kEOF)) << frame.error().Text();
  ASSERT_TRUE(impl_.ended.Wait());
  EXPECT_TRUE(impl_.first_recv_eof);
  // The end is kept: a second Recv says the same.
  EXPECT_TRUE(stream->Recv().error().Is(base::ErrorKind::kEOF));
}

TEST_F(RemoteServiceTest, EchoThroughTheStream) {
  auto stream = Open(base::Background());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Send(Header("ECHO")));
  auto header = stream->Recv();
  ASSERT_TRUE(header.has_value()) << header.error().Text();
  EXPECT_EQ(header->header().status(), 200u);
  for (const char* data : {"one", "", "three"}) {
    HttpStream_Request chunk;
    chunk.mutable_chunk()->set_data(data);
    ASSERT_TRUE(stream->Send(chunk));
    auto back = stream->Recv();
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->data_case(), HttpStream_Response::kChunk);
    EXPECT_EQ(back->chunk().data(), data);
  }
  ASSERT_TRUE(stream->CloseSend());
  auto trailer = stream->Recv();
  ASSERT_TRUE(trailer.has_value()) << trailer.error().Text();
  EXPECT_EQ(trailer->data_case(), HttpStream_Response::kTrailer);
  EXPECT_TRUE(stream->Recv().error().Is(base::ErrorKind::kEOF));
}

TEST_F(RemoteServiceTest, ServerOutcomeReachesTheCallerAtRecv) {
  struct Case {
    const char* method;
    std::optional<int> code;  // nullopt: end of stream
    const char* text;
  };
  const Case cases[] = {
      {"QUIT", std::nullopt, "EOF"},
      {"FAIL", grpc::StatusCode::NOT_FOUND, "rpc error: code = NotFound desc = no such host"},
      {"PLAIN", grpc::StatusCode::UNKNOWN,
       "rpc error: code = Unknown desc = dial tcp: connection refused"},
  };
  for (const auto& c : cases) {
    auto stream = Open(base::Background());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Send(Header(c.method)));
    auto frame = stream->Recv();
    ASSERT_FALSE(frame.has_value()) << c.method;
    EXPECT_EQ(frame.error().Code(), c.code) << c.method;
    EXPECT_EQ(frame.error().Text(), c.text) << c.method;
    // A send after the call ended fails with end of stream; Recv keeps the call's outcome.
    HttpStream_Request chunk;
    chunk.mutable_chunk()->set_data("late");
    auto sent = stream->Send(chunk);
    ASSERT_FALSE(sent.has_value()) << c.method;
    EXPECT_TRUE(sent.error().Is(base::ErrorKind::kEOF)) << c.method;
    EXPECT_EQ(stream->Recv().error().Text(), c.text) << c.method;
  }
}

TEST_F(RemoteServiceTest, SendAfterServerEndedFailsWithEndOfStreamThenRecvGivesStatus) {
  auto stream = Open(base::Background());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Send(Header("FAIL")));
  // Keep sending until the framework notices the end of the call (bounded).
  base::Status sent = base::Ok();
  for (int i = 0; i < 200 && sent; ++i) {
    HttpStream_Request chunk;
    chunk.mutable_chunk()->set_data("more");
    sent = stream->Send(chunk);
    if (sent) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(base::ErrorKind::kEOF)) << sent.error().Text();
  auto frame = stream->Recv();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().Code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(RemoteServiceTest, CallerDeadlineReachesTheServerContext) {
  // Long enough for the call to reach the server on a loaded machine: one that arrives past its
  // deadline is never handed to the service.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1s);
  NmapScan_Request req;
  req.add_targets("10.0.0.0/24");
  auto scan = client_->NmapScan(ctx, req);
  cancel();
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().Code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(scan.error().Is(base::ErrorKind::kDeadlineExceeded)) << scan.error().Text();
  EXPECT_EQ(scan.error().Text(),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  ASSERT_TRUE(impl_.ended.Wait());
  EXPECT_TRUE(impl_.had_deadline);
  EXPECT_TRUE(impl_.deadline);
}

TEST_F(RemoteServiceTest, CallerCancellationReachesTheServerContext) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, cancel = cancel] {
    if (impl_.started.Wait()) cancel();
  });
  NmapScan_Request req;
  req.add_targets("10.0.0.0/24");
  auto scan = client_->NmapScan(ctx, req);
  cancel();
  canceller.join();
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().Code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(scan.error().Is(base::ErrorKind::kCanceled)) << scan.error().Text();
  EXPECT_EQ(scan.error().Text(), "rpc error: code = Canceled desc = context canceled");
  ASSERT_TRUE(impl_.ended.Wait());
  EXPECT_FALSE(impl_.had_deadline);
  EXPECT_TRUE(impl_.canceled);
}

TEST_F(RemoteServiceTest, CallOnEndedContextIsNotMade) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  NmapScan_Request req;
  req.add_targets("now");
  auto scan = client_->NmapScan(ctx, req);
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().Code(), grpc::StatusCode::CANCELLED);
  EXPECT_FALSE(impl_.started.Wait(100ms));
  EXPECT_FALSE(client_->HttpStream(ctx).has_value());
}

TEST_F(RemoteServiceTest, CallerCancellationEndsTheStreamOnBothSides) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto stream = Open(ctx);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Send(Header("WAIT")));
  ASSERT_TRUE(impl_.started.Wait());
  cancel();
  auto frame = stream->Recv();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().Code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(frame.error().Is(base::ErrorKind::kCanceled));
  ASSERT_TRUE(impl_.ended.Wait());
  EXPECT_TRUE(impl_.stream_ctx_canceled);
  EXPECT_TRUE(impl_.next_recv_failed);
}

TEST_F(RemoteServiceTest, UnreachableNodeFailsAtFirstUse) {
  auto client = NewRemoteClient(rpcutil::testutil::UnreachableChannel());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  auto stream = client->HttpStream(ctx);
  ASSERT_TRUE(stream.has_value());
  (void)(*stream)->Send(Header("ECHO"));
  auto frame = (*stream)->Recv();
  cancel();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().Code(), grpc::StatusCode::UNAVAILABLE) << frame.error().Text();
}

}  // namespace
}  // namespace pellix::tessary
