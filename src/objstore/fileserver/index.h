// Index documents: one directory's entries (Index, Item), their natural order, and the JSON form
// in which a directory's "index.json" holds them.
//
// The JSON form is fixed byte for byte: {"path":P,"items":[{"name":N,"size":S,"modified":M},...]}
// and a line feed, without blanks; strings escape <, > and & as \u003c, \u003e and \u0026, the
// line and paragraph separators as \u2028 and \u2029, and each byte that is not valid UTF-8 as
// \ufffd.
//
// Thread safety: Index and Item are plain values. A reader made by EncodeJSON serves one thread
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace fileserver {

// One entry of a directory: a file under its last key segment ("c.txt"), a directory under its
// last segment and the separator ("b/").
struct Item {
  std::string Name;
  // Bytes; for a directory the sum of its own index's sizes when it was last propagated.
  int64_t Size = 0;
  // Unix time in nanoseconds; 0 when the object has no time.
  int64_t Modified = 0;
};

struct Index {
  // The directory key, beginning and ending with the separator.
  std::string Path;
  std::vector<Item> Items;

  size_t Len() const { return Items.size(); }
  // Item i precedes item j in natural order of their names.
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap(Items[i], Items[j]); }
  // The sum of the items' sizes.
  int64_t Size() const;
  // Sorts the items stably in natural order.
  void Sort();
  // Sort, where the items are not in natural order already.
  void SortIfNeeded();
  // With the items in natural order: the number of items named name, byte for byte, and the sum
  // of their sizes.
  std::pair<size_t, int64_t> Named(std::string_view name) const;
  // With the items in natural order: for each name of changes, removes every item of that name
  // and inserts the name's item where one is given, after every item it does not precede
  // (where appending it and sorting stably would put it), in one pass over the items.
  void Merge(const std::unordered_map<std::string, std::optional<Item>>& changes);
};

// Natural order: names are split into runs of ASCII digits and runs of other bytes, compared run
// by run; two digit runs that both fit a signed 64-bit integer compare by value (007 equals 7), a
// digit run that fits precedes one that does not, other runs compare byte by byte; when every
// compared run is equal, the name with fewer runs precedes; names of equal runs (x7 and x007)
// compare byte by byte. It is a strict total order: only equal names tie.
bool NaturalLess(std::string_view a, std::string_view b);

// A reader of the index's JSON document, produced piece by piece as it is read: the document is
// never held whole.
std::unique_ptr<base::Reader> EncodeJSON(std::shared_ptr<const Index> index);
// The whole document (for small indexes and tests).
std::string JSONText(const Index& index);

// Decodes a document. Keys other than those of Index and Item are ignored; a missing or null
// "items" means no items. Errors read "fileserver.DecodeIndex " and the reason.
base::Result<Index> DecodeIndex(std::string_view document);

namespace internal {
// Appends s as a JSON string in the escaping described at the top of this file.
void AppendJSONString(std::string& out, std::string_view s);

// A reader of a document made a piece at a time: Next fills the next piece (handed over
// empty) and is false at the end of the document.
class PieceReader : public base::Reader {
 public:
  base::Result<size_t> Read(char* buf, size_t n) final;

 protected:
  virtual bool Next(std::string& piece) = 0;

 private:
  std::string piece_;
  size_t pos_ = 0;
};
}  // namespace internal

}  // namespace fileserver
