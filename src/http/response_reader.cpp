/*
 * Parses one HTTP/1.x response incrementally as a state machine. next() drives step() until a step
 * yields an event, input runs out, or an error occurs. step() dispatches on state_: it reads lines
 * through readLine, which buffers a line split across inputs in line_, then parses the status
 * line, then header fields, then the framing, then body, chunk or trailer bytes. Head and trailer
 * text is copied into head_ and trailers_, while body events point into the caller's input. A
 * failure is stored by fail() and returned on every later call.
 */
#include "http/response_reader.hpp"

#include <algorithm>
#include <limits>

#include "http/error.hpp"
#include "http/token.hpp"

namespace corvane::http {
namespace {

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

// Compares ASCII letters without regard to case. Because the four-iterator std::equal is used,
// strings of different lengths never compare equal.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit; the chunk-size parser treats that as malformed.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A CR anywhere but at the end of a line, or a NUL, is how header injection and response
// splitting attempts look; a lone LF is already the line end.
bool hasForbiddenByte(std::string_view s) {
  // readLine has already removed a line's final CR, so any CR seen here lies inside the line.
  return s.find('\r') != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// The largest length accepted. Both the decimal and the hex parser stop before passing it, so
// every accepted length also fits a signed 64-bit value.
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::int64_t>::max();

}  // namespace

ResponseReader::ResponseReader(std::string_view method, ResponseLimits limits)
    : method_(method), limits_(limits) {}

// Records the error and the failed state, so that next() returns this same error on every later
// call.
Error ResponseReader::fail(Error e) {
  state_ = State::failed;
  error_ = e;
  return e;
}

// Returns a complete line without its LF or CR, or an empty optional when the input ran out first.
// The partial line is then kept in line_. Each returned view is valid only until the next readLine
// call.
Result<std::optional<std::string_view>> ResponseReader::readLine(std::span<const char>& in,
                                                                 std::size_t limit, Errc too_long) {
  // The line_ buffer still holds the line returned by the previous call, so it is cleared only now
  // that that view is no longer needed.
  if (line_done_) {
    line_.clear();
    line_done_ = false;
  }
  auto nl = std::find(in.begin(), in.end(), '\n');
  if (nl == in.end()) {
    line_.append(in.data(), in.size());
    in = {};
    // One byte of slack for the CR that may precede the LF still to come.
    if (line_.size() > limit + 1) return makeError(too_long, line_);
    // An empty optional, not an error, tells step() that more input is needed.
    return std::optional<std::string_view>();
  }
  auto length = static_cast<std::size_t>(nl - in.begin());
  std::string_view line;
  // The whole line lies in this input, so the view points into the caller's bytes and nothing is
  // copied.
  if (line_.empty()) {
    line = std::string_view(in.data(), length);
  } else {
    line_.append(in.data(), length);
    line = line_;
    line_done_ = true;
  }
  // The line's length includes its LF and any CR. The count accumulates over a section until
  // step() resets it.
  section_bytes_ += line.size() + 1;
  in = in.subspan(length + 1);
  // A bare LF is also accepted as a line end.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // With limit 4, "abcd\r\n" passes, but "abcde\n" fails.
  if (line.size() > limit) return makeError(too_long, line);
  return std::optional<std::string_view>(line);
}

// For "HTTP/1.1 404 Not Found", proto is "HTTP/1.1" and status is "404 Not Found". Extra spaces
// after the first one are skipped.
Result<void> ResponseReader::parseStatusLine(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || hasForbiddenByte(line)) {
    return makeError(Errc::malformed_response, line);
  }
  std::string_view proto = line.substr(0, sp);
  std::string_view status = line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);

  // Only 1.x: another major version frames its messages differently.
  if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || proto[5] != '1' || proto[6] != '.' ||
      !isDigit(proto[7])) {
    return makeError(Errc::malformed_version, proto);
  }
  // The code runs to the next space, so "200OK" gives a five-character code and is rejected. A
  // leading '0' is rejected as well.
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), isDigit) || code[0] == '0') {
    return makeError(Errc::malformed_status_code, code);
  }
  head_.version_major = 1;
  head_.version_minor = proto[7] - '0';
  head_.status_code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  head_.status = std::string(status);
  // The code is exactly three digits, ended by a space or by the end of the line, so a longer
  // status has a space at index 3. "200 " gives an empty reason, while "200" gives none.
  if (status.size() > 3) {
    head_.reason = std::string(status.substr(4));
  } else {
    head_.reason.reset();
  }
  return {};
}

