// Asio and Beast compiled once for the whole program (their separate-compilation mode), so the
// units that include them parse their declarations only.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
