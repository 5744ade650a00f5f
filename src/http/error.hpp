#pragma once
// What can go wrong while writing an HTTP/1.1 request or reading a response. The texts are
// the ones a caller prints after its own context ("read response: unexpected EOF").

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "error/error.hpp"

namespace corvane::http {

enum class Errc {
  no_response = 1,                // the stream ended before the first byte of a response
  unexpected_eof,                 // the stream ended inside a response
  malformed_response,             // the status line is not "HTTP/x.y code [reason]"
  malformed_status_code,          // the status code is not three digits from 100 up
  malformed_version,              // the protocol is not HTTP/1.x
  malformed_header,               // a header or trailer line without a name and a colon
  header_line_too_long,           // a status, header or trailer line above the line bound
  headers_too_large,              // the head (or the trailers) above the total bound
  too_many_headers,               // more header (or trailer) fields than the count bound
  bad_content_length,             // Content-Length not a number, or fields that disagree
  unsupported_transfer_encoding,  // a transfer coding other than a single "chunked"
  malformed_chunked,              // a chunk size or chunk end that is not what chunked says
  chunk_line_too_long,            // a chunk-size line above its bound
  chunk_too_large,                // a chunk size that does not fit in 63 bits
  too_many_interim,               // informational responses without end before the final one
  invalid_method,                 // a request method that is not an HTTP token
  invalid_target,                 // a request target carrying a control character
  invalid_url,                    // a URL that does not parse as an absolute URI
  body_too_large,                 // a body read whole passed its bound (kMaxBody)
  insecure_url,                   // plain http to a host that is not this machine
};

const boost::system::error_category& httpCategory();

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), httpCategory()};
}

// The error for `e`, its text followed by the offending input in quotes when there is one
// ("malformed HTTP response \"<html>\""). Long input is cut so a message stays one line.
Error makeError(Errc e, std::string_view detail = {});

// Errc::body_too_large for a body that passed `limit` bytes: "body larger than 16 MiB".
Error bodyTooLarge(std::size_t limit);

}  // namespace corvane::http

template <>
struct boost::system::is_error_code_enum<corvane::http::Errc> : std::true_type {};
