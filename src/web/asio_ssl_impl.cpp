// Asio's TLS layer compiled once for the whole program (BOOST_ASIO_SEPARATE_COMPILATION);
// the rest of Asio is compiled in src/listen/asio_impl.cpp.
#include <boost/asio/ssl/impl/src.hpp>
