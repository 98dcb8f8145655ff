#include "tests/server/ws_client.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/server_process.hpp"

namespace wstest::testing {

namespace {

constexpr int kTimeoutMs = 30'000;
constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("WsClient: " + what); }

}  // namespace

// Nothing is checked for sense, so opcode, rsv and fin may form a frame that breaks the protocol.
// A final, masked frame with opcode 1 and 5 payload bytes starts 0x81 0x85, then the four mask
// bytes.
std::string clientFrame(int opcode, std::string_view payload, bool fin, bool masked, int rsv) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv & 7) << 4 | (opcode & 0x0F)));
  const std::uint64_t n = payload.size();
  const int maskBit = masked ? 0x80 : 0;
  // The shortest length form that fits is used, big-endian: 200 masked bytes give 0xFE 0x00 0xC8,
  // and 65536 is the first size that takes the 8-byte form.
  if (n < 126) {
    f.push_back(static_cast<char>(maskBit | static_cast<int>(n)));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xFF));
  }
  if (!masked) return f.append(payload);
  f.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(static_cast<char>(payload[i] ^ static_cast<char>(kMask[i & 3])));
  }
  return f;
}

std::string clientClose(std::optional<std::uint16_t> code, std::string_view reason) {
  std::string payload;
  // Without a code the reason is dropped too, since a close payload has to begin with the code.
  // Code 1000 becomes 0x03 0xE8.
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xFF));
    payload.append(reason);
  }
  return clientFrame(0x8, payload);
}

std::string handshakeRequest(std::string_view path, std::string_view extra) {
  std::string r = "GET ";
  r.append(path);
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: ";
  r.append(kSampleKey);
  r += "\r\nSec-WebSocket-Version: 13\r\n";
  r.append(extra);
  r += "\r\n";
  return r;
}

WsClient::WsClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // close may overwrite errno, so it is kept first. The socket has to be closed here because the
    // destructor does not run when a constructor throws.
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    fail(std::string("connect: ") + std::strerror(e));
  }
}

WsClient::~WsClient() { closeNow(); }

void WsClient::closeNow() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless, such as the destructor's after an explicit closeNow or resetNow.
  fd_ = -1;
}

void WsClient::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

void WsClient::resetNow() {
  const linger abort{1, 0};  // a close with a zero linger time resets the connection
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  closeNow();
}

std::uint16_t WsClient::localPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  return ntohs(a.sin_port);
}

void WsClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. One call may take only part of the bytes; the loop sends the
    // rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool WsClient::fill() {
  pollfd p{fd_, POLLIN, 0};
  int r;
  // The time limit covers one wait, not a whole read: a server that keeps trickling bytes can hold
  // a reader for longer.
  do r = ::poll(&p, 1, kTimeoutMs);
  while (r < 0 && errno == EINTR);
  if (r == 0) fail("no data from the server within 30 s");
  char chunk[64 * 1024];
  ssize_t n;
  do n = ::recv(fd_, chunk, sizeof chunk, 0);
  while (n < 0 && errno == EINTR);
  // A reset returns false just as an end of stream does; only reset_ tells them apart.
  if (n < 0 && errno == ECONNRESET) {
    reset_ = true;
    return false;
  }
  if (n < 0) fail(std::string("recv: ") + std::strerror(errno));
  if (n == 0) return false;
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

void WsClient::need(std::size_t n) {
  // Leaves buf_ with at least n bytes, often more, so callers must cut off exactly what they use.
  while (buf_.size() < n) {
    if (!fill()) fail(reset_ ? "connection reset" : "connection closed early");
  }
}

std::string WsClient::readHttpHead() {
  std::size_t end;
  // Searches the whole buffer again after each read, because the blank line may be split between
  // two of them.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) fail("connection ended before the reply head");
  }
  std::string head = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  return head;
}

std::string WsClient::readBody(std::size_t n) {
  need(n);
  std::string body = buf_.substr(0, n);
  buf_.erase(0, n);
  return body;
}

std::string WsClient::upgrade(std::string_view path, std::string_view extra) {
  send(handshakeRequest(path, extra));
  return readHttpHead();
}

std::optional<WsFrame> WsClient::readFrame() {
  while (buf_.size() < 2) {
    if (!fill()) {
      if (buf_.empty()) return std::nullopt;
      fail("connection ended inside a frame header");
    }
  }
  const auto b0 = static_cast<unsigned char>(buf_[0]);
  const auto b1 = static_cast<unsigned char>(buf_[1]);
  WsFrame f;
  f.fin = (b0 & 0x80) != 0;
  f.rsv = (b0 >> 4) & 7;
  f.opcode = b0 & 0x0F;
  f.masked = (b1 & 0x80) != 0;
  std::uint64_t len = b1 & 0x7F;
  std::size_t pos = 2;
  if (len == 126) {
    need(4);
    len = std::uint64_t{static_cast<unsigned char>(buf_[2])} << 8 |
          static_cast<unsigned char>(buf_[3]);
    pos = 4;
  } else if (len == 127) {
    need(10);
    len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = len << 8 | static_cast<unsigned char>(buf_[i]);
    pos = 10;
  }
  if (len > (std::uint64_t{1} << 32)) fail("frame longer than 4 GiB");
  unsigned char mask[4] = {};
  if (f.masked) {
    need(pos + 4);
    std::memcpy(mask, buf_.data() + pos, 4);
    pos += 4;
  }
  need(pos + len);
  f.payload = buf_.substr(pos, len);
  if (f.masked) {
    for (std::size_t i = 0; i < f.payload.size(); ++i)
      f.payload[i] ^= static_cast<char>(mask[i & 3]);
  }
  buf_.erase(0, pos + len);
  return f;
}

WsFrame WsClient::readMessage() {
  std::optional<WsFrame> first = readFrame();
  if (!first) fail("connection ended before a message");
  if (first->opcode & 0x8)
    fail("control frame " + std::to_string(first->opcode) + " instead of a message");
  WsFrame msg = std::move(*first);
  while (!msg.fin) {
    std::optional<WsFrame> more = readFrame();
    if (!more) fail("connection ended inside a fragmented message");
    if (more->opcode != 0) fail("frame " + std::to_string(more->opcode) + " inside a message");
    msg.payload += more->payload;
    msg.fin = more->fin;
  }
  return msg;
}

bool WsClient::readable(std::chrono::milliseconds wait) {
  // The buffer comes first, because poll knows nothing of bytes that recv has already taken from
  // the socket.
  return !buf_.empty() || waitReadable(fd_, wait);
}

WsClient::End WsClient::next() {
  // Unread bytes hide the end of the connection, so a test must consume them before it can see eof
  // or reset.
  if (!buf_.empty()) return End::data;
  if (fill()) return End::data;
  return reset_ ? End::reset : End::eof;
}

}  // namespace wstest::testing
