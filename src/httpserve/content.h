// ServeContent: conditional and range serving of content of a known size, as HTTP/1.1 asks
// (RFC 7232, RFC 7233), against the "ETag" the caller has set and the modification time.
//
//   - sets "Last-Modified" (when the time is set and not the Unix epoch), "Accept-Ranges: bytes"
//     and "Content-Length";
//   - a failed If-Match or If-Unmodified-Since answers 412; a matching If-None-Match or a
//     not-newer If-Modified-Since answers 304 (without "Content-Type", "Content-Length" and,
//     when there is an "ETag", "Last-Modified");
//   - a satisfiable Range (subject to If-Range) answers 206, several ranges as a
//     multipart/byteranges body; an unsatisfiable one 416 with "Content-Range: bytes */<size>";
//     a range set larger in total than the content is ignored, as is a unit other than bytes;
//   - HEAD gets the headers without the content.
// Without a "Content-Type" header the content is sent as "application/octet-stream".
//
// Thread safety: for the handler's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpserve/server.h"

namespace httpserve {

using Time = std::chrono::system_clock::time_point;

void ServeContent(ResponseWriter& w, const Request& r, std::optional<Time> modtime, int64_t size,
                  std::shared_ptr<Content> content);

namespace internal {

struct Range {
  int64_t start = 0;
  int64_t length = 0;
  // "bytes <first>-<last>/<size>"
  std::string ContentRange(int64_t size) const;
};

enum class RangeResult { kNone, kRanges, kInvalid, kNoOverlap };

// The ranges of a Range header for content of this size. kNone: no header, or a unit other than
// bytes (the header is ignored).
RangeResult ParseRange(std::string_view header, int64_t size, std::vector<Range>* ranges);

}  // namespace internal

}  // namespace httpserve
