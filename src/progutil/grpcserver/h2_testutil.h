// Test helpers: the client's side of an HTTP/2 connection's first bytes, written by hand, and a
// watch of what a server does with a connection, for the tests of the accept loop's hand-over.
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace progutil::grpcserver::h2test {

// The client's connection preface and HTTP/2 frames (RFC 9113), stream 0.
inline const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr uint8_t kSettings = 0x4, kPing = 0x6, kWindowUpdate = 0x8, kAck = 0x1;
inline std::string FrameHeader(uint32_t length, uint8_t type, uint8_t flags = 0) {
  return {static_cast<char>(length >> 16),
          static_cast<char>(length >> 8),
          static_cast<char>(length),
          static_cast<char>(type),
          static_cast<char>(flags),
          0,
          0,
          0,
          0};
}
// A SETTINGS frame with n settings (SETTINGS_ENABLE_PUSH 0 each).
inline std::string Settings(int n) {
  std::string f = FrameHeader(static_cast<uint32_t>(6 * n), kSettings);
  for (int i = 0; i < n; ++i) f += std::string("\x00\x02\x00\x00\x00\x00", 6);
  return f;
}
// The first bytes of connections that stop before their first frame is whole: nothing, one
// byte, the preface alone, the preface and the header of a SETTINGS frame whose 6 bytes never
// come.
inline std::vector<std::string> Stalled() {
  return {"", "P", kPreface, kPreface + FrameHeader(6, kSettings)};
}

// Reads exactly n bytes within limit; false at the end of the stream, an error or the limit.
inline bool ReadFull(int fd, char* buf, size_t n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (size_t got = 0; got < n;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    const ssize_t r = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

struct Frame {
  uint8_t type = 0, flags = 0;
  std::string payload;
};
// The next frame that the server sends, within limit.
inline std::optional<Frame> ReadFrame(int fd,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  unsigned char h[9];
  if (!ReadFull(fd, reinterpret_cast<char*>(h), sizeof(h), limit)) return std::nullopt;
  Frame f{h[3], h[4], std::string((size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2], '\0')};
  if (!ReadFull(fd, f.payload.data(), f.payload.size(), limit)) return std::nullopt;
  return f;
}

// What the server did with a connection within a watch: whether it closed it (end of stream
// or reset), and how many bytes it sent on it first.
struct Seen {
  bool closed = false;
  size_t bytes = 0;
};
inline Seen Watch(int fd, std::chrono::milliseconds limit) {
  Seen seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return seen;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) {
      seen.closed = true;
      return seen;
    }
    seen.bytes += static_cast<size_t>(n);
  }
}

}  // namespace progutil::grpcserver::h2test
