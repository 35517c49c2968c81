// Asio's compiled part, built once here instead of inline in every file that includes
// asio (BOOST_ASIO_SEPARATE_COMPILATION, set on vorn_p2p for everything that links it).
#include <boost/asio/impl/src.hpp>
