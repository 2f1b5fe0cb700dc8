// The rules that both ends of the HTTP tunnel follow for the fields of its messages: how a
// header or trailer map is listed as KV lines and read back, the declared trailer names of the
// stream's header frames and how a trailer frame is merged, the names by which error texts and
// logs call a frame's member, and the checks that keep a header line from changing what the
// message says.
//
//   HeaderMap h;
//   AddKVs(req.header(), h);               // keys in canonical form, values in list order
//   ListHeader(h, resp.mutable_header());  // keys in ascending byte order, one KV per value
//
// Thread safety: plain functions over values.
#pragma once

#include <google/protobuf/repeated_field.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/tessary/models.pb.h"

namespace pellix::tessary::http {

// The most one tunnel message may carry, all its fields together: neither end takes a larger one
// (the RPC framework's default limit on a received message, which neither end changes).
inline constexpr size_t kMessageLimit = 4 << 20;

// A header or trailer map: each key once, with its values in the order they were added; keys
// ordered by byte value.
using HeaderMap = std::map<std::string, std::vector<std::string>>;
using KVList = google::protobuf::RepeatedPtrField<KV>;
using NameList = google::protobuf::RepeatedPtrField<std::string>;

// The keys of a map in ascending byte order, each once (any map of text keys).
template <typename Map>
std::vector<std::string> HeaderKeys(const Map& m);
// Inserts text into an ascending list unless it holds it already; returns the list.
std::vector<std::string> StringInsertSort(std::vector<std::string> list, std::string text);

// The canonical form of a header key: the first letter and every letter after "-" upper case,
// the others lower case; a key holding a character that a header name may not hold stays as it
// is.
std::string CanonicalKey(std::string_view key);

// Lists a map as KV lines, appending to out: keys by HeaderKeys, one KV per value in the map's
// order; keys and values unchanged. A key without values gives no line.
void ListHeader(const HeaderMap& m, KVList* out);
// Adds every KV, in list order, to m: the key in canonical form, the value appended.
void AddKVs(const KVList& kvs, HeaderMap& m);
// The declared trailer names of a map: its keys in ascending byte order.
void ListTrailerNames(const HeaderMap& m, NameList* out);
// Enters every declared name into m without values (keeping values it may hold): exactly as
// received (the node), or in canonical form (the caller).
void DeclareTrailers(const NameList& names, HeaderMap& m, bool canonical);
// Merges a trailer frame into m: a line whose key m holds already (compared byte for byte) has
// its value appended; a line under any other key is dropped.
void MergeTrailer(const KVList& kvs, HeaderMap& m);

// The name of a frame's member kind in error texts and logs: "HttpStream_Request_Header",
// "HttpStream_Request_Chunk", "HttpStream_Request_Trailer" and the same with "Response";
// "<nil>" for a frame without a member.
std::string MemberKind(const HttpStream_Request& frame);
std::string MemberKind(const HttpStream_Response& frame);

// Refuses a map that holds a line which could change what the message says: a key that is not
// a header name (a token), or a value holding a control character other than tab (CR, LF and
// NUL among them). what names the map in the error: `invalid header field name "X y"`,
// `invalid trailer field value for "X-Sum"`. Values never appear in the text.
base::Status CheckFields(const HeaderMap& m, std::string_view what);

// A URL as it may appear in a log line or an error text: every "password=" value masked as
// httputil::ObfuscateURL masks it, and the password of its user information too
// ("http://user:********@host/").
std::string MaskURL(std::string_view url);

template <typename Map>
std::vector<std::string> HeaderKeys(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys = StringInsertSort(std::move(keys), std::string(k));
  return keys;
}

}  // namespace pellix::tessary::http
