#include "server/soft/ws_handlers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "log/log.hpp"
#include "server/soft/error_text.hpp"
#include "server/soft/handlers.hpp"
#include "server/soft/settings.hpp"

namespace wstest::server {

namespace {

constexpr const char* kTestDataFile = "./websocket-test.xml";

std::string fileError(const char* op, int err) {
  return std::string(op) + " " + kTestDataFile + ": " + errnoText(err);
}

// Reads the whole test-data file as it is now; no size limit of its own.
std::string readTestData(std::string& data) {
  const int fd = ::open(kTestDataFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", errno);
  data.clear();
  char chunk[64 * 1024];
  std::string err;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      data.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      err = fileError("read", errno);
      break;
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

bool myCheckOrigin(const RequestHeader&) { return true; }

const websocket::Upgrader upgrader{.CheckOrigin = myCheckOrigin};

const std::string_view innerXMLError =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<getsignandtokenresp version=\"1\"> \n"
    "<result>1</result> \n"
    "<errorinfo>read test data file websocket-test.xml error</errorinfo> \n"
    "<tokeninfo></tokeninfo> \n"
    "</getsignandtokenresp>";

// ErrorExt is called in the handlers' own bodies: its annotation names the calling function.

asio::awaitable<void> wsGetUserInfo(Exchange& ex) {
  log::Info("websocket request for user info");
  websocket::UpgradeResult up = co_await upgrader.Upgrade(ex);
  if (up.err) {
    log::ErrorExt("upgrade:{}", up.err.text());
    co_return;
  }
  websocket::Conn& c = *up.conn;  // closed with `up` on every way out

  websocket::ReadResult msg = co_await c.ReadMessage();
  if (msg.err) {
    log::Info("read websocket request data error: {}", msg.err.text());
    co_return;
  }
  log::Info("recv: {}, message type {}", msg.data, msg.messageType);
  if (const log::Err err = co_await c.WriteMessage(msg.messageType, testUserId)) {
    log::ErrorExt("write websocket respone to client error: {}", err.text());
  }
  log::Info("websocket send message finished: userId={}", testUserId);
}

asio::awaitable<void> echo(Exchange& ex) {
  websocket::UpgradeResult up = co_await upgrader.Upgrade(ex);
  if (up.err) {
    log::ErrorExt("upgrade: {}", up.err.text());
    co_return;
  }
  websocket::Conn& c = *up.conn;  // closed with `up` on every way out

  websocket::ReadResult msg = co_await c.ReadMessage();
  if (msg.err) {
    log::Info("read:{}", msg.err.text());
    co_return;
  }
  log::Info("recv: {}, message type {}", msg.data, msg.messageType);
  msg.data = {};  // not needed any more; the test data may be large

  std::string data;
  if (const std::string err = readTestData(data); !err.empty()) {
    log::ErrorExt("read test data error:{}", err);
    co_await c.WriteMessage(msg.messageType, innerXMLError);
    co_return;
  }
  co_await c.WriteMessage(msg.messageType, data);
}

}  // namespace wstest::server
