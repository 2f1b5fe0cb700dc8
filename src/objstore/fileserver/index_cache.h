// IndexCache: the index documents an update task wrote last, decoded, so that a rewrite of a
// large folder neither reads nor decodes its document again. A document is used from here only
// while its weak tag is the one it had right after the task wrote it: one replaced from outside
// is read again. Documents without a weak tag are not kept. Once the documents kept hold more
// items than the bound, the ones written longest ago leave, each at a cost that does not grow
// with the number kept.
//
// Thread safety: none; it belongs to one update task.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "objstore/fileserver/index.h"

namespace fileserver {

class IndexCache {
 public:
  // Folders whose documents hold this many items in all stay decoded (some tens of MB at most).
  static constexpr size_t kCachedItems = 200000;

  explicit IndexCache(size_t max_items = kCachedItems) : max_items_(max_items) {}

  // The kept index of dir when tag is its document's tag; it leaves the cache either way.
  std::shared_ptr<Index> Take(const std::string& dir, const std::string& tag);
  void Drop(const std::string& dir);
  // Keeps index as dir's document with tag (none without a tag); then the ones written longest
  // ago leave while the cache holds more than its bound of items, the one just kept last of all.
  void Put(const std::string& dir, std::string tag, std::shared_ptr<Index> index);

  // The folders kept, the one written longest ago first.
  std::vector<std::string> Folders() const;

 private:
  struct Doc;
  using Docs = std::map<std::string, Doc>;
  struct Doc {
    std::string tag;
    std::shared_ptr<Index> index;
    size_t items = 0;                        // of index when it was put
    std::list<Docs::iterator>::iterator at;  // its place in order_
  };

  void Erase(Docs::iterator it);

  const size_t max_items_;
  Docs docs_;
  std::list<Docs::iterator> order_;  // the one written longest ago first
  size_t items_ = 0;
};

}  // namespace fileserver
