#pragma once
// A deliberately plain HTTP/1.x client over a raw socket, so tests see the bytes on the wire.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/log_lines.hpp"
#include "tests/support/server_process.hpp"

namespace wstest::testing {

struct HttpResponse {
  std::string statusLine;  // without CRLF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of header `name` (any letter case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

class RawClient {
 public:
  // Connects to host:port (an IPv4 or IPv6 literal); reads time out after 30 s.
  explicit RawClient(std::uint16_t port, const std::string& host = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the peer refused them.
  bool send(std::string_view bytes);
  // Reads one response; `head` for a reply to HEAD (no body follows). Nullopt on EOF or
  // error before a whole response arrived.
  std::optional<HttpResponse> readResponse(bool head = false);
  // Everything until the peer closes (including bytes already buffered).
  std::string readToEof();
  // Whether the server has sent something not read yet, or closed, waiting at most `wait`.
  bool readable(std::chrono::milliseconds wait);

 private:
  bool fill();  // one more recv into buf_; false on EOF or error
  int fd_ = -1;
  std::string buf_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool isImfFixdate(std::string_view date);
// Whether `date` is the current time, give or take `slack`, as an IMF-fixdate.
bool isImfFixdateOfNow(std::string_view date, std::chrono::seconds slack);

// Fixture options with extra flags only.
inline ServerProcess::Options withArgs(std::vector<std::string> args) {
  ServerProcess::Options o;
  o.args = std::move(args);
  return o;
}

// One request on a fresh connection.
std::optional<HttpResponse> httpRequest(std::uint16_t port, std::string_view raw,
                                        bool head = false);

}  // namespace wstest::testing
