#include "objstore/objstore.h"

#include <utility>

namespace objstore {

namespace {

// An Object over a plain reader: the reader's own operations where it has them, stubs for
// the rest.
class StubObject final : public Object {
 public:
  explicit StubObject(std::unique_ptr<base::Reader> r) : r_(std::move(r)) {}

  base::Result<size_t> Read(char* buf, size_t n) override { return r_->Read(buf, n); }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (auto* s = dynamic_cast<base::Seeker*>(r_.get())) return s->Seek(offset, whence);
    return base::Err("objstore.Stub.Seek not implemented", base::ErrorKind::kUnsupported);
  }
  base::Status Close() override {
    if (auto* c = dynamic_cast<base::Closer*>(r_.get())) return c->Close();
    return base::Ok();
  }
  std::string ContentDisposition() override {
    auto* m = dynamic_cast<MetadataContentDisposition*>(r_.get());
    return m ? m->ContentDisposition() : "";
  }
  std::string ContentType() override {
    auto* m = dynamic_cast<MetadataContentType*>(r_.get());
    return m ? m->ContentType() : "";
  }
  std::optional<Time> LastModified() override {
    auto* m = dynamic_cast<MetadataLastModified*>(r_.get());
    return m ? m->LastModified() : std::nullopt;
  }
  std::string StrongETag() override {
    auto* m = dynamic_cast<MetadataStrongETag*>(r_.get());
    return m ? m->StrongETag() : "";
  }
  std::string WeakETag() override {
    auto* m = dynamic_cast<MetadataWeakETag*>(r_.get());
    return m ? m->WeakETag() : "";
  }

 private:
  std::unique_ptr<base::Reader> r_;
};

}  // namespace

ObjectPtr Stub(std::unique_ptr<base::Reader> reader) {
  if (!reader) return nullptr;
  if (auto* o = dynamic_cast<Object*>(reader.get())) {
    reader.release();
    return ObjectPtr(o);
  }
  return std::make_unique<StubObject>(std::move(reader));
}

base::Error UnsupportedObjectError(std::optional<base::Error> reason) {
  if (!reason) return base::Error("objstore error", base::ErrorKind::kUnsupportedObject);
  return reason->WrapAs(reason->Text(), base::ErrorKind::kUnsupportedObject);
}

namespace {
struct StoredDetail : base::ErrorDetail {};
}  // namespace

base::Error StoredError(const base::Error& cause) {
  static const auto detail = std::make_shared<const StoredDetail>();
  return base::Error::WithDetail(detail, cause.Text(), cause.Kind());
}

bool IsStored(const base::Error& e) { return e.As<StoredDetail>() != nullptr; }

namespace {
const base::ContextKey<bool> kNoWait{"objstore no wait"};
struct WouldWaitDetail final : base::ErrorDetail {};
}  // namespace

base::Context WithoutWaiting(const base::Context& ctx) {
  return base::WithValue(ctx, kNoWait, true);
}

bool MustNotWait(const base::Context& ctx) {
  const bool* v = ctx.Value(kNoWait);
  return v != nullptr && *v;
}

base::Error WouldWaitError(std::string_view what) {
  static const auto detail = std::make_shared<const WouldWaitDetail>();
  return base::Error::WithDetail(detail, std::string(what) + " would wait");
}

bool IsWouldWait(const base::Error& e) { return e.As<WouldWaitDetail>() != nullptr; }

}  // namespace objstore
