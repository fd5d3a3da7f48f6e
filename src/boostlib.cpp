// The compiled parts of Asio (with its TLS layer) and Beast, built once for the whole program. The
// build defines BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION everywhere,
// so every other file sees only their declarations and does not compile them again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
