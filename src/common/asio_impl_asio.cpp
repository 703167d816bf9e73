// The one translation unit that compiles Asio's and Beast's own sources
// (separate-compilation mode), so no other file pays for them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
