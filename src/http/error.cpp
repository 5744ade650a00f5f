/*
 * Maps each http::Errc value to a fixed text through a private boost error category that only
 * httpCategory() hands out, and builds Error values from it. makeError joins that text with a
 * quoted and length-capped copy of the offending input. bodyTooLarge gives its limit in MiB when
 * the limit divides evenly into MiB, and in bytes otherwise.
 */
#include "http/error.hpp"

#include <fmt/format.h>

#include <string>

#include "text/quote.hpp"

namespace corvane::http {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int ev) const override {
    // A number that matches no enumerator skips the switch and gets the fallback text below it.
    switch (static_cast<Errc>(ev)) {
      case Errc::no_response:
        return "connection closed before response";
      case Errc::unexpected_eof:
        return "unexpected EOF";
      case Errc::malformed_response:
        return "malformed HTTP response";
      case Errc::malformed_status_code:
        return "malformed HTTP status code";
      case Errc::malformed_version:
        return "malformed HTTP version";
      case Errc::malformed_header:
        return "malformed MIME header line";
      case Errc::header_line_too_long:
        return "header line too long";
      case Errc::headers_too_large:
        return "response headers too large";
      case Errc::too_many_headers:
        return "too many header fields";
      case Errc::bad_content_length:
        return "bad Content-Length";
      case Errc::unsupported_transfer_encoding:
        return "unsupported transfer encoding";
      case Errc::malformed_chunked:
        return "malformed chunked encoding";
      case Errc::chunk_line_too_long:
        return "chunk size line too long";
      case Errc::chunk_too_large:
        return "chunk length too large";
      case Errc::too_many_interim:
        return "too many 1xx informational responses";
      case Errc::invalid_method:
        return "invalid method";
      case Errc::invalid_target:
        return "can't write control character in request URL";
      case Errc::invalid_url:
        return "invalid URL";
      case Errc::body_too_large:
        return "body too large";
      case Errc::insecure_url:
        return "refusing plain http to a host that is not loopback (nothing would be encrypted "
               "or verified); use an https:// URL";
    }
    return "unknown http error";
  }
};

// Enough of the offending line to recognise it, not a whole 64 KiB header.
constexpr std::size_t kDetailMax = 80;

}  // namespace

// There is one static instance, so every code made by make_error_code shares one category object,
// and boost error_code equality compares by that category's identity.
const boost::system::error_category& httpCategory() {
  static const Category category;
  return category;
}

Error bodyTooLarge(std::size_t limit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // For example, 16777216 gives "16 MiB", 1000 gives "1000 bytes", and 0 also divides evenly and
  // reads "0 MiB".
  std::string size =
      limit % kMiB == 0 ? fmt::format("{} MiB", limit / kMiB) : fmt::format("{} bytes", limit);
  return Error(make_error_code(Errc::body_too_large), "body larger than " + size);
}

Error makeError(Errc e, std::string_view detail) {
  auto code = make_error_code(e);
  std::string text = code.message();
  // With no detail the text is the bare message, with no trailing blank.
  if (!detail.empty()) {
    text += ' ';
    // A 200-byte detail keeps only its first 80 bytes inside the quotes and then "..." after them;
    // a detail of exactly 80 bytes is quoted whole.
    if (detail.size() > kDetailMax) {
      text::appendQuoted(text, detail.substr(0, kDetailMax));
      text += "...";
    } else {
      text::appendQuoted(text, detail);
    }
  }
  return Error(code, std::move(text));
}

}  // namespace corvane::http
