// Content-type layers: objects loaded through them report a content type when their back end
// gives none. Stores pass through unchanged.
//
// Thread safety: as safe as the wrapped store.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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
// The media type of an extension (".json"), letter case ignored; empty when unknown.
std::string TypeByExtension(std::string_view ext);

}  // namespace objstore
