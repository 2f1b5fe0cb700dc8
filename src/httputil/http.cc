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
