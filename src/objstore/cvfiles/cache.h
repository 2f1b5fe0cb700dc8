// Cache: a response cache for the file-store requests of one short scope (one incoming
// request). While the scope lasts, every Client request made with it goes through the cache:
// a HEAD is sent as a GET, a 200 answer to a GET is kept whole in memory under its URL, and
// later GETs and HEADs of that URL are answered from memory; other methods drop the URL's
// entry. When the scope ends the cache is emptied and switched off for good.
//
// The cache has no size limit: the caller bounds how many caches exist at once.
//
// Thread safety: requests through one cache run one at a time; answers from the cache have
// their own headers and body reader.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "httputil/http.h"

namespace cvfiles {

// A child scope carrying a new, empty cache, and the function that ends it. A scope that
// already carries a cache stops the process.
std::pair<base::Context, base::CancelFunc> Cache(const base::Context& ctx);

namespace internal {
// doer, or a doer through the cache that ctx carries.
std::shared_ptr<httputil::Doer> CachedDoer(const base::Context& ctx,
                                           std::shared_ptr<httputil::Doer> doer);
}  // namespace internal

}  // namespace cvfiles
