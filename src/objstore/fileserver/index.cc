#include "objstore/fileserver/index.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/json_string.h"
#include "base/quote.h"

namespace fileserver {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The run of s that starts at i: all digits or no digits.
std::string_view RunAt(std::string_view s, size_t i) {
  const bool digits = IsDigit(s[i]);
  size_t j = i + 1;
  while (j < s.size() && IsDigit(s[j]) == digits) ++j;
  return s.substr(i, j - i);
}

// The value of a run of digits, when it fits a signed 64-bit integer.
bool RunValue(std::string_view run, int64_t* v) {
  auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), *v);
  return ec == std::errc() && p == run.data() + run.size();
}

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    std::string_view ra = RunAt(a, i);
    std::string_view rb = RunAt(b, j);
    i += ra.size();
    j += rb.size();
    if (IsDigit(ra[0]) && IsDigit(rb[0])) {
      int64_t va = 0;
      int64_t vb = 0;
      const bool fa = RunValue(ra, &va);
      const bool fb = RunValue(rb, &vb);
      if (fa && fb) {
        if (va != vb) return va < vb;
        continue;
      }
      // A run too long for 64 bits is larger than every run that fits: comparing these two as
      // bytes would make the order circular (9 < 10 by value, 10 < 20261217041126123456 and
      // 20261217041126123456 < 9 by bytes), and then sorting and binary search disagree.
      if (fa != fb) return fa;
    }
    if (ra != rb) return ra < rb;
  }
  // Every compared run was equal: the name with runs left over comes later.
  if (i < a.size() || j < b.size()) return i >= a.size();
  // Equal in natural order (photo7 and photo007): by their bytes, so that no two names tie and a
  // folder's items have one order however they were inserted.
  return a < b;
}

bool Index::Less(size_t i, size_t j) const { return NaturalLess(Items[i].Name, Items[j].Name); }

int64_t Index::Size() const {
  int64_t sum = 0;
  for (const Item& it : Items) sum += it.Size;
  return sum;
}

void Index::Sort() {
  std::stable_sort(Items.begin(), Items.end(),
                   [](const Item& x, const Item& y) { return NaturalLess(x.Name, y.Name); });
}

void Index::SortIfNeeded() {
  const bool sorted = std::is_sorted(Items.begin(), Items.end(), [](const Item& x, const Item& y) {
    return NaturalLess(x.Name, y.Name);
  });
  if (!sorted) Sort();
}

std::pair<size_t, int64_t> Index::Named(std::string_view name) const {
  auto first = std::partition_point(Items.begin(), Items.end(),
                                    [&](const Item& it) { return NaturalLess(it.Name, name); });
  size_t count = 0;
  int64_t size = 0;
  for (auto it = first; it != Items.end() && !NaturalLess(name, it->Name); ++it) {
    if (it->Name != name) continue;
    ++count;
    size += it->Size;
  }
  return {count, size};
}

void Index::Merge(const std::unordered_map<std::string, std::optional<Item>>& changes) {
  std::vector<const Item*> added;
  for (const auto& [name, item] : changes) {
    if (item) added.push_back(&*item);
  }
  std::sort(added.begin(), added.end(),
            [](const Item* x, const Item* y) { return NaturalLess(x->Name, y->Name); });
  std::vector<Item> merged;
  merged.reserve(Items.size() + added.size());
  auto next = added.begin();
  for (Item& it : Items) {
    if (changes.contains(it.Name)) continue;
    // An added item goes after every kept one it does not precede.
    while (next != added.end() && NaturalLess((*next)->Name, it.Name)) merged.push_back(**next++);
    merged.push_back(std::move(it));
  }
  while (next != added.end()) merged.push_back(**next++);
  Items = std::move(merged);
}

namespace internal {

void AppendJSONString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, true);
}

