// The tunnel's "closed" condition: which causes mean an operation met an end already closed.
#include "tunnel/error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "error/error.hpp"
#include "tunnel/copy.hpp"
#include "tunnel/yamux/error.hpp"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;

TEST(Condition, ClosedIsToldByTheCause) {
  struct Case {
    const char* name;
    boost::system::error_code code;
    bool closed;
  };
  const Case cases[] = {
      {"connection closed here", Errc::connClosed, true},
      {"stream closed", yamux::Errc::streamClosed, true},
      {"session shutdown", yamux::Errc::sessionShutdown, true},
      {"stream reset by the broker", yamux::Errc::streamReset, false},
      {"go away", yamux::Errc::remoteGoAway, false},
      {"keep-alive timeout", yamux::Errc::keepAliveTimeout, false},
      // The other side finishing is an end of its own, not an operation on a closed end.
      {"end of stream", asio::error::eof, false},
      {"connection reset", asio::error::connection_reset, false},
      {"broken pipe", asio::error::broken_pipe, false},
      {"bad descriptor from the system", asio::error::bad_descriptor, false},
      {"cancelled", asio::error::operation_aborted, false},
      {"no cause", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code == condition::closed, c.closed) << c.name;
    EXPECT_EQ(Error(c.code).wrap("read").cause() == condition::closed, c.closed) << c.name;
  }
}

TEST(Condition, ClosedConnectionKeepsItsText) {
  auto err = closedConnError();
  EXPECT_EQ(err.message(), "use of closed network connection");
  EXPECT_TRUE(err.cause() == condition::closed);
  // A text that reads the same without the cause is another error.
  EXPECT_FALSE(Error(std::string("use of closed network connection")).cause() == condition::closed);
}

}  // namespace
}  // namespace corvane::tunnel
