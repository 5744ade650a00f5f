/*
 * Gives the tunnel's error codes their texts, and defines the closed condition that tunnel and
 * multiplexer codes both satisfy, so a caller can compare any wrapped failure against
 * condition::closed without knowing its layer. Each category is a single static object returned by
 * reference.
 */
#include "tunnel/error.hpp"

#include <string>

#include "tunnel/yamux/error.hpp"

namespace corvane::tunnel {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tunnel"; }
  std::string message(int ev) const override {
    // A value outside the enum falls through the switch to the generic text.
    switch (static_cast<Errc>(ev)) {
      case Errc::connClosed:
        return "use of closed network connection";
      case Errc::noSession:
        return "no tunnel session";
    }
    return "unknown tunnel error";
  }
};

class ConditionCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tunnel.condition"; }
  std::string message(int ev) const override {
    switch (static_cast<condition>(ev)) {
      case condition::closed:
        return "closed";
    }
    return "unknown tunnel condition";
  }
  // Boost calls this when a code is compared with a condition of this category; end of stream is
  // deliberately absent.
  bool equivalent(const boost::system::error_code& code, int cond) const noexcept override {
    switch (static_cast<condition>(cond)) {
      case condition::closed:
        return code == Errc::connClosed || code == yamux::Errc::streamClosed ||
               code == yamux::Errc::sessionShutdown;
    }
    return false;
  }
};

}  // namespace

const boost::system::error_category& category() {
  // Categories compare by address, so every call must return this one object.
  static const Category c;
  return c;
}

const boost::system::error_category& conditionCategory() {
  static const ConditionCategory c;
  return c;
}

}  // namespace corvane::tunnel
