#include "tunnel/answer.hpp"

#include <algorithm>

namespace corvane::tunnel {

std::size_t AnswerReader::take(std::span<const std::byte> in) {
  if (done_) return 0;
  if (line_ended_) {
    part_ = Part::headers;
    line_size_ = 0;
    line_ended_ = false;
    head_.clear();
  }
  auto lf = std::find(in.begin(), in.end(), std::byte{'\n'});
  std::size_t n = static_cast<std::size_t>(lf - in.begin()) + (lf != in.end());
  const char* bytes = reinterpret_cast<const char*>(in.data());
  if (part_ == Part::status) {
    status_.append(bytes, std::min(n, keep_ - std::min(keep_, status_.size())));
    status_size_ += n;
  } else {
    head_.append(bytes, std::min(n, 3 - head_.size()));
  }
  line_size_ += n;
  if (lf != in.end()) {
    line_ended_ = true;
    done_ = part_ == Part::headers && (head_ == "\r\n" || head_ == "\n");
  }
  return n;
}

bool AnswerReader::accepted() const {
  // Only the code field counts: a refusal whose reason quotes a 200 ("HTTP/1.1 403 Forbidden:
  // quota 200 exceeded") must stay a refusal. The blank after the code stays required too.
  auto blank = status_.find(' ');
  return blank != std::string::npos && status_.compare(blank + 1, 4, "200 ") == 0;
}

}  // namespace corvane::tunnel
