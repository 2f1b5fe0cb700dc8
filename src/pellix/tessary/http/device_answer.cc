#include "pellix/tessary/http/device_answer.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "asyncio/beast/body.h"
#include "base/quote.h"
#include "httputil/wire.h"

namespace pellix::tessary::http {

void StartAnswerParser(std::optional<AnswerParser>& p, size_t header_limit, bool head_request) {
  p.emplace();
  p->header_limit(static_cast<uint32_t>(header_limit));
  // No limit: bodies pass in runs. (Boost 1.74 compares a length with an empty limit as
  // larger, so the largest limit stands for none.)
  p->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (head_request) p->skip(true);
  p->eager(false);
}

bool InterimStatus(unsigned status) { return status >= 100 && status < 200 && status != 101; }

base::Result<AnswerHead> ReadAnswerHead(const AnswerParser& p) {
  const auto& msg = p.get();
  AnswerHead head;
  DeviceRequest::Answer& a = head.answer;
  a.status = msg.result_int();
  a.reason = std::string(msg.reason());
  a.version =
      "HTTP/" + std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10);
  const bool chunked = p.chunked();
  for (const auto& f : msg) {
    ++head.fields;
    std::string k = CanonicalKey(std::string_view(f.name_string().data(), f.name_string().size()));
    std::string v(f.value());
    // The framing is the HTTP layer's: a chunked answer's declared trailers become the trailer
    // map's names.
    if (k == "Transfer-Encoding") continue;
    if (chunked && k == "Content-Length") continue;
    if (chunked && k == "Trailer") {
      for (std::string_view element : httputil::SplitList(v)) {
        const std::string name = CanonicalKey(element);
        if (httputil::IsFramingKey(name)) return base::Err("bad trailer key " + base::Quote(name));
        a.trailer[name];
      }
      continue;
    }
    a.header[k].push_back(std::move(v));
  }
  if (auto st = CheckFields(a.header, "answer header"); !st) return base::Err(st.error());
  if (auto st = CheckFields(a.trailer, "answer trailer"); !st) return base::Err(st.error());
  return head;
}

base::Result<HeaderMap> ReadAnswerTrailers(const AnswerParser& p, size_t head_fields) {
  HeaderMap received;
  for (auto& [k, v] : asyncio::beast::FieldList(p.get(), head_fields)) {
    received[CanonicalKey(k)].push_back(std::move(v));
  }
  if (auto st = CheckFields(received, "answer trailer"); !st) return base::Err(st.error());
  return received;
}

}  // namespace pellix::tessary::http
