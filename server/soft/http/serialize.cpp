#include "server/soft/http/serialize.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "server/soft/http/mime_sniff.hpp"

namespace wstest::server::http {
namespace {

// `t` as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate, always UTC).
std::string httpDate(std::chrono::sys_seconds t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(t - day);
  char text[32];
  const int n = std::snprintf(
      text, sizeof text, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT",
      kDays[std::chrono::weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
      kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
      static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
      static_cast<long>(time.seconds().count()));
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The "Date" value for now; made once a second per thread.
std::string_view httpDateNow() {
  thread_local std::chrono::sys_seconds second{};
  thread_local std::string text;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != second || text.empty()) {
    text = httpDate(now);
    second = now;
  }
  return text;
}

// The sniffed type of `body`. A test service answers with the same few bodies over and over
// (the user id, request after request), and the sniff costs as much as the rest of the reply's
// head: the type of the last short body is kept per thread with the body it was judged from.
std::string_view contentTypeOf(std::string_view body) {
  constexpr std::size_t kRemembered = 256;
  if (body.size() > kRemembered) return sniffContentType(body);
  thread_local std::string judged;
  thread_local std::string_view type;  // a literal of the sniff's; empty until the first
  if (type.empty() || body != judged) {
    judged.assign(body);
    type = sniffContentType(body);
  }
  return type;
}

bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// A number's decimal digits.
class Decimal {
 public:
  explicit Decimal(std::size_t n) : end_(std::to_chars(digits_.begin(), digits_.end(), n).ptr) {}
  operator std::string_view() const { return {digits_.data(), end_}; }

 private:
  std::array<char, 20> digits_;
  char* end_;
};

// Writes a reply's text into room made for it at once, and gives back what it did not use: a
// head is two dozen short pieces, and growing the output piece by piece cost as much as the
// rest of the reply together. The room is checked once per line, not per piece.
class ReplyText {
 public:
  ReplyText(std::string& out, const Reply& reply, std::size_t bodySize) : out_(out) {
    std::size_t most = kOwnLines + bodySize;
    for (const Field& f : reply.fields()) most += f.name.size() + f.value.size() + 4;
    const std::size_t start = out.size();
    out.resize(start + most);
    at_ = out.data() + start;
    end_ = at_ + most;
  }
  ~ReplyText() { out_.resize(used()); }
  ReplyText(const ReplyText&) = delete;
  ReplyText& operator=(const ReplyText&) = delete;

  void statusLine(std::string_view version, std::string_view code, std::string_view reason) {
    room(version.size() + code.size() + reason.size() + 3);
    put(version);
    put(code);
    put(" ");
    put(reason);
    put("\r\n");
  }
  [[gnu::always_inline]] void line(std::string_view name, std::string_view value) {
    room(name.size() + value.size() + 4);
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
  void endHead(std::string_view body) {
    room(body.size() + 2);
    put("\r\n");
    put(body);
  }

 private:
  // The status line, the connection's own lines ("Connection", "Date", "Content-Type",
  // "Content-Length") and the blank line are each well under 64 bytes.
  static constexpr std::size_t kOwnLines = 6 * 64;

  std::size_t used() const { return static_cast<std::size_t>(at_ - out_.data()); }
  [[gnu::always_inline]] void room(std::size_t size) {
    if (size > static_cast<std::size_t>(end_ - at_)) makeRoom(size);
  }
  [[gnu::noinline]] void makeRoom(std::size_t size) {  // only when a line outgrows the above
    const std::size_t at = used();
    out_.resize(out_.size() + size + kOwnLines);
    at_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  [[gnu::always_inline]] void put(std::string_view piece) {
    if (piece.empty()) return;  // an empty view may have no data at all
    std::memcpy(at_, piece.data(), piece.size());
    at_ += piece.size();
  }

  std::string& out_;
  char* at_;
  char* end_;
};

}  // namespace

bool serialize(const Reply& r, const Framing& framing, std::string& out) {
  const auto status = static_cast<unsigned>(r.result());
  const bool http10 = framing.version == 10;
  bool keepAlive = framing.keepAlive;
  const bool withBody = bodyAllowed(status);
  const std::string_view body = withBody ? r.body() : std::string_view();
  ReplyText text(out, r, body.size());
  const auto reason = boost::beast::http::obsolete_reason(r.result());
  text.statusLine(http10 ? "HTTP/1.0 " : "HTTP/1.1 ", Decimal(status),
                  {reason.data(), reason.size()});
  bool hasDate = false;
  bool hasType = false;
  for (const Field& f : r.fields()) {
    if (boost::beast::iequals(f.name, "Connection")) {
      if (boost::beast::http::token_list(f.value).exists("close")) keepAlive = false;
      continue;  // the connection's own say, below
    }
    hasDate = hasDate || boost::beast::iequals(f.name, "Date");
    hasType = hasType || boost::beast::iequals(f.name, "Content-Type");
    text.line(f.name, f.value);
  }
  if (!keepAlive && !http10) text.line("Connection", "close");
  if (keepAlive && http10) text.line("Connection", "keep-alive");
  if (!hasDate) text.line("Date", httpDateNow());
  if (withBody) {
    if (!hasType) text.line("Content-Type", contentTypeOf(body));
    text.line("Content-Length", Decimal(body.size()));
  }
  text.endHead(!framing.head ? body : std::string_view());
  return keepAlive;
}

}  // namespace wstest::server::http
