#include "server/soft/ws_handlers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "server/soft/test_data.hpp"

namespace wstest::server {

bool myCheckOrigin(const http::RequestHeader&) { return true; }

// ErrorExt is called in the handlers' own bodies: its annotation names the calling function.

asio::awaitable<void> getUserInfo(http::Exchange& ex, const std::string& testUserId) {
  log::Info("ajax request for user info");
  log::Info("ajax test send user id={}", testUserId);
  http::Response res;
  res.set(http::field::access_control_allow_origin, "*");  // readable by a page of any origin
  res.body() = testUserId;
  co_await ex.reply(std::move(res));  // a client that went away is no concern of ours
}

// Each WebSocket handler upgrades, then hands the connection to a session of the same name
// that runs on its own: nothing of the HTTP connection is kept while the client takes its time
// (an idle WebSocket costs its session's few hundred bytes, not the HTTP layer's buffers).
// The session keeps the handler's name, which ErrorExt's annotation shows.
namespace {

asio::awaitable<void> startSession(asio::awaitable<void> session) {
  asio::co_spawn(co_await asio::this_coro::executor, std::move(session), asio::detached);
}

}  // namespace

// `testUserId` is the entry point's, which outlives every connection.
static asio::awaitable<void> wsGetUserInfo(websocket::Conn conn, const std::string& testUserId) {
  const result<websocket::Message> msg = co_await conn.readMessage();
  if (!msg) {
    log::Info("read websocket request data error: {}", conn.describe(msg.error()));
    co_return;
  }
  log::Info("recv: {}, message type {}", msg->data, msg->type);
  if (const error_code err = co_await conn.writeMessage(msg->type, testUserId)) {
    log::ErrorExt("write websocket respone to client error: {}", err.message());
  }
  log::Info("websocket send message finished: userId={}", testUserId);
}  // `conn` closes on every way out

asio::awaitable<void> wsGetUserInfo(http::Exchange& ex, const websocket::Upgrader& upgrader,
                                    const std::string& testUserId) {
  log::Info("websocket request for user info");
  result<websocket::Conn> conn = co_await upgrader.upgrade(ex);
  if (!conn) {
    log::ErrorExt("upgrade:{}", conn.error().message());
    co_return;
  }
  co_await startSession(wsGetUserInfo(std::move(*conn), testUserId));
}

static asio::awaitable<void> echo(websocket::Conn conn) {
  result<websocket::Message> msg = co_await conn.readMessage();
  if (!msg) {
    log::Info("read:{}", conn.describe(msg.error()));
    co_return;
  }
  log::Info("recv: {}, message type {}", msg->data, msg->type);
  msg->data = {};  // not needed any more; the test data may be large

  const TextResult<std::string> data = readTestData();
  if (!data) {
    log::ErrorExt("read test data error:{}", data.error().text());
    co_await conn.writeMessage(msg->type, innerXMLError);
    co_return;
  }
  co_await conn.writeMessage(msg->type, *data);
}

asio::awaitable<void> echo(http::Exchange& ex, const websocket::Upgrader& upgrader) {
  result<websocket::Conn> conn = co_await upgrader.upgrade(ex);
  if (!conn) {
    log::ErrorExt("upgrade: {}", conn.error().message());
    co_return;
  }
  co_await startSession(echo(std::move(*conn)));
}

}  // namespace wstest::server
