// Bodies in runs: the next run of a message body read into the caller's buffer (so that no body
// is ever held whole and each read is bounded), and the header or trailer lines of a parsed
// message in the order they arrived.
//
// Thread safety: none of their own; an operation runs on the strand of its handler.
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace asyncio::beast {

// One header or trailer line.
using Field = std::pair<std::string, std::string>;

// The lines of fields, in the order they were added, from the skip-th on. A parser adds the
// trailer lines of a chunked body after the header's, so the header's count (taken when the
// header was read) splits them.
std::vector<Field> FieldList(const boost::beast::http::fields& fields, size_t skip = 0);

namespace detail {

template <typename Stream, bool isRequest>
class ReadBodySomeOp {
 public:
  using Parser = boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>;
  ReadBodySomeOp(Stream& s, boost::beast::flat_buffer& b, Parser& p, char* dst, size_t n)
      : s_(s), b_(b), p_(p), dst_(dst), n_(n) {}

  template <typename Self>
  void operator()(Self& self, boost::beast::error_code ec = {}, size_t = 0) {
    if (started_) {
      if (ec == boost::beast::http::error::need_buffer) ec = {};
      if (ec) return self.complete(ec, 0);
      const size_t got = n_ - p_.get().body().size;
      if (got > 0 || p_.is_done()) return self.complete(ec, got);
    }
    started_ = true;
    // Chunk headers and the like give no body byte: read on until there is one or the end.
    p_.get().body().data = dst_;
    p_.get().body().size = n_;
    p_.get().body().more = true;
    boost::beast::http::async_read_some(s_, b_, p_, std::move(self));
  }

 private:
  Stream& s_;
  boost::beast::flat_buffer& b_;
  Parser& p_;
  char* dst_;
  size_t n_;
  bool started_ = false;
};

}  // namespace detail

// Reads the next run of the body that p is parsing (its header read already, the body not yet
// at its end) into dst, at most n bytes: handler(error_code, size_t got) with got > 0, or
// got == 0 once p.is_done() (the body's end; a chunked body's trailers are then in p.get()).
// The buffer b holds what was read past the header.
template <typename Stream, bool isRequest, typename Handler>
void AsyncReadBodySome(Stream& s, boost::beast::flat_buffer& b,
                       boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& p,
                       char* dst, size_t n, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::beast::error_code, size_t)>(
      detail::ReadBodySomeOp<Stream, isRequest>(s, b, p, dst, n), handler, s);
}

}  // namespace asyncio::beast
