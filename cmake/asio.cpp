// Boost.Asio and Boost.Beast, compiled once in their separate-compilation
// mode; every other source sees only their declarations and templates.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
