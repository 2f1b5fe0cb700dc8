#include "objstore/fileserver/index_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace fileserver {
namespace {

// The cache as a scan for the one written longest ago at every eviction.
class ScanningCache {
 public:
  explicit ScanningCache(size_t max_items) : max_items_(max_items) {}

  std::shared_ptr<Index> Take(const std::string& dir, const std::string& tag) {
    auto it = docs_.find(dir);
    if (it == docs_.end()) return nullptr;
    std::shared_ptr<Index> found;
    if (!tag.empty() && it->second.tag == tag) found = it->second.index;
    Erase(it);
    return found;
  }
  void Drop(const std::string& dir) {
    if (auto it = docs_.find(dir); it != docs_.end()) Erase(it);
  }
  void Put(const std::string& dir, std::string tag, std::shared_ptr<Index> index) {
    Drop(dir);
    if (tag.empty()) return;
    const size_t n = index->Items.size();
    items_ += n;
    docs_[dir] = Doc{std::move(tag), std::move(index), n, ++clock_};
    while (items_ > max_items_ && docs_.size() > 1) {
      auto oldest = docs_.begin();
      for (auto it = docs_.begin(); it != docs_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      Erase(oldest);
    }
  }
  std::vector<std::string> Folders() const {
    std::vector<std::pair<uint64_t, std::string>> by_age;
    for (const auto& [dir, doc] : docs_) by_age.emplace_back(doc.used, dir);
    std::sort(by_age.begin(), by_age.end());
    std::vector<std::string> out;
    for (auto& [used, dir] : by_age) out.push_back(dir);
    return out;
  }

 private:
  struct Doc {
    std::string tag;
    std::shared_ptr<Index> index;
    size_t items = 0;
    uint64_t used = 0;
  };
  void Erase(std::map<std::string, Doc>::iterator it) {
    items_ -= it->second.items;
    docs_.erase(it);
  }
  size_t max_items_;
  std::map<std::string, Doc> docs_;
  size_t items_ = 0;
  uint64_t clock_ = 0;
};

// Random puts (with and without tags, of folders of many sizes), takes with the right and a
// wrong tag, and drops: the cache keeps and gives back what the scan for the oldest does.
TEST(IndexCache, KeepsWhatAScanForTheOldestKeeps) {
  std::mt19937 rng(46);
  auto pick = [&](unsigned n) { return rng() % n; };
  for (size_t bound : {0, 1, 5, 40, 300}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    IndexCache cache(bound);
    ScanningCache plain(bound);
    for (int step = 0; step < 3000; ++step) {
      const std::string dir = "/d" + std::to_string(pick(30)) + "/";
      const std::string tag = pick(8) == 0 ? "" : "t" + std::to_string(pick(3));
      switch (pick(4)) {
        case 0:
        case 1: {
          auto index = std::make_shared<Index>();
          index->Items.resize(pick(4) == 0 ? pick(60) : pick(4));
          cache.Put(dir, tag, index);
          plain.Put(dir, tag, index);
          break;
        }
        case 2:
          ASSERT_EQ(cache.Take(dir, tag), plain.Take(dir, tag));
          break;
        default:
          cache.Drop(dir);
          plain.Drop(dir);
      }
      ASSERT_EQ(cache.Folders(), plain.Folders()) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace fileserver
