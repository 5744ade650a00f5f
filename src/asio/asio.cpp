// The one translation unit that compiles Asio and its TLS layer; every other file includes
// the headers only (BOOST_ASIO_SEPARATE_COMPILATION), which keeps a 2-core build fast.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
