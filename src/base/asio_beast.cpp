// Asio and Beast compiled once for the whole program (their separate-compilation mode), so the
// units that include them parse their declarations only.

// Compiled whole here, Beast's parser trips g++ 12's false "may be used uninitialized" about an
// empty boost::optional under the sanitizer flags; the code is the library's, not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
