#include "asyncio/beast/conn.h"

#include <cctype>

namespace asyncio::beast {

void Conn::Close() {
  boost::system::error_code ignored;
  Tcp::socket& s = socket();
  if (!s.is_open()) return;
  s.shutdown(Tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace asyncio::beast
