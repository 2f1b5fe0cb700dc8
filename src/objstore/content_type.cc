#include "objstore/content_type.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "base/oserror.h"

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

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host's table, once it was read.
std::atomic<const std::unordered_map<std::string, std::string>*> host_types{nullptr};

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
  std::string lower = Lower(ext);
  for (const Entry& e : kTypes) {
    if (e.ext == lower) return std::string(e.type);
  }
  if (const auto* host = host_types.load(std::memory_order_acquire)) {
    if (auto it = host->find(lower); it != host->end()) return it->second;
  }
  return "";
}

base::Status LoadHostTypes(const std::string& path) {
  static std::once_flag once;
  static base::Status loaded = base::Ok();
  std::call_once(once, [&] {
    std::ifstream f(path, std::ios::binary);
    if (!f.is_open()) {
      loaded = base::Err("open " + path + ": " + base::ErrnoText(errno));
      return;
    }
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) {
      loaded = base::Err("read " + path + ": " + base::ErrnoText(errno));
      return;
    }
    // Kept for the life of the process; read without a lock.
    host_types.store(new auto(internal::ParseTypes(text)), std::memory_order_release);
  });
  return loaded;
}

namespace internal {

std::unordered_map<std::string, std::string> ParseTypes(std::string_view table) {
  std::unordered_map<std::string, std::string> out;
  while (!table.empty()) {
    size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.size() < 2 || words[0].find('/') == std::string_view::npos) continue;
    for (size_t k = 1; k < words.size(); ++k) {
      out["." + Lower(words[k])] = std::string(words[0]);
    }
  }
  return out;
}

}  // namespace internal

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
