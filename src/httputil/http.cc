#include "httputil/http.h"

#include <cctype>

namespace httputil {
namespace {

class NoBodyReader final : public base::ReadCloser {
 public:
  base::Result<size_t> Read(char*, size_t) override { return base::Err(base::EndOfFile()); }
  base::Status Close() override { return base::Ok(); }
};

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

Request Request::WithContext(base::Context c) const {
  Request r = *this;
  r.ctx = std::move(c);
  return r;
}

base::Result<Request> NewRequest(std::string_view method, std::string_view url,
                                 std::shared_ptr<base::Reader> body) {
  if (method.empty()) method = "GET";
  if (!ValidMethod(method)) {
    return base::Err("net/http: invalid method \"" + std::string(method) + "\"",
                     base::ErrorKind::kInvalidArgument);
  }
  auto u = URL::Parse(url);
  if (!u) return base::Err(u.error());
  Request r;
  r.method = std::string(method);
  r.url = std::move(*u);
  if (body) {
    if (auto* bytes = dynamic_cast<BytesBody*>(body.get())) {
      std::string data = bytes->data();
      r.content_length = static_cast<int64_t>(data.size());
      r.get_body = [data]() -> base::Result<std::shared_ptr<base::Reader>> {
        return std::make_shared<BytesBody>(data);
      };
      if (data.empty()) body = nullptr;
    } else if (auto* sr = dynamic_cast<base::StringReader*>(body.get())) {
      auto cur = sr->Seek(0, SEEK_CUR);
      auto end = sr->Seek(0, SEEK_END);
      if (cur && end) {
        (void)sr->Seek(*cur, SEEK_SET);
        r.content_length = *end - *cur;
      } else {
        r.content_length = -1;
      }
    } else {
      r.content_length = -1;
    }
  }
  r.body = std::move(body);
  return r;
}

std::unique_ptr<base::ReadCloser> NoBody() { return std::make_unique<NoBodyReader>(); }

bool IsNoBody(const base::ReadCloser* body) {
  return dynamic_cast<const NoBodyReader*>(body) != nullptr;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

void DrainAndClose(Response& resp) {
  if (!resp.body) return;
  char buf[16384];
  for (int i = 0; i < 256; ++i) {
    auto n = resp.body->Read(buf, sizeof buf);
    if (!n) break;
  }
  (void)resp.body->Close();
}

}  // namespace httputil
