// How the node's client to the devices takes a device's answer, apart from its connection: the
// HTTP layer's parser as the client sets it up for one answer, and the answer made of the head
// it parsed and, once the body has ended, of the trailer lines. I/O-free, so that a device's
// bytes can be fed to it straight (device_answer_fuzz.cc).
//
//   std::optional<AnswerParser> p;
//   StartAnswerParser(p, 10 << 20, /*head_request=*/false);
//   ... p->put(bytes, ec) until p->is_header_done() ...
//   if (!InterimStatus(p->get().result_int())) auto head = ReadAnswerHead(*p);
//
// Thread safety: plain functions over values.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "pellix/tessary/http/device.h"
#include "pellix/tessary/http/frames.h"

namespace pellix::tessary::http {

using AnswerParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// A new parser in p for the next answer: a head of at most header_limit bytes (and as many of
// trailer lines), a body of any length, none after a HEAD request; the body comes only into
// the buffer each read gives it.
void StartAnswerParser(std::optional<AnswerParser>& p, size_t header_limit, bool head_request);

// An interim answer, which the client skips: 1xx but 101.
bool InterimStatus(unsigned status);

struct AnswerHead {
  DeviceRequest::Answer answer;
  size_t fields = 0;  // the head's lines: the parser's fields after them are the trailer lines
};

// The answer of a parsed head (not an interim one): its status, reason and version, and its
// lines with their keys in canonical form, but for the framing, which is the parser's: the
// Transfer-Encoding line goes, and so do a chunked answer's Content-Length and Trailer lines,
// whose names become the trailer map's keys. Errors, the device's fault: a declared trailer
// that is a framing line ("bad trailer key \"Content-Length\""), and a line or trailer name
// that CheckFields refuses ("answer header", "answer trailer").
base::Result<AnswerHead> ReadAnswerHead(const AnswerParser& p);

// The trailer lines of an answer whose body has ended (the parser's fields after the head's),
// their keys in canonical form; an error (CheckFields, "answer trailer") for a line refused.
base::Result<HeaderMap> ReadAnswerTrailers(const AnswerParser& p, size_t head_fields);

}  // namespace pellix::tessary::http
