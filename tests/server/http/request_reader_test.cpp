// The request reader's framing checks, in-process: which heads it takes and which it refuses as
// malformed (the connection then answers 400 and closes).

#include "server/soft/http/request_reader.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/soft/http/connection.hpp"

namespace wstest::server::http {
namespace {

using Outcome = RequestReader::Outcome;

// What the reader makes of the head `fields` (each line with its CRLF) of a POST in `version`,
// fed whole, followed by the last chunk of a chunked body.
Outcome readHead(std::string_view version, std::string_view fields) {
  const std::string head =
      "POST /p " + std::string(version) + "\r\n" + std::string(fields) + "\r\n0\r\n\r\n";
  RequestReader reader(kHeaderLimit);
  std::size_t used = 0;
  return reader.feed(head, used);
}

TEST(RequestReader, FramingHttp11Allows) {
  struct Case {
    const char* name;
    std::string_view version;
    std::string fields;
    Outcome outcome;
  };
  const Case cases[] = {
      {"Host alone", "HTTP/1.1", "Host: h\r\n", Outcome::done},
      {"no Host", "HTTP/1.1", "", Outcome::malformed},
      {"two Host lines", "HTTP/1.1", "Host: h\r\nHost: h\r\n", Outcome::malformed},
      {"no Host in HTTP/1.0", "HTTP/1.0", "", Outcome::done},
      {"chunked", "HTTP/1.1", "Host: h\r\nTransfer-Encoding: chunked\r\n", Outcome::done},
      {"gzip, chunked", "HTTP/1.1", "Host: h\r\nTransfer-Encoding: gzip, chunked\r\n",
       Outcome::done},
      {"over two lines", "HTTP/1.1",
       "Host: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", Outcome::done},
      {"empty elements and blanks", "HTTP/1.1",
       "Host: h\r\nTransfer-Encoding: , gzip ,\t,Chunked ,\r\n", Outcome::done},
      {"gzip", "HTTP/1.1", "Host: h\r\nTransfer-Encoding: gzip\r\n", Outcome::malformed},
      {"chunked, identity", "HTTP/1.1", "Host: h\r\nTransfer-Encoding: chunked, identity\r\n",
       Outcome::malformed},
      {"chunked twice", "HTTP/1.1", "Host: h\r\nTransfer-Encoding: chunked, chunked\r\n",
       Outcome::malformed},
      {"chunked with a parameter", "HTTP/1.1", "Host: h\r\nTransfer-Encoding: chunked;a=b\r\n",
       Outcome::malformed},
      {"empty", "HTTP/1.1", "Host: h\r\nTransfer-Encoding: \r\n", Outcome::malformed},
      {"gzip in HTTP/1.0 too", "HTTP/1.0", "Transfer-Encoding: gzip\r\n", Outcome::malformed},
      {"gzip and a length", "HTTP/1.1",
       "Host: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n", Outcome::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readHead(c.version, c.fields), c.outcome);
  }
}

// The checks start afresh with each request of a connection.
TEST(RequestReader, EachRequestIsCheckedOnItsOwn) {
  RequestReader reader(kHeaderLimit);
  std::size_t used = 0;
  const std::string chunked =
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
  ASSERT_EQ(reader.feed(chunked, used), Outcome::done);
  reader.reset();
  EXPECT_EQ(reader.feed("GET /b HTTP/1.1\r\nHost: h\r\n\r\n", used), Outcome::done);
  reader.reset();
  EXPECT_EQ(reader.feed("GET /c HTTP/1.1\r\n\r\n", used), Outcome::malformed);
}

}  // namespace
}  // namespace wstest::server::http
