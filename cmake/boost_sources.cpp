// Boost.JSON and Boost.URL compiled from their sources, for builds that cannot link the
// system's copies (CORVANE_HEADER_ONLY_DEPS, cmake/linking.cmake): each is meant to be
// included in exactly one translation unit of the program.

#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
