#pragma once
// The broker's answer to a CONNECT or to the tunnel upgrade: a status line, header lines and
// an empty line; a status code field of 200 followed by a blank means yes. Whatever follows the
// empty line already belongs to the stream, so nothing past it is taken. Sans-io: the shells in
// connect.cpp and handshake.cpp read through a BufferedReader, hand the bytes in here a line at a
// time, and word the failures their own way.
//
// This is not http::ResponseReader on purpose. That reader holds a response to RFC 9112 and
// refuses what does not parse; the broker's answer is judged as the broker's own clients judge
// it, and several answers come out differently: a status line is never parsed, only its code
// field (what follows the first blank) is compared with "200 " (so "HTTP/1.1 200" with no
// reason, or a 101, is a refusal quoting that line, a 200 quoted in a refusal's reason is still
// a refusal, and a line with stray CRs behind "HTTP/1.1 200 " is a yes; the protocol field is
// not looked at); header lines are skipped unread (a line of
// blanks is one more header, not a malformed fold); a 1xx is the answer, not a prelude to
// skip; and each shell bounds its lines in its own words.

#include <cstddef>
#include <span>
#include <string>

namespace corvane::tunnel {

class AnswerReader {
 public:
  enum class Part { status, headers };

  // At most `keep` bytes of the status line are kept; beyond that it is only counted.
  explicit AnswerReader(std::size_t keep) : keep_(keep) {}

  // Takes bytes from the front of `in` up to and including the next line feed, or all of `in`
  // when it holds none; nothing once the answer is done. Returns how many were taken.
  std::size_t take(std::span<const std::byte> in);

  // The part the current line belongs to, and the part the next byte taken will belong to.
  Part part() const { return part_; }
  Part upcoming() const { return line_ended_ ? Part::headers : part_; }
  // Bytes of the current line so far, its line feed included once it came.
  std::size_t lineSize() const { return line_size_; }
  bool lineEnded() const { return line_ended_; }
  // The empty line that ends the header block has been taken.
  bool done() const { return done_; }

  // The status line as kept, line end included; its whole size is statusSize().
  const std::string& status() const { return status_; }
  std::size_t statusSize() const { return status_size_; }
  // The kept status line's code field is "200" and a blank follows it.
  bool accepted() const;

 private:
  std::size_t keep_;
  Part part_ = Part::status;
  std::size_t line_size_ = 0;
  bool line_ended_ = false;
  bool done_ = false;
  std::string status_;
  std::size_t status_size_ = 0;
  std::string head_;  // a header line's first bytes: enough to tell the empty line
};

}  // namespace corvane::tunnel
