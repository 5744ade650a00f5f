/*
 * Gives the yamux error codes a boost error category, so that make_error_code can turn an Errc
 * into a code whose message is readable text. category() returns one function-local static
 * Category that is built on first use, and every code made from an Errc shares it.
 */
#include "tunnel/yamux/error.hpp"

#include <string>

namespace corvane::tunnel::yamux {
namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::streamClosed:
        return "stream closed";
      case Errc::sessionShutdown:
        return "session shutdown";
      case Errc::streamReset:
        return "stream reset";
      case Errc::remoteGoAway:
        return "remote end is not accepting connections";
      case Errc::streamsExhausted:
        return "streams exhausted";
      case Errc::protocolError:
        return "protocol error";
      case Errc::keepAliveTimeout:
        return "keepalive timeout";
      case Errc::writeTimeout:
        return "connection write timeout";
      case Errc::openTimeout:
        return "stream open timeout";
      case Errc::invalidConfig:
        return "invalid configuration";
    }
    // Reached only for an int that matches no Errc case, such as 0 or a value cast in from
    // elsewhere.
    return "unknown yamux error";
  }
};

}  // namespace

const boost::system::error_category& category() {
  static const Category c;
  return c;
}

}  // namespace corvane::tunnel::yamux
