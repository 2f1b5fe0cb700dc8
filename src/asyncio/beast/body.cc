#include "asyncio/beast/body.h"

namespace asyncio::beast {

std::vector<Field> FieldList(const boost::beast::http::fields& fields, size_t skip) {
  std::vector<Field> out;
  size_t i = 0;
  for (const auto& f : fields) {
    if (i++ < skip) continue;
    out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  return out;
}

}  // namespace asyncio::beast
