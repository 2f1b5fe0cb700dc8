#include "objstore/content_type.h"

#include <array>
#include <utility>

namespace objstore {

namespace {

struct Entry {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array<Entry, 16> kTypes{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

// An object that reports fallback when its own content type is empty.
class DefaultContentTypeObject final : public Object {
 public:
  DefaultContentTypeObject(ObjectPtr o, std::string fallback)
      : o_(std::move(o)), fallback_(std::move(fallback)) {}

  base::Result<size_t> Read(char* buf, size_t n) override { return o_->Read(buf, n); }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    return o_->Seek(offset, whence);
  }
  base::Status Close() override { return o_->Close(); }
  std::string ContentDisposition() override { return o_->ContentDisposition(); }
  std::string ContentType() override {
    std::string own = o_->ContentType();
    return own.empty() ? fallback_ : own;
  }
  std::optional<Time> LastModified() override { return o_->LastModified(); }
  std::string StrongETag() override { return o_->StrongETag(); }
  std::string WeakETag() override { return o_->WeakETag(); }
  int FileDescriptor() override { return o_->FileDescriptor(); }

 private:
  ObjectPtr o_;
  std::string fallback_;
};

base::Result<ObjectPtr> LoadWithType(Interface& store, const base::Context& ctx,
                                     std::string_view key, std::string fallback) {
  auto o = store.Load(ctx, key);
  if (!o || !*o) return o;
  return ObjectPtr(std::make_unique<DefaultContentTypeObject>(std::move(*o), std::move(fallback)));
}

}  // namespace

std::string_view KeyExtension(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

std::string TypeByExtension(std::string_view ext) {
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Entry& e : kTypes) {
    if (e.ext == lower) return std::string(e.type);
  }
  return "";
}

base::Result<ObjectPtr> MimeTypeByExtension::Load(const base::Context& ctx, std::string_view key) {
  return LoadWithType(*store_, ctx, key, TypeByExtension(KeyExtension(key)));
}

base::Status MimeTypeByExtension::Store(const base::Context& ctx, std::string_view key,
                                        base::Reader* content) {
  return store_->Store(ctx, key, content);
}

base::Result<ObjectPtr> DefaultContentType::Load(const base::Context& ctx, std::string_view key) {
  return LoadWithType(*store_, ctx, key, Value);
}

base::Status DefaultContentType::Store(const base::Context& ctx, std::string_view key,
                                       base::Reader* content) {
  return store_->Store(ctx, key, content);
}

}  // namespace objstore
