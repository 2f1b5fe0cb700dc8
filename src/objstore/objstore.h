// The object store model: a store maps keys (text shaped like relative file paths) to objects
// (byte content with optional metadata). Every store loads and stores; storing no content
// deletes the key.
//
// Thread safety: stores are safe for concurrent use unless their header says otherwise. An
// Object serves one caller at a time unless its store says otherwise.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace objstore {

using Time = std::chrono::system_clock::time_point;

// An open object. The caller that receives one closes it; destroying an object that was not
// closed closes it too.
class Object : public base::Reader, public base::Seeker, public base::Closer {
 public:
  ~Object() override = default;
  // Empty when unknown.
  virtual std::string ContentDisposition() = 0;
  // Empty when unknown.
  virtual std::string ContentType() = 0;
  // nullopt when unknown.
  virtual std::optional<Time> LastModified() = 0;
  // Empty when unknown; equal tags mean equal content.
  virtual std::string StrongETag() = 0;
  // Empty when unknown; changes whenever the object's metadata changes.
  virtual std::string WeakETag() = 0;
  // The open descriptor of the local file that holds the content, or -1. A server may send the
  // content from it inside the kernel (sendfile with an explicit offset, which leaves the
  // object's own position alone); the object keeps ownership. Layers that wrap an object pass
  // it on.
  virtual int FileDescriptor() { return -1; }
};

using ObjectPtr = std::unique_ptr<Object>;

// The store contract.
class Interface {
 public:
  virtual ~Interface() = default;
  // The object under key, or nullptr when the key holds nothing (not found is no error).
  virtual base::Result<ObjectPtr> Load(const base::Context& ctx, std::string_view key) = 0;
  // With content, the key's object becomes what content yields to its end; with nullptr the
  // key is deleted, and deleting a key that holds nothing is no error.
  virtual base::Status Store(const base::Context& ctx, std::string_view key,
                             base::Reader* content) = 0;
};

// Single-operation views that a reader may offer; Stub takes the metadata from them.
class MetadataLastModified {
 public:
  virtual ~MetadataLastModified() = default;
  virtual std::optional<Time> LastModified() = 0;
};
class MetadataStrongETag {
 public:
  virtual ~MetadataStrongETag() = default;
  virtual std::string StrongETag() = 0;
};
class MetadataWeakETag {
 public:
  virtual ~MetadataWeakETag() = default;
  virtual std::string WeakETag() = 0;
};
class MetadataContentType {
 public:
  virtual ~MetadataContentType() = default;
  virtual std::string ContentType() = 0;
};
class MetadataContentDisposition {
 public:
  virtual ~MetadataContentDisposition() = default;
  virtual std::string ContentDisposition() = 0;
};

// Completes a reader into an Object: nullptr for no reader, the reader itself when it already
// is an Object, else an object that reads, seeks and closes through the reader where it can and
// takes each metadata value from the matching view above. What the reader lacks is stubbed: Seek
// fails, Close does nothing, the metadata is empty.
ObjectPtr Stub(std::unique_ptr<base::Reader> reader);

// The error by which a back end declines an object (for instance one too large for it), so that
// a union offers it to the next back end. Its kind is kUnsupportedObject; recognise it with
// IsUnsupportedObject, never by its text. The text is the reason's, or "objstore error".
base::Error UnsupportedObjectError(std::optional<base::Error> reason = std::nullopt);
inline bool IsUnsupportedObject(const base::Error& e) {
  return e.Is(base::ErrorKind::kUnsupportedObject);
}

// The error of a store that took effect although the call as a whole failed afterwards (a union
// stored the object in one back end but could not delete the key from another). It has the
// cause's text and kind; callers that must follow every change of a key (an index) recognise it
// with IsStored.
base::Error StoredError(const base::Error& cause);
bool IsStored(const base::Error& e);

// A scope in which a load must not wait: a layer that would have to (for a key's lock held by a
// writer, for a remote store, to digest a large file) fails at once with WouldWaitError instead.
// A server answers what it can this way on a thread that must never block, and hands a load
// that would wait to threads that may. Layers that cannot wait need not look at it.
base::Context WithoutWaiting(const base::Context& ctx);
bool MustNotWait(const base::Context& ctx);
// The error of such a load; recognise it with IsWouldWait, never by its text.
base::Error WouldWaitError(std::string_view what);
bool IsWouldWait(const base::Error& e);

}  // namespace objstore
