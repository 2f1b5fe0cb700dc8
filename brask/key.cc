#include "brask/key.h"

#include <cxxabi.h>

#include <cstdlib>

namespace brask::key_detail {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  std::free(name);
  return out;
}

}  // namespace brask::key_detail
