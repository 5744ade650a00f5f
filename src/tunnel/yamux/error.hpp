#pragma once
// Why a stream or session operation failed. The forwarder treats streamClosed and
// sessionShutdown as an ordinary end (tunnel::condition::closed); their texts are fixed too, as
// the messages that reach the user show them.

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace corvane::tunnel::yamux {

enum class Errc {
  streamClosed = 1,  // the stream was closed or reset on this side
  sessionShutdown,   // the session has ended
  streamReset,       // the broker reset the stream
  remoteGoAway,      // the broker announced it accepts no more streams
  streamsExhausted,  // every odd stream id has been used
  protocolError,     // the broker broke the protocol
  keepAliveTimeout,  // a ping went unanswered for the write timeout
  writeTimeout,      // the connection took longer than the write timeout to send a frame
  openTimeout,       // a stream was not acknowledged in time
  invalidConfig,     // the session settings cannot work
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), category()};
}

}  // namespace corvane::tunnel::yamux

template <>
struct boost::system::is_error_code_enum<corvane::tunnel::yamux::Errc> : std::true_type {};