Result<void> ResponseReader::parseField(std::string_view line, Headers& into, std::size_t& count) {
  if (hasForbiddenByte(line)) return makeError(Errc::malformed_header, line);
  // A line starting with white space continues the previous field (obsolete line folding);
  // its text joins the value after one blank.
  if (isOws(line.front())) {
    // The line is never empty here, because step() handles the empty line first. A fold with no
    // earlier field in the section is rejected.
    if (into.empty()) return makeError(Errc::malformed_header, line);
    std::string_view more = trimOws(line);
    // A fold line that holds only white space adds nothing. Folds never count toward max_headers.
    if (!more.empty()) {
      std::string& value = into.fields().back().value;
      if (!value.empty()) value += ' ';
      value += more;
    }
    return {};
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return makeError(Errc::malformed_header, line);
  // White space before the colon is not allowed, but a client may drop it (RFC 9112 5.1)
  // and proxies in the wild still send it.
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && isOws(name.back())) name.remove_suffix(1);
  if (!validHeaderName(name)) return makeError(Errc::malformed_header, line);
  // The count is shared across the section and incremented before the comparison, so max_headers
  // fields pass and the next one fails.
  if (++count > limits_.max_headers) return makeError(Errc::too_many_headers);
  into.append(
      {canonicalHeaderKey(name), std::string(trimOws(line.substr(colon + 1))), std::string(name)});
  return {};
}

// The order of checks decides precedence. 101 comes first, then HEAD and bodiless codes, then a
// 2xx answer to CONNECT, then Transfer-Encoding, then Content-Length. With none of these, the body
// runs to EOF.
Result<void> ResponseReader::decideFraming() {
  const int code = head_.status_code;
  if (code == 101) {
    framing_ = Framing::upgrade;
    return {};
  }
  // A 1xx code other than 101 lands here with framing none. step() then treats it as an interim
  // response.
  if (method_ == "HEAD" || code / 100 == 1 || code == 204 || code == 304) {
    framing_ = Framing::none;
    return {};
  }
  // A 2xx answer to CONNECT makes the stream a tunnel right after the head (RFC 9110 9.3.6).
  if (method_ == "CONNECT" && code / 100 == 2) {
    framing_ = Framing::upgrade;
    return {};
  }
  // Transfer-Encoding means nothing before HTTP/1.1. Beyond that only a single "chunked" is
  // accepted, and it overrides any Content-Length: the framing headers are where request
  // smuggling and response splitting hide, so anything unusual is refused, not guessed at.
  auto te = head_.headers.values("Transfer-Encoding");
  // On HTTP/1.0, Transfer-Encoding is skipped entirely and Content-Length or EOF decides the
  // framing.
  if (!te.empty() && head_.version_minor >= 1) {
    if (te.size() != 1 || !equalsIgnoreCase(trimOws(te[0]), "chunked")) {
      std::string all;
      // Joins all values for the error text, for example "gzip, chunked".
      for (auto v : te) all.append(all.empty() ? "" : ", ").append(v);
      return makeError(Errc::unsupported_transfer_encoding, all);
    }
    framing_ = Framing::chunked;
    return {};
  }
  auto cl = head_.headers.values("Content-Length");
  if (cl.empty()) {
    framing_ = Framing::until_eof;
    return {};
  }
  std::string_view first = trimOws(cl[0]);
  // Every value must match the first one after trimming. "5" and " 5" pass, but "5" and "6" fail.
  for (auto v : cl) {
    if (trimOws(v) != first) return makeError(Errc::bad_content_length, v);
  }
  if (first.empty() || !std::all_of(first.begin(), first.end(), isDigit)) {
    return makeError(Errc::bad_content_length, first);
  }
  std::uint64_t n = 0;
  for (char c : first) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Guarantees that n * 10 + d stays at or below kMaxLength before it is computed, so the value
    // never wraps.
    if (n > (kMaxLength - d) / 10) return makeError(Errc::bad_content_length, first);
    n = n * 10 + d;
  }
  framing_ = Framing::content_length;
  content_length_ = n;
  return {};
}

