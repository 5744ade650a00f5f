#pragma once
// The CONNECT exchange that joins a fresh tunnel stream to a port inside a sandbox:
//
//   CONNECT sb:3000 HTTP/1.1
//   Host: sb:3000
//   X-Cluster: dev
//
// The broker answers with a status line, header lines and an empty line; a status code of 200
// (followed by a blank) means the stream now carries the sandbox port's bytes. The sandbox may
// speak first, so bytes can arrive in the same read as the answer: the buffered reader keeps them
// and DrainedReadWriteCloser hands them out before anything read later.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "tunnel/buffered_reader.hpp"
#include "tunnel/copy.hpp"

namespace corvane::tunnel {

enum class ConnectErrc {
  rejected = 1,  // the broker answered the CONNECT with a status other than 200
  timedOut,      // the broker's answer did not come within the answer timeout
};

// How long the broker may take to answer a CONNECT. It answers once the sandbox port has
// accepted or refused, which takes a round trip or two inside the platform; a broker that never
// answers would otherwise hold the local connection, silent, for good.
inline constexpr std::chrono::milliseconds kConnectAnswerTimeout = std::chrono::seconds(30);

const boost::system::error_category& connectCategory();

inline boost::system::error_code make_error_code(ConnectErrc e) {
  return {static_cast<int>(e), connectCategory()};
}

// Header name (written exactly as spelt here) and its values, one line each, in this order.
using ConnectHeaders = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The request as it goes on the wire. Fails when the target or a header would not stay on its
// own line (a control character) or a name is not an HTTP token: such text could smuggle
// further header lines to the broker.
Result<std::string> connectRequest(std::string_view target, const ConnectHeaders& headers);

// Whether `name` can stand for the sandbox in a CONNECT target: letters, digits, ".", "-" and
// "_", of which the platform's identifiers are made. Anything else names no sandbox, and a
// blank or a control character would not even make a request line.
bool isSandboxName(std::string_view name);

// Writes the request in one write. Errors: "write CONNECT: ...".
boost::asio::awaitable<Result<void>> WriteConnect(ReadWriteCloser& w, std::string_view target,
                                                  const ConnectHeaders& headers);

// Reads the broker's answer up to its empty line and checks it, within `timeout`. Errors: "read
// status line: ...", "read headers: ...", "CONNECT rejected: <status line>", and on the timeout
// "read status line: no answer from the broker within 30s" (or "read headers: ...").
boost::asio::awaitable<Result<void>> ReadConnectResponse(
    BufferedReader& br, std::chrono::milliseconds timeout = kConnectAnswerTimeout);

// The stream after the CONNECT answer: the reader's leftover bytes first, then the stream
// itself. Writes and close go straight to the stream. It offers no read deadline.
class DrainedReadWriteCloser final : public ReadWriteCloser {
 public:
  DrainedReadWriteCloser(ReadWriteCloserPtr rwc, std::unique_ptr<BufferedReader> br)
      : rwc_(std::move(rwc)), br_(std::move(br)) {}

  boost::asio::awaitable<Result<std::size_t>> read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<Result<std::size_t>> write(boost::asio::const_buffer buf) override {
    return rwc_->write(buf);
  }
  void close() override { rwc_->close(); }

 private:
  ReadWriteCloserPtr rwc_;
  std::unique_ptr<BufferedReader> br_;  // dropped once its bytes are used up
};

std::shared_ptr<DrainedReadWriteCloser> NewDrainedReadWriteCloser(
    ReadWriteCloserPtr stream, std::unique_ptr<BufferedReader> reader);

}  // namespace corvane::tunnel

template <>
struct boost::system::is_error_code_enum<corvane::tunnel::ConnectErrc> : std::true_type {};
