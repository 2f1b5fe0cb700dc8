#include "pellix/tessary/tessary.h"

namespace pellix::tessary {

const std::regex& ResourceIDPattern() {
  static const std::regex pattern("^[a-z](?:[_a-z0-9]{0,61}[a-z0-9])?$");
  return pattern;
}

bool IsResourceID(std::string_view id) {
  return std::regex_match(id.begin(), id.end(), ResourceIDPattern());
}

}  // namespace pellix::tessary