// Does one unit of work. It returns an event, or nothing when more input is needed or the step
// produced no event, or an error that next() turns final.
Result<std::optional<ResponseReader::Event>> ResponseReader::step(std::span<const char>& in) {
  using Kind = Event::Kind;
  switch (state_) {
    case State::status_line: {
      // Remembers whether any byte arrived, so that EOF can tell "no response at all" from a
      // cut-off status line.
      if (!in.empty()) started_ = true;
      auto line = readLine(in, limits_.max_line, Errc::header_line_too_long);
      if (!line) return line.error();
      if (!*line) return std::nullopt;
      if (auto r = parseStatusLine(**line); !r) return r.error();
      state_ = State::header_line;
      return std::nullopt;
    }
    case State::header_line:
    case State::trailer_line: {
      const bool trailer = state_ == State::trailer_line;
      auto line = readLine(in, limits_.max_line, Errc::header_line_too_long);
      if (!line) return line.error();
      if (!*line) return std::nullopt;
      // Checked once a line is complete. For the head, the bytes of the status line are included.
      if (section_bytes_ > limits_.max_header_bytes) return makeError(Errc::headers_too_large);
      if ((*line)->empty()) {
        section_bytes_ = 0;
        section_fields_ = 0;
        if (trailer) {
          state_ = State::end;
          // A chunked body without trailer fields produces no trailers event, only end.
          if (trailers_.empty()) return std::nullopt;
          return Event{Kind::trailers, {}};
        }
        if (auto r = decideFraming(); !r) return r.error();
        // For an interim answer, its head and headers are discarded and reading restarts at a
        // status line. The section counters were reset just above.
        if (head_.status_code / 100 == 1 && framing_ != Framing::upgrade) {
          // An interim answer (100 Continue, 103 Early Hints); the final one follows.
          if (++interim_ > limits_.max_interim) return makeError(Errc::too_many_interim);
          head_ = {};
          state_ = State::status_line;
          return std::nullopt;
        }
        switch (framing_) {
          case Framing::none:
          case Framing::upgrade:
            state_ = State::end;
            break;
          case Framing::content_length:
            remaining_ = content_length_;
            // Content-Length: 0 goes straight to end, with no body event.
            state_ = remaining_ == 0 ? State::end : State::body_length;
            break;
          case Framing::chunked:
            state_ = State::chunk_size;
            break;
          case Framing::until_eof:
            state_ = State::body_eof;
            break;
        }
        // The state is already set for the body, so the next call continues there.
        return Event{Kind::head, {}};
      }
      auto r = parseField(**line, trailer ? trailers_ : head_.headers, section_fields_);
      if (!r) return r.error();
      return std::nullopt;
    }
    case State::body_length:
    case State::chunk_data: {
      if (in.empty()) return std::nullopt;
      // n is the smaller of what remains and what is available. With 10 remaining and 4 bytes in,
      // 4 are emitted and 6 remain.
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
      auto data = in.first(n);
      in = in.subspan(n);
      remaining_ -= n;
      // A finished fixed-length body ends the message, while a finished chunk must be followed by
      // its line end.
      if (remaining_ == 0) state_ = state_ == State::body_length ? State::end : State::chunk_cr;
      return Event{Kind::body, data};
    }
    case State::body_eof: {
      if (in.empty()) return std::nullopt;
      // The whole input belongs to the body. Only endOfInput() ends this state, through next().
      auto data = in;
      in = {};
      return Event{Kind::body, data};
    }
    case State::chunk_size: {
      auto line = readLine(in, limits_.max_chunk_line, Errc::chunk_line_too_long);
      if (!line) return line.error();
      if (!*line) return std::nullopt;
      std::string_view text = **line;
      if (hasForbiddenByte(text)) return makeError(Errc::malformed_chunked, text);
      // Extensions after ";" carry nothing we use.
      std::string_view size = text.substr(0, text.find(';'));
      while (!size.empty() && isOws(size.back())) size.remove_suffix(1);
      // Only trailing white space is trimmed. A leading space reaches hexValue and is rejected.
      if (size.empty()) return makeError(Errc::malformed_chunked, text);
      std::uint64_t n = 0;
      for (char c : size) {
        int d = hexValue(c);
        if (d < 0) return makeError(Errc::malformed_chunked, text);
        // Checked before the shift, so n << 4 | d stays at or below kMaxLength.
        if (n > (kMaxLength >> 4)) return makeError(Errc::chunk_too_large, size);
        n = (n << 4) | static_cast<std::uint64_t>(d);
      }
      // Chunk-size lines are not counted toward the following trailer section's byte limit.
      section_bytes_ = 0;
      // A zero size marks the last chunk, and the trailer section follows.
      if (n == 0) {
        state_ = State::trailer_line;
      } else {
        remaining_ = n;
        state_ = State::chunk_data;
      }
      return std::nullopt;
    }
    case State::chunk_cr:
    case State::chunk_lf: {
      if (in.empty()) return std::nullopt;
      char c = in.front();
      in = in.subspan(1);
      // Accepts CRLF or a bare LF after chunk data. In chunk_lf, only an LF is allowed.
      if (state_ == State::chunk_cr && c == '\r') {
        state_ = State::chunk_lf;
      } else if (c == '\n') {
        state_ = State::chunk_size;
      } else {
        return makeError(Errc::malformed_chunked);
      }
      return std::nullopt;
    }
    // The end state needs no input. The loop in next() enters it even when the input is empty.
    case State::end:
      state_ = State::done;
      return Event{Kind::end, {}};
    case State::done:
    case State::failed:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<std::optional<ResponseReader::Event>> ResponseReader::next(std::span<const char>& in) {
  if (state_ == State::failed) return error_;
  // Steps continue while input remains, or while end is pending. Steps that yield no event are
  // looped over silently.
  while (state_ != State::done && (!in.empty() || state_ == State::end)) {
    auto r = step(in);
    if (!r) return fail(r.error());
    if (*r) return r;
  }
  // Without endOfInput(), running out of input only means waiting for more.
  if (state_ == State::done || !eof_) return std::nullopt;
  // The input is used up and no more will come.
  switch (state_) {
    case State::body_eof:
      state_ = State::done;
      return Event{Event::Kind::end, {}};
    case State::status_line:
      // started_ is true after any interim response, so EOF then reports unexpected_eof.
      if (!started_) return fail(makeError(Errc::no_response));
      [[fallthrough]];
    default:
      return fail(makeError(Errc::unexpected_eof));
  }
}

}  // namespace corvane::http
