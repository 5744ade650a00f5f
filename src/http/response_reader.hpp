#pragma once
// Reading one HTTP/1.x response from a byte stream, without touching the stream: the caller
// hands in whatever bytes arrived and gets back what they completed. Body bytes come back as
// spans into the caller's input, never copied; only the head and the trailers are stored.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "http/error.hpp"
#include "http/headers.hpp"

namespace corvane::http {

struct ResponseLimits {
  // One status, header or trailer line. Far above any header our peers send, yet a bound
  // on what one line can make us buffer.
  std::size_t max_line = 64 * 1024;
  // The whole head, and separately the whole trailer section: the usual client limit of 1 MiB.
  std::size_t max_header_bytes = 1024 * 1024;
  // Fields in the head, and separately in the trailers. Bounds the memory the stored fields
  // take beyond their text, which for tiny fields is several times their size.
  std::size_t max_headers = 1024;
  // A chunk-size line with its extensions; real ones are a few bytes.
  std::size_t max_chunk_line = 4096;
  // 1xx responses skipped before the final one. A peer needs at most a few (100 Continue,
  // 103 Early Hints); an endless series would otherwise keep the caller waiting forever.
  int max_interim = 5;
};

struct ResponseHead {
  int version_major = 1;
  int version_minor = 1;
  int status_code = 0;
  // The reason phrase; none when the status line ends after the code.
  std::optional<std::string> reason;
  // The status as the line gives it after the protocol: "404 Not Found", or "404" alone.
  std::string status;
  Headers headers;
};

// How the body of the response is delimited, known once the head is read.
enum class Framing {
  none,            // HEAD request, 1xx, 204, 304: the message ends with its head
  content_length,  // exactly Content-Length bytes
  chunked,         // chunked transfer coding, then trailers
  until_eof,       // everything until the stream ends
  upgrade,         // 101, or 2xx to CONNECT: the bytes after the head belong to the caller
};

class ResponseReader {
 public:
  struct Event {
    enum class Kind {
      head,      // head() is complete; framing() is known
      body,      // `data` is the next piece of the body, a span into the caller's input
      trailers,  // trailers() is complete (chunked bodies with trailer fields only)
      end,       // the message is complete; later input is not the reader's
    };
    Kind kind;
    std::span<const char> data;
  };

  // `method` is the request's: a HEAD response has no body whatever its head says, and a
  // 2xx answer to CONNECT turns the stream into a tunnel.
  explicit ResponseReader(std::string_view method = "GET", ResponseLimits limits = {});

  // Consumes what it can from the front of `in`, advancing it, and returns the next event, or
  // none when the input is used up (it is then empty) or after the end of the message (any
  // bytes left in `in` then belong to the caller, the start of an upgraded stream). An error
  // is final: every later call returns it again.
  Result<std::optional<Event>> next(std::span<const char>& in);

  // The stream has ended: once the input is used up, next() ends a body that runs until the
  // end of the stream and reports an incomplete message as an error.
  void endOfInput() { eof_ = true; }

  const ResponseHead& head() const { return head_; }
  const Headers& trailers() const { return trailers_; }
  Framing framing() const { return framing_; }
  // The declared length, for Framing::content_length.
  std::uint64_t contentLength() const { return content_length_; }
  bool done() const { return state_ == State::done; }

 private:
  enum class State {
    status_line,
    header_line,
    body_length,
    chunk_size,
    chunk_data,
    chunk_cr,
    chunk_lf,
    trailer_line,
    body_eof,
    end,
    done,
    failed,
  };

  Result<std::optional<std::string_view>> readLine(std::span<const char>& in, std::size_t limit,
                                                   Errc too_long);
  Result<void> parseStatusLine(std::string_view line);
  Result<void> parseField(std::string_view line, Headers& into, std::size_t& count);
  Result<void> decideFraming();
  Result<std::optional<Event>> step(std::span<const char>& in);
  Error fail(Error e);

  std::string method_;
  ResponseLimits limits_;
  State state_ = State::status_line;
  ResponseHead head_;
  Headers trailers_;
  Framing framing_ = Framing::none;
  std::uint64_t content_length_ = 0;
  std::uint64_t remaining_ = 0;  // of the body or of the current chunk
  std::string line_;             // a line split across inputs
  bool line_done_ = false;       // line_ holds a line already handed out
  std::size_t section_bytes_ = 0;
  std::size_t section_fields_ = 0;
  int interim_ = 0;
  bool started_ = false;  // any byte of a response seen
  bool eof_ = false;
  Error error_;
};

}  // namespace corvane::http
