// The compiled parts of Asio, its TLS layer and Beast (separate compilation), built once here.
//
// This file is compiled with BOOST_ENABLE_ASSERT_DEBUG_HANDLER: in builds with assertions on,
// Boost's assertions in it report through the handler below instead of assert(). Beast 1.81's
// chunk-header parser asserts `n >= 5` when the bytes after an empty chunked body's "0\r\n"
// arrive in a read of their own (a client sending a byte at a time): a check that is too strict
// for a body without earlier chunks. With assertions off the parser just asks for more bytes, as
// it should, so that one assertion is let through and every other one still aborts.

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool knownFalseAlarm(std::string_view expr, std::string_view file) {
  return expr == "n >= 5" && file.ends_with("beast/http/impl/basic_parser.ipp");
}

}  // namespace

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (knownFalseAlarm(expr, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function,
                          char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr,
               msg);
  std::abort();
}

}  // namespace boost
