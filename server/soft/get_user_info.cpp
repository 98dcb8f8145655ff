#include "log/log.hpp"
#include "server/soft/handlers.hpp"
#include "server/soft/settings.hpp"

namespace wstest::server {

asio::awaitable<void> getUserInfo(Exchange& ex) {
  log::Info("ajax request for user info");
  log::Info("ajax test send user id={}", testUserId);
  Response res;
  res.set(http::field::access_control_allow_origin, "*");  // readable by a page of any origin
  res.body() = testUserId;
  co_await ex.reply(std::move(res));  // a client that went away is no concern of ours
}

}  // namespace wstest::server
