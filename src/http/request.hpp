#pragma once
// Writing an HTTP/1.1 request head. The head is built whole so the caller sends it in one
// write; the body follows as it is, or through the chunk helpers when its length is unknown.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "http/headers.hpp"
#include "http/url.hpp"

namespace corvane::http {

// Sent when a request names no User-Agent of its own.
inline constexpr std::string_view kDefaultUserAgent = "corvane-http-client/1.1";

struct Request {
  std::string method = "GET";
  Url url;
  // The Host header; when empty, the URL's host (with its port, if it has one).
  std::string host;
  // User-Agent, Content-Length, Transfer-Encoding, Host and Trailer here are not sent: the
  // writer derives those lines itself.
  Headers headers;
  // The body's length; 0 for no body; none for a body of unknown length, sent chunked.
  std::optional<std::uint64_t> content_length = 0;
};

// The request line and the header lines, in this order, each ending in CR LF, then the empty
// line: "<method> <target> HTTP/1.1", Host, User-Agent, Content-Length or Transfer-Encoding,
// then the other fields sorted by name (values of one name in the order given). The target is
// the URL's path ("/" when empty) and query; for CONNECT without a path, the host alone.
// The scheme is never sent. Fails on a method that is not a token and on a target holding a
// control character, either of which would let a caller's text split the request.
Result<std::string> writeRequestHead(const Request& req);

// Chunked transfer coding of a body of unknown length: each piece as "<hex size>\r\n<data>\r\n",
// then kLastChunk. An empty piece writes nothing, since a zero-size chunk ends the body.
void appendChunk(std::string& out, std::span<const char> data);
// The line before a chunk of `size` bytes, for callers that send the data from their own buffer.
std::string chunkHeader(std::size_t size);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace corvane::http