base::Result<size_t> PieceReader::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  while (pos_ == piece_.size()) {
    piece_.clear();
    pos_ = 0;
    if (!Next(piece_)) return base::Err(base::EndOfFile());
  }
  const size_t k = std::min(n, piece_.size() - pos_);
  std::memcpy(buf, piece_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace internal

namespace {

void AppendItem(std::string& out, const Item& it, bool first) {
  if (!first) out.push_back(',');
  out += "{\"name\":";
  internal::AppendJSONString(out, it.Name);
  out += ",\"size\":";
  out += std::to_string(it.Size);
  out += ",\"modified\":";
  out += std::to_string(it.Modified);
  out.push_back('}');
}

// Produces the document a piece at a time: the head, then one item per piece, then the tail.
class JSONReader final : public internal::PieceReader {
 public:
  explicit JSONReader(std::shared_ptr<const Index> index) : index_(std::move(index)) {}

 private:
  // Makes the next piece; false at the end of the document.
  bool Next(std::string& piece) override {
    if (stage_ == 0) {
      piece = "{\"path\":";
      internal::AppendJSONString(piece, index_->Path);
      piece += ",\"items\":[";
      stage_ = 1;
      return true;
    }
    if (stage_ == 1) {
      // Several small items per piece, so that reads are not one item each.
      while (next_item_ < index_->Items.size() && piece.size() < 16384) {
        AppendItem(piece, index_->Items[next_item_], next_item_ == 0);
        ++next_item_;
      }
      if (next_item_ == index_->Items.size()) stage_ = 2;
      return true;
    }
    if (stage_ == 2) {
      piece = "]}\n";
      stage_ = 3;
      return true;
    }
    return false;
  }

  std::shared_ptr<const Index> index_;
  int stage_ = 0;
  size_t next_item_ = 0;
};

base::Error DecodeError(std::string_view reason) {
  return base::Error("fileserver.DecodeIndex " + std::string(reason),
                     base::ErrorKind::kInvalidArgument);
}

// An integer member of an item; absent and null leave 0.
base::Status ReadInt(const nlohmann::json& item, const char* key, int64_t* out) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return base::Ok();
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) {
      return base::Err(DecodeError(std::string(key) + ": value out of range"));
    }
    *out = it->get<int64_t>();
    return base::Ok();
  }
  return base::Err(DecodeError(std::string(key) + ": not an integer"));
}

base::Status ReadString(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Err(DecodeError(std::string(key) + ": not a string"));
  *out = it->get<std::string>();
  return base::Ok();
}

}  // namespace

std::unique_ptr<base::Reader> EncodeJSON(std::shared_ptr<const Index> index) {
  return std::make_unique<JSONReader>(std::move(index));
}

std::string JSONText(const Index& index) {
  std::string out = "{\"path\":";
  internal::AppendJSONString(out, index.Path);
  out += ",\"items\":[";
  for (size_t i = 0; i < index.Items.size(); ++i) AppendItem(out, index.Items[i], i == 0);
  out += "]}\n";
  return out;
}

base::Result<Index> DecodeIndex(std::string_view document) {
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (doc.is_discarded()) return base::Err(DecodeError("invalid JSON"));
  Index index;
  if (doc.is_null()) return index;
  if (!doc.is_object()) return base::Err(DecodeError("not an object"));
  if (auto st = ReadString(doc, "path", &index.Path); !st) return base::Err(st.error());
  auto items = doc.find("items");
  if (items == doc.end() || items->is_null()) return index;
  if (!items->is_array()) return base::Err(DecodeError("items: not an array"));
  index.Items.reserve(items->size());
  for (const nlohmann::json& j : *items) {
    Item it;
    if (j.is_null()) {
      index.Items.push_back(it);
      continue;
    }
    if (!j.is_object()) return base::Err(DecodeError("item: not an object"));
    if (auto st = ReadString(j, "name", &it.Name); !st) return base::Err(st.error());
    if (auto st = ReadInt(j, "size", &it.Size); !st) return base::Err(st.error());
    if (auto st = ReadInt(j, "modified", &it.Modified); !st) return base::Err(st.error());
    index.Items.push_back(std::move(it));
  }
  return index;
}

}  // namespace fileserver
