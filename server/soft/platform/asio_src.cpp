// The one translation unit that compiles Asio and Beast (separate compilation), and the
// handler of their assertions, which are on in builds without NDEBUG.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/asio/impl/src.hpp>
#include <boost/assert.hpp>
#include <boost/beast/src.hpp>

#if !defined(BOOST_ENABLE_ASSERT_DEBUG_HANDLER)
#error \
    "wstest::asio defines BOOST_ENABLE_ASSERT_DEBUG_HANDLER for every file that uses Asio or Beast"
#endif

namespace boost {

// Ends the process as a failed assert() does, except for one wrong check: Beast's request
// parser (Boost 1.81) asserts that a chunked body it has seen the final chunk of is at least
// 5 bytes long when it parses it again, but a body that begins with that chunk ("0\r\n" with
// no chunk before it) may be 4 bytes long at that point, and the parser then rightly asks for
// more. A client sending such a body in pieces would otherwise end the service.
void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" &&
      std::string_view(file).ends_with("boost/beast/http/impl/basic_parser.ipp")) {
    return;
  }
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
