#include "server/soft/ws_handlers.hpp"

#include <string>

#include "log/log.hpp"
#include "server/soft/settings.hpp"
#include "server/soft/test_data.hpp"

namespace wstest::server {

bool myCheckOrigin(const RequestHeader&) { return true; }

const websocket::Upgrader upgrader{.CheckOrigin = myCheckOrigin};

// ErrorExt is called in the handlers' own bodies: its annotation names the calling function.

asio::awaitable<void> getUserInfo(Exchange& ex) {
  log::Info("ajax request for user info");
  log::Info("ajax test send user id={}", testUserId);
  Response res;
  res.set(http::field::access_control_allow_origin, "*");  // readable by a page of any origin
  res.body() = testUserId;
  co_await ex.reply(std::move(res));  // a client that went away is no concern of ours
}

asio::awaitable<void> wsGetUserInfo(Exchange& ex) {
  log::Info("websocket request for user info");
  auto [ec, conn] = co_await upgrader.Upgrade(ex);
  if (ec) {
    log::ErrorExt("upgrade:{}", ec.message());
    co_return;
  }
  // `conn` closes on every way out.
  auto [readError, msg] = co_await conn->ReadMessage();
  if (readError) {
    log::Info("read websocket request data error: {}", conn->describe(readError));
    co_return;
  }
  log::Info("recv: {}, message type {}", msg.data, msg.type);
  if (const error_code err = co_await conn->WriteMessage(msg.type, testUserId)) {
    log::ErrorExt("write websocket respone to client error: {}", err.message());
  }
  log::Info("websocket send message finished: userId={}", testUserId);
}

asio::awaitable<void> echo(Exchange& ex) {
  auto [ec, conn] = co_await upgrader.Upgrade(ex);
  if (ec) {
    log::ErrorExt("upgrade: {}", ec.message());
    co_return;
  }
  auto [readError, msg] = co_await conn->ReadMessage();
  if (readError) {
    log::Info("read:{}", conn->describe(readError));
    co_return;
  }
  log::Info("recv: {}, message type {}", msg.data, msg.type);
  msg.data = {};  // not needed any more; the test data may be large

  std::string data;
  if (const std::string err = readTestData(data); !err.empty()) {
    log::ErrorExt("read test data error:{}", err);
    co_await conn->WriteMessage(msg.type, innerXMLError);
    co_return;
  }
  co_await conn->WriteMessage(msg.type, data);
}

}  // namespace wstest::server
