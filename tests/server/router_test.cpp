// The router in-process: which handler a target reaches, and the clean-path redirects.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/soft/router.hpp"

namespace wstest::server {
namespace {

// The bodies do nothing: the tests compare the handler a route carries with these functions and do
// not run them.
asio::awaitable<void> echoStub(Exchange&) { co_return; }
asio::awaitable<void> userStub(Exchange&) { co_return; }
asio::awaitable<void> wsStub(Exchange&) { co_return; }
asio::awaitable<void> subtreeStub(Exchange&) { co_return; }

Router serviceRoutes() {
  Router r;
  r.HandleFunc("/echo", echoStub);
  // The catch-all shares its handler with /echo, so echoStub in a result does not tell which of
  // the two patterns matched.
  r.HandleFunc("/", echoStub);
  r.HandleFunc("/GetUserInfo", userStub);
  r.HandleFunc("/WSGetUserInfo", wsStub);
  return r;
}

TEST(Router, ExactPatternsAndTheCatchAll) {
  const Router r = serviceRoutes();
  struct Case {
    std::string target;
    Handler handler;
  };
  // The query plays no part in matching, while letter case does. %2F decodes to a slash, so
  // /GetUserInfo%2F is /GetUserInfo/, which is no exact pattern and falls to the catch-all.
  const std::vector<Case> cases = {
      {"/GetUserInfo", userStub},
      {"/GetUserInfo?x=/WSGetUserInfo", userStub},
      {"/Get%55serInfo", userStub},  // compared after percent-decoding
      {"/WSGetUserInfo", wsStub},
      {"/echo", echoStub},
      {"/", echoStub},
      {"/GetUserInfo/", echoStub},
      {"/GetUserInfo/x", echoStub},
      {"/getuserinfo", echoStub},
      {"/echo/", echoStub},
      {"/favicon.ico", echoStub},
      {"/GetUserInfo%2F", echoStub},
  };
  for (const Case& c : cases) {
    const Router::Route route = r.route(c.target);
    EXPECT_EQ(route.handler, c.handler) << c.target;
    EXPECT_EQ(route.redirect, "") << c.target;
  }
}

TEST(Router, UncleanPathsRedirect) {
  const Router r = serviceRoutes();
  struct Case {
    std::string target;
    std::string location;
  };
  // Dots and double slashes are resolved after decoding: in /a/./b/../c// the single dot goes, b
  // and .. cancel out and the last two slashes become one, giving /a/c/. Climbing stops at the
  // root.
  const std::vector<Case> cases = {
      {"//GetUserInfo", "/GetUserInfo"},
      {"/a/../GetUserInfo", "/GetUserInfo"},
      {"/./echo", "/echo"},
      {"/%2e%2e/GetUserInfo", "/GetUserInfo"},
      {"/%2E/echo?q=1", "/echo?q=1"},
      {"/../../..", "/"},
      {"/a/./b/../c//", "/a/c/"},
      {"/a/.", "/a"},
      {"/a%2f..%2fGetUserInfo", "/GetUserInfo"},
      {"//a%3fb?c", "/a%3Fb?c"},  // a decoded "?" must not become a query
  };
  for (const Case& c : cases) {
    const Router::Route route = r.route(c.target);
    EXPECT_EQ(route.handler, nullptr) << c.target;
    EXPECT_EQ(route.redirect, c.location) << c.target;
  }
}

TEST(Router, BadTargetsAndMissingCatchAll) {
  const Router r = serviceRoutes();
  // Broken escapes and targets without a leading slash give 400 even though these routes have a
  // catch-all.
  for (const std::string_view target : {"/%zz", "/%2", "/a%", "*", ""}) {
    const Router::Route route = r.route(target);
    EXPECT_EQ(route.handler, nullptr) << target;
    EXPECT_EQ(route.redirect, "") << target;
    EXPECT_EQ(route.status, 400) << target;
  }
  // Without a / pattern an unmatched path is 404; a pattern ending in a slash takes the whole
  // subtree below it.
  Router bare;
  bare.HandleFunc("/only", userStub);
  bare.HandleFunc("/tree/", subtreeStub);
  EXPECT_EQ(bare.route("/elsewhere").status, 404);
  EXPECT_EQ(bare.route("/only").handler, userStub);
  EXPECT_EQ(bare.route("/tree/a/b").handler, subtreeStub);
}

}  // namespace
}  // namespace wstest::server
