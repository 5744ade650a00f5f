/*
 * Checks that wrapping keeps the original cause matchable, each layer prefixing its context
 * outermost first, and that formatting prints the message.
 */
#include "error/error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Error, WrapKeepsCauseAndPrefixesContext) {
  Error leaf(boost::asio::error::connection_refused, "connection refused");
  Error e = wrapf(leaf.wrap("dial 127.0.0.1:443"), "tunnel.{}", "Dial");
  EXPECT_EQ(e.message(), "tunnel.Dial: dial 127.0.0.1:443: connection refused");
  EXPECT_TRUE(e.is(boost::asio::error::connection_refused));
  // An error built only from formatted text matches no cause.
  EXPECT_FALSE(errorf("plain {}", 1).is(boost::asio::error::connection_refused));
  EXPECT_EQ(fmt::format("{}", e), e.message());
}

}  // namespace
}  // namespace corvane
