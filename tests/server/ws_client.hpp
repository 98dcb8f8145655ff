#pragma once
// A WebSocket client over a raw socket that sends and checks exact bytes, including frames no
// real client would send. Failures throw std::runtime_error, which GoogleTest reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wstest::testing {

inline constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455 1.3
inline constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct WsFrame {
  bool fin = false;
  int rsv = 0;
  int opcode = 0;
  bool masked = false;
  std::string payload;
};

// A client frame, masked unless `masked` is false; `rsv` goes into bits 4 to 6 of byte 0.
std::string clientFrame(int opcode, std::string_view payload, bool fin = true, bool masked = true,
                        int rsv = 0);
// A close frame with `code` (and no payload at all when `code` is empty).
std::string clientClose(std::optional<std::uint16_t> code, std::string_view reason = {});

// A valid handshake request for `path`, with `extra` header lines (each ending in CRLF).
std::string handshakeRequest(std::string_view path, std::string_view extra = {});

class WsClient {
 public:
  explicit WsClient(std::uint16_t port);  // 127.0.0.1; waits at most 30 s for any read
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send(std::string_view bytes);
  // Sends a handshake for `path` and returns the reply head (through the empty line).
  std::string upgrade(std::string_view path, std::string_view extra = {});
  // The head of an HTTP reply through the empty line, and its Content-Length body.
  std::string readHttpHead();
  std::string readBody(std::size_t n);
  // The next frame, or nullopt when the server closed first.
  std::optional<WsFrame> readFrame();
  // The data frames of the next message, joined (opcode of the first, fin set); a control
  // frame or the end of the connection before the last fragment fails.
  WsFrame readMessage();

  enum class End { eof, reset, data };
  // What follows: a clean close, a reset, or more bytes (left unread in the buffer).
  End next();
  void closeNow();
  void shutdownSend();  // the client's half-close: the server reads EOF
  // Ends the connection with a reset (RST), dropping whatever the client has not read.
  void resetNow();
  // The client's own port.
  std::uint16_t localPort() const;

 private:
  bool fill();  // one recv into buf_; false on EOF, throws on errors other than reset
  void need(std::size_t n);
  int fd_ = -1;
  bool reset_ = false;
  std::string buf_;
};

}  // namespace wstest::testing
