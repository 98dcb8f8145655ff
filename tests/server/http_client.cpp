/*
 * Talks HTTP/1.x over one blocking socket and checks the dates found in replies. Received bytes
 * gather in buf_, which fill() extends by one recv at a time; readResponse() cuts one response off
 * its front and leaves the rest, so pipelined replies come out one per call, in order. The caller
 * has to say when it asked with HEAD, since the reply itself does not show that its body is left
 * out.
 */
#include "tests/server/http_client.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tests/support/server_process.hpp"

namespace wstest::testing {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Sizes are compared first, so that a name which is merely a prefix of another does not match.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

RawClient::RawClient(std::uint16_t port, const std::string& host) : fd_(connectTcp(host, port)) {
  if (fd_ < 0) return;
  // A time-out makes recv or send fail, so fill() and send() report it as false, just like a
  // closed connection.
  timeval tv{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process. A short write is normal, and the loop goes on with what is left.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::readable(std::chrono::milliseconds wait) {
  // Bytes already in buf_ must count, as the socket may have nothing more to report.
  return !buf_.empty() || waitReadable(fd_, wait);
}

bool RawClient::fill() {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<HttpResponse> RawClient::readResponse(bool head) {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpResponse res;
  // A view into buf_: nothing may change buf_ until the fields have been copied out, hence the
  // erase after the loop.
  std::string_view h(buf_.data(), end);
  std::size_t eol = h.find("\r\n");
  res.statusLine = std::string(h.substr(0, eol));
  // In "HTTP/1.1 200 OK" the code starts at offset 9, so 12 characters are the least that hold it.
  // A shorter line leaves the status 0.
  if (res.statusLine.size() >= 12) res.status = std::atoi(res.statusLine.c_str() + 9);
  // The last line has no CRLF within h, so find gives npos and the loop ends after handling it.
  while (eol != std::string_view::npos) {
    h.remove_prefix(eol + 2);
    eol = h.find("\r\n");
    const std::string_view line = h.substr(0, eol);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    res.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  buf_.erase(0, end + 4);
  // Such replies end with their head even if they carry a Content-Length; waiting for a body would
  // last until the time-out. A 100 is returned as a response of its own, and the next call reads
  // the final one.
  const bool noBody = head || res.status / 100 == 1 || res.status == 204 || res.status == 304;
  if (noBody) return res;
  if (const auto cl = res.header("Content-Length")) {
    const std::size_t want = std::strtoull(cl->c_str(), nullptr, 10);
    while (buf_.size() < want) {
      if (!fill()) return std::nullopt;
    }
    res.body = buf_.substr(0, want);
    buf_.erase(0, want);
    return res;
  }
  // With no Content-Length the body is whatever comes before the close. Chunked framing is not
  // decoded and would stay in the body.
  while (fill()) {
  }
  res.body = std::move(buf_);
  buf_.clear();
  return res;
}

std::string RawClient::readToEof() {
  while (fill()) {
  }
  std::string all = std::move(buf_);
  buf_.clear();
  return all;
}

bool isImfFixdate(std::string_view date) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Must come first: the fixed offsets below rely on it, and substr throws when it starts past the
  // end.
  if (date.size() != 29) return false;
  const auto in = [](std::string_view v, const auto& set) {
    for (std::string_view s : set) {
      if (s == v) return true;
    }
    return false;
  };
  // Only the form is checked: the weekday need not fit the date.
  return in(date.substr(0, 3), kDays) && in(date.substr(8, 3), kMonths) &&
         fitsShape(date.substr(3, 5), ", dd ") && fitsShape(date.substr(11), " dddd dd:dd:dd GMT");
}

bool isImfFixdateOfNow(std::string_view date, std::chrono::seconds slack) {
  const std::time_t now = std::time(nullptr);
  // Formats each second in the range and compares text, so a slack of 5 s tries 11 candidates.
  for (std::time_t t = now - slack.count(); t <= now + slack.count(); ++t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (date == std::string_view(text, n)) return true;
  }
  return false;
}

std::optional<HttpResponse> httpRequest(std::uint16_t port, std::string_view raw, bool head) {
  RawClient c(port);
  if (!c.connected() || !c.send(raw)) return std::nullopt;
  return c.readResponse(head);
}

}  // namespace wstest::testing
