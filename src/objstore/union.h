// Union: back ends joined in a fixed order. A load answers from the first back end that has
// the key; a store goes to the first back end that takes the object (those that decline it with
// UnsupportedObjectError are passed over) and the key is then deleted from all the others, so
// that a key lives in exactly one back end. The caller's content is read once: what a declining
// back end consumed is kept and given again to the next one, in memory while it is small and in
// a temporary file under TMPDIR beyond that. The last back end (so the only one) reads the
// caller's reader itself, so no copy is made for it.
//
// The deletes after a store run at once, each on an idle thread of a call pool (the process's
// shared one unless the union is given another); one that finds no idle thread runs on the
// caller's, before the next one starts. A pool thread is taken only when it is idle, so a store
// on one of the pool's own threads never waits for a delete queued behind it.
//
// Thread safety: safe for concurrent use when the back ends are.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asyncio/callpool.h"
#include "objstore/objstore.h"

namespace objstore {

class Union : public Interface {
 public:
  Union() = default;
  // deletes: the pool the deletes run on (it must outlive the union); null for the process's
  // shared call pool.
  explicit Union(std::vector<std::shared_ptr<Interface>> backends,
                 asyncio::CallPool* deletes = nullptr)
      : backends_(std::move(backends)), deletes_(deletes) {}

  base::Result<ObjectPtr> Load(const base::Context& ctx, std::string_view key) override;
  // When every back end declines: "objstore.Union.Store unsupported value" and each refusal's
  // text, joined with " | ". A failed delete elsewhere after a successful store is answered.
  base::Status Store(const base::Context& ctx, std::string_view key,
                     base::Reader* content) override;

 private:
  std::vector<std::shared_ptr<Interface>> backends_;
  asyncio::CallPool* deletes_ = nullptr;
};

namespace internal {
// The name of the union's temporary file for key, before its random suffix:
// "objstore-" + TempNamePart(key) + "-".
std::string UnionTempPrefix(std::string_view key);
}  // namespace internal

}  // namespace objstore
