#include "server/soft/ws_handlers.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "log/log.hpp"
#include "server/soft/net/client_text.hpp"
#include "server/soft/test_data.hpp"

namespace wstest::server {

bool myCheckOrigin(const http::Request&) { return true; }

// ErrorExt is called in functions that bear the handler's name: its annotation names them.

namespace {

// Whether `list` is made of header names or methods (tokens), commas and blanks alone: what a
// browser asks for, and what may go back in a reply's field as it stands.
bool tokenList(std::string_view list) {
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  return std::all_of(list.begin(), list.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kTokenMarks.find(c) != std::string_view::npos || c == ',' || c == ' ' || c == '\t';
  });
}

// A browser's question, before it lets a page send what a page may not send unasked (a method
// other than GET, HEAD and POST, a header of its own, a JSON body), whether the service takes
// it: every method and every header, from every origin, since every request gets the id. What
// was asked for is allowed by name (a "*" among the headers would not cover Authorization), and
// the answer holds for a day, or as long as the browser keeps one. A request with credentials
// is still refused by the browser: "*" as the origin allows none.
void corsPreflight(http::Exchange& ex, std::string_view method) {
  log::Info("ajax preflight for user info");
  const std::optional<std::string_view> headers =
      ex.request().find("Access-Control-Request-Headers");
  http::Reply res(http::status::no_content);
  res.set(http::field::access_control_allow_origin, "*");
  if (tokenList(method)) res.set(http::field::access_control_allow_methods, method);
  if (headers && tokenList(*headers)) res.set(http::field::access_control_allow_headers, *headers);
  res.set(http::field::access_control_max_age, "86400");
  res.set(http::field::vary, "Access-Control-Request-Method, Access-Control-Request-Headers");
  ex.reply(res);
}

}  // namespace

void getUserInfo(http::Exchange& ex, const std::string& testUserId) {
  const http::Request& r = ex.request();
  if (r.methodString() == "OPTIONS") {
    if (const auto method = r.find("Access-Control-Request-Method")) {
      return corsPreflight(ex, *method);
    }
  }
  {
    const log::LineGroup lines;  // the two lines in one write, before the reply
    log::Info("ajax request for user info");
    log::Info("ajax test send user id={}", testUserId);
  }
  http::Reply res(http::status::ok, testUserId);
  res.set(http::field::access_control_allow_origin, "*");  // readable by a page of any origin
  ex.reply(res);  // a client that went away is no concern of ours
}

// Each WebSocket handler upgrades, then hands the connection to its session, whose steps carry
// the handler's name: the message has arrived (or the read ended), then the reply has gone. The
// session holds only what the connection needs while the client takes its time, and
// `testUserId`, the entry point's, outlives every connection.
namespace {

void wsGetUserInfo(const error_code& written, const std::string& testUserId) {
  if (written) log::ErrorExt("write websocket respone to client error: {}", written.message());
  log::Info("websocket send message finished: userId={}", testUserId);
}

void wsGetUserInfo(websocket::ConnPtr conn, result<websocket::Message> msg,
                   const std::string& testUserId) {
  if (!msg) {
    log::Info("read websocket request data error: {}", conn->describe(msg.error()));
    return;
  }
  log::Info("recv: {}, message type {}", net::ClientText(msg->data).view(), msg->type);
  websocket::Conn::writeMessage(
      std::move(conn), msg->type, testUserId,
      [&testUserId](const error_code& ec) { wsGetUserInfo(ec, testUserId); });
}  // `conn` closes on every way out

void echo(websocket::ConnPtr conn, result<websocket::Message> msg) {
  if (!msg) {
    log::Info("read:{}", conn->describe(msg.error()));
    return;
  }
  log::Info("recv: {}, message type {}", net::ClientText(msg->data).view(), msg->type);
  msg->data = {};  // not needed any more; the test data may be large

  TextResult<std::string> data = readTestData();
  if (!data) {
    log::ErrorExt("read test data error:{}", data.error().text());
    websocket::Conn::writeMessage(std::move(conn), msg->type, std::string(innerXMLError), {});
    return;
  }
  websocket::Conn::writeMessage(std::move(conn), msg->type, std::move(*data), {});
}

}  // namespace

void wsGetUserInfo(http::Exchange& ex, const websocket::Upgrader& upgrader,
                   const std::string& testUserId) {
  log::Info("websocket request for user info");
  result<websocket::ConnPtr> conn = upgrader.upgrade(ex);
  if (!conn) {
    log::ErrorExt("upgrade:{}", conn.error().message());
    return;
  }
  websocket::Conn::readMessage(std::move(*conn),
                               [&testUserId](websocket::ConnPtr c, result<websocket::Message> m) {
                                 wsGetUserInfo(std::move(c), std::move(m), testUserId);
                               });
}

void echo(http::Exchange& ex, const websocket::Upgrader& upgrader) {
  result<websocket::ConnPtr> conn = upgrader.upgrade(ex);
  if (!conn) {
    log::ErrorExt("upgrade: {}", conn.error().message());
    return;
  }
  websocket::Conn::readMessage(
      std::move(*conn),
      [](websocket::ConnPtr c, result<websocket::Message> m) { echo(std::move(c), std::move(m)); });
}

}  // namespace wstest::server
