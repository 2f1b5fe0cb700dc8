#include "pellix/tessary/http/frames.h"

#include <algorithm>

#include "base/quote.h"
#include "httputil/header.h"
#include "httputil/url.h"

namespace pellix::tessary::http {

std::vector<std::string> StringInsertSort(std::vector<std::string> list, std::string text) {
  auto it = std::lower_bound(list.begin(), list.end(), text);
  if (it == list.end()) {
    list.push_back(std::move(text));
  } else if (*it != text) {
    list.insert(it, std::move(text));
  }
  return list;
}

std::string CanonicalKey(std::string_view key) { return httputil::CanonicalHeaderKey(key); }

void ListHeader(const HeaderMap& m, KVList* out) {
  for (const std::string& k : HeaderKeys(m)) {
    for (const std::string& v : m.at(k)) {
      KV* kv = out->Add();
      kv->set_key(k);
      kv->set_value(v);
    }
  }
}

void AddKVs(const KVList& kvs, HeaderMap& m) {
  for (const KV& kv : kvs) m[CanonicalKey(kv.key())].push_back(kv.value());
}

void ListTrailerNames(const HeaderMap& m, NameList* out) {
  for (const std::string& k : HeaderKeys(m)) *out->Add() = k;
}

void DeclareTrailers(const NameList& names, HeaderMap& m, bool canonical) {
  for (const std::string& n : names) m[canonical ? CanonicalKey(n) : n];
}

void MergeTrailer(const KVList& kvs, HeaderMap& m) {
  for (const KV& kv : kvs) {
    auto it = m.find(kv.key());
    if (it != m.end()) it->second.push_back(kv.value());
  }
}

namespace {

template <typename Frame>
std::string Kind(const Frame& f, std::string_view side) {
  const std::string base = "HttpStream_" + std::string(side) + "_";
  switch (f.data_case()) {
    case Frame::kHeader:
      return base + "Header";
    case Frame::kChunk:
      return base + "Chunk";
    case Frame::kTrailer:
      return base + "Trailer";
    default:
      return "<nil>";
  }
}

}  // namespace

std::string MemberKind(const HttpStream_Request& frame) { return Kind(frame, "Request"); }
std::string MemberKind(const HttpStream_Response& frame) { return Kind(frame, "Response"); }

base::Status CheckFields(const HeaderMap& m, std::string_view what) {
  for (const auto& [k, values] : m) {
    if (!httputil::ValidHeaderName(k)) {
      return base::Err("invalid " + std::string(what) + " field name " + base::Quote(k),
                       base::ErrorKind::kInvalidArgument);
    }
    for (const std::string& v : values) {
      if (!httputil::ValidHeaderValue(v)) {
        return base::Err("invalid " + std::string(what) + " field value for " + base::Quote(k),
                         base::ErrorKind::kInvalidArgument);
      }
    }
  }
  return base::Ok();
}

std::string MaskURL(std::string_view url) {
  std::string out = httputil::ObfuscateURL(url);
  // The user information: between "//" and the authority's last "@", the password after the
  // first ":".
  const size_t slashes = out.find("//");
  if (slashes == std::string::npos) return out;
  const size_t start = slashes + 2;
  const size_t end = out.find_first_of("/?#", start);
  const size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (at == std::string::npos || at < start) return out;
  const size_t colon = out.find(':', start);
  if (colon == std::string::npos || colon + 1 >= at) return out;  // none, or an empty one
  out.replace(colon + 1, at - colon - 1, "********");
  return out;
}

}  // namespace pellix::tessary::http
