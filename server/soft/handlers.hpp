#pragma once
// The service's three request handlers.

#include "server/soft/http_server.hpp"

namespace wstest::server {

asio::awaitable<void> getUserInfo(Exchange& ex);    // "/GetUserInfo"
asio::awaitable<void> wsGetUserInfo(Exchange& ex);  // "/WSGetUserInfo"
asio::awaitable<void> echo(Exchange& ex);           // "/echo" and "/"

}  // namespace wstest::server
