#include "objstore/objstore.h"

#include <gtest/gtest.h>

namespace objstore {
namespace {

class PlainReader : public base::Reader {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (done_ || n == 0) return base::Err(base::EndOfFile());
    buf[0] = 'z';
    done_ = true;
    return 1;
  }

 private:
  bool done_ = false;
};

// A reader that can close and offers two of the metadata views.
class ViewReader : public PlainReader,
                   public base::Closer,
                   public MetadataStrongETag,
                   public MetadataContentType {
 public:
  explicit ViewReader(int* closes) : closes_(closes) {}
  base::Status Close() override {
    ++*closes_;
    return base::Ok();
  }
  std::string StrongETag() override { return "tag"; }
  std::string ContentType() override { return "text/plain"; }

 private:
  int* closes_;
};

TEST(Stub, NoReaderNoObject) { EXPECT_EQ(Stub(nullptr), nullptr); }

TEST(Stub, PlainReaderGetsStubs) {
  ObjectPtr o = Stub(std::make_unique<PlainReader>());
  ASSERT_NE(o, nullptr);
  auto pos = o->Seek(0, SEEK_SET);
  ASSERT_FALSE(pos.has_value());
  EXPECT_EQ(pos.error().Text(), "objstore.Stub.Seek not implemented");
  EXPECT_TRUE(o->Close().has_value());
  EXPECT_EQ(o->LastModified(), std::nullopt);
  EXPECT_EQ(o->StrongETag(), "");
  EXPECT_EQ(o->WeakETag(), "");
  EXPECT_EQ(o->ContentType(), "");
  EXPECT_EQ(o->ContentDisposition(), "");
  char c;
  EXPECT_EQ(o->Read(&c, 1).value(), 1u);
  EXPECT_EQ(c, 'z');
}

TEST(Stub, UsesTheViewsTheReaderOffers) {
  int closes = 0;
  ObjectPtr o = Stub(std::make_unique<ViewReader>(&closes));
  EXPECT_EQ(o->StrongETag(), "tag");
  EXPECT_EQ(o->ContentType(), "text/plain");
  EXPECT_EQ(o->WeakETag(), "");
  EXPECT_TRUE(o->Close().has_value());
  EXPECT_EQ(closes, 1);
}

TEST(Stub, AnObjectIsItself) {
  ObjectPtr inner = Stub(std::make_unique<PlainReader>());
  Object* raw = inner.get();
  ObjectPtr again = Stub(std::unique_ptr<base::Reader>(inner.release()));
  EXPECT_EQ(again.get(), raw);
}

TEST(UnsupportedObjectError, RecognisedByKind) {
  base::Error plain = UnsupportedObjectError();
  EXPECT_EQ(plain.Text(), "objstore error");
  EXPECT_TRUE(IsUnsupportedObject(plain));
  base::Error reason =
      UnsupportedObjectError(base::Error("too big", base::ErrorKind::kInvalidArgument));
  EXPECT_EQ(reason.Text(), "too big");
  EXPECT_TRUE(IsUnsupportedObject(reason));
  EXPECT_TRUE(reason.Is(base::ErrorKind::kInvalidArgument));
  EXPECT_TRUE(IsUnsupportedObject(reason.Wrap("store")));
  // The same text without the kind is an ordinary failure.
  EXPECT_FALSE(IsUnsupportedObject(base::Error("objstore error")));
}

}  // namespace
}  // namespace objstore
