#include "objstore/fileserver/index_cache.h"

namespace fileserver {

std::shared_ptr<Index> IndexCache::Take(const std::string& dir, const std::string& tag) {
  auto it = docs_.find(dir);
  if (it == docs_.end()) return nullptr;
  std::shared_ptr<Index> found;
  if (!tag.empty() && it->second.tag == tag) found = std::move(it->second.index);
  Erase(it);
  return found;
}

void IndexCache::Drop(const std::string& dir) {
  if (auto it = docs_.find(dir); it != docs_.end()) Erase(it);
}

void IndexCache::Put(const std::string& dir, std::string tag, std::shared_ptr<Index> index) {
  Drop(dir);
  if (tag.empty()) return;
  const size_t n = index->Items.size();
  items_ += n;
  auto it = docs_.emplace(dir, Doc{std::move(tag), std::move(index), n, {}}).first;
  it->second.at = order_.insert(order_.end(), it);
  while (items_ > max_items_ && docs_.size() > 1) Erase(order_.front());
}

std::vector<std::string> IndexCache::Folders() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const auto& it : order_) out.push_back(it->first);
  return out;
}

void IndexCache::Erase(Docs::iterator it) {
  items_ -= it->second.items;
  order_.erase(it->second.at);
  docs_.erase(it);
}

}  // namespace fileserver
