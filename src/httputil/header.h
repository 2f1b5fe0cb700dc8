// Header: HTTP header fields by canonical name ("content-type" is kept as "Content-Type"),
// each with its values in the order added.
//
// Thread safety: a plain value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace httputil {

// The canonical form of a header name: the first letter and every letter after "-" upper
// case, the rest lower case. A name holding a byte that is not a token character is returned
// unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when name is a non-empty HTTP token.
bool ValidHeaderName(std::string_view name);
// True when value holds no control character other than tab (no CR, LF or NUL among them).
bool ValidHeaderValue(std::string_view value);
// Checks a name and value pair; the error names the offending field.
base::Status CheckHeaderField(std::string_view name, std::string_view value);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Appends a value.
  void Add(std::string_view name, std::string value);
  // Replaces all values by this one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // All values, or nullptr.
  const std::vector<std::string>* Values(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }

 private:
  Map fields_;
};

}  // namespace httputil
