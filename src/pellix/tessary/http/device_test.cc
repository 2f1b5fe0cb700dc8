// The device client on its own: a DeviceRequest driven on a Serial, as the exchanges drive it,
// against devices of the test's own on 127.0.0.1.
#include "pellix/tessary/http/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "asyncio/serial.h"
#include "pellix/tessary/http/device_testutil.h"

namespace pellix::tessary::http {
namespace {

using testutil::Device;
using testutil::DeviceConn;
using testutil::RawRequest;

// Reads an answer's body as the exchanges do: each next run is asked for from the handler of
// the last. Keeps the deepest nesting of its reads: how many of them were on the stack at once.
class Reader : public std::enable_shared_from_this<Reader> {
 public:
  explicit Reader(std::shared_ptr<DeviceRequest> dev) : dev_(std::move(dev)) {}

  void Start() {
    dev_->Start([self = shared_from_this()](const base::Status& st) {
      if (!st) return self->result_.set_value(st);
      self->Next();
    });
  }
  std::future<base::Status> Result() { return result_.get_future(); }
  const std::string& body() const { return body_; }
  int deepest() const { return deepest_; }

 private:
  void Next() {
    deepest_ = std::max(deepest_, ++depth_);
    dev_->ReadBody(buf_, sizeof buf_, [self = shared_from_this()](const base::Result<size_t>& r) {
      if (!r) return self->result_.set_value(base::Err(r.error()));
      self->body_.append(self->buf_, *r);
      if (*r == 0 || self->dev_->body_ended()) return self->result_.set_value(base::Ok());
      self->Next();
    });
    --depth_;
  }

  std::shared_ptr<DeviceRequest> dev_;
  char buf_[1000];
  int depth_ = 0;
  int deepest_ = 0;
  std::string body_;
  std::promise<base::Status> result_;
};

// A request whose reused connection ended before the answer goes again only where the device
// cannot have acted on it twice, or may.
TEST(MaySendAgainTest, OnlyWhatTheDeviceCannotHaveReceivedOrAnIdempotentRequestGoesAgain) {
  struct Case {
    const char* method;
    bool written, body_again, want;
  };
  const Case cases[] = {
      // Nothing reached the connection: any method.
      {"POST", false, true, true},
      {"PATCH", false, true, true},
      {"GET", false, true, true},
      // The device may have read it: the idempotent methods only.
      {"GET", true, true, true},
      {"HEAD", true, true, true},
      {"OPTIONS", true, true, true},
      {"TRACE", true, true, true},
      {"PUT", true, true, true},
      {"DELETE", true, true, true},
      {"POST", true, true, false},
      {"PATCH", true, true, false},
      {"CONNECT", true, true, false},
      {"PROPFIND", true, true, false},
      // Methods are case-sensitive: "get" is not GET.
      {"get", true, true, false},
      // A streamed body of which a run was taken cannot go again, whatever the method.
      {"PUT", true, false, false},
      {"GET", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaySendAgain(c.method, c.written, c.body_again), c.want)
        << c.method << " written=" << c.written << " body_again=" << c.body_again;
  }
}

TEST(DeviceRequestTest, AReaderThatAsksForEachRunFromTheLastOnesHandlerStaysAtOneDepth) {
  // Far more runs than a stack has room for calls, each at hand when asked for: the device
  // sends the whole answer at once.
  const std::string body(1 << 20, 'b');
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 1 << 16) {
    chunked += "10000\r\n" + body.substr(at, 1 << 16) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"sized", testutil::Answer(200, "OK", body)},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
      // After a 101 the device's bytes are read straight from the socket.
      {"upgraded",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n" + body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d([&](DeviceConn& conn) {
      RawRequest r;
      if (conn.ReadRequest(&r)) conn.Write(c.answer);
    });
    DeviceTransport transport;
    DeviceRequest::Spec spec;
    spec.url = d.URL("/");
    asyncio::Serial serial(transport.executor().context());
    auto dev = DeviceRequest::New(serial, transport.impl(), std::move(spec));
    ASSERT_TRUE(dev.has_value()) << dev.error().Text();
    auto reader = std::make_shared<Reader>(*dev);
    auto result = reader->Result();
    boost::asio::post(serial, [reader] { reader->Start(); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    base::Status st = result.get();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(reader->body().size(), body.size());
    EXPECT_EQ(reader->body(), body);
    // The first read, and the one its handler asks for inside it; never more.
    EXPECT_LE(reader->deepest(), 2);
    // Closed on its serial, and waited for: nothing of the exchange outlives the case.
    std::promise<void> closed;
    boost::asio::post(serial, [dev = *dev, &closed] {
      dev->Close(base::Ok());
      closed.set_value();
    });
    ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace pellix::tessary::http
