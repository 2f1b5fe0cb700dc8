// Content-type layers: objects loaded through them report a content type when their back end
// gives none. Stores pass through unchanged.
//
// Thread safety: as safe as the wrapped store. TypeByExtension and LoadHostTypes may be called
// from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "objstore/objstore.h"

namespace objstore {

// Loaded objects without a content type of their own report the media type of the key's
// extension (see TypeByExtension), or none.
class MimeTypeByExtension : public Interface {
 public:
  explicit MimeTypeByExtension(std::shared_ptr<Interface> store) : store_(std::move(store)) {}
  base::Result<ObjectPtr> Load(const base::Context& ctx, std::string_view key) override;
  base::Status Store(const base::Context& ctx, std::string_view key,
                     base::Reader* content) override;

 private:
  std::shared_ptr<Interface> store_;
};

// Loaded objects without a content type of their own report Value.
class DefaultContentType : public Interface {
 public:
  DefaultContentType(std::shared_ptr<Interface> store, std::string value)
      : Value(std::move(value)), store_(std::move(store)) {}
  base::Result<ObjectPtr> Load(const base::Context& ctx, std::string_view key) override;
  base::Status Store(const base::Context& ctx, std::string_view key,
                     base::Reader* content) override;

  std::string Value;

 private:
  std::shared_ptr<Interface> store_;
};

// The extension of a key: its last "/"-separated segment from the last "." on, dot included;
// empty when that segment has no ".".
std::string_view KeyExtension(std::string_view key);
// The media type of an extension (".json"), letter case ignored: from the built-in table, else
// from the host's table once LoadHostTypes has read it; empty when unknown.
std::string TypeByExtension(std::string_view ext);

// The host's media-type table, where Debian's media-types package keeps it.
inline constexpr const char* kHostTypesPath = "/etc/mime.types";
// Reads the host's media-type table for TypeByExtension: the first call reads path, later
// calls do nothing; a program calls it once at start. A file that cannot be read adds
// nothing; the answer says why.
base::Status LoadHostTypes(const std::string& path = kHostTypesPath);

namespace internal {
// Extension (".txt", lower case) to media type from a table in the mime.types form: a type,
// then its extensions without dots, separated by blanks; "#" begins a comment. An extension
// listed again takes the later type.
std::unordered_map<std::string, std::string> ParseTypes(std::string_view table);
}  // namespace internal

}  // namespace objstore
