// The router in-process: which handler a target reaches, the clean-path redirects, and the
// replies it renders itself.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "server/soft/http/router.hpp"

namespace wstest::server {
namespace {

asio::awaitable<void> echoStub(Exchange&) { co_return; }
asio::awaitable<void> userStub(Exchange&) { co_return; }
asio::awaitable<void> wsStub(Exchange&) { co_return; }
asio::awaitable<void> subtreeStub(Exchange&) { co_return; }

Router serviceRoutes() {
  Router r;
  r.HandleFunc("/echo", echoStub);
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
    EXPECT_EQ(route.kind, Router::Route::Kind::handle) << c.target;
    EXPECT_EQ(route.handler, c.handler) << c.target;
  }
}

TEST(Router, UncleanPathsRedirect) {
  const Router r = serviceRoutes();
  struct Case {
    std::string target;
    std::string location;
  };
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
    EXPECT_EQ(route.kind, Router::Route::Kind::redirect) << c.target;
    EXPECT_EQ(route.handler, nullptr) << c.target;
    EXPECT_EQ(route.location, c.location) << c.target;
  }
}

TEST(Router, BadTargetsAndMissingCatchAll) {
  const Router r = serviceRoutes();
  for (const std::string_view target :
       {"/%zz", "/%2", "/a%", "*", "", "example.com:80", "http://host?q"}) {
    const Router::Route route = r.route(target);
    EXPECT_EQ(route.kind, Router::Route::Kind::bad_target) << target;
    EXPECT_EQ(route.handler, nullptr) << target;
  }
  EXPECT_EQ(r.route("http://host/GetUserInfo?x").handler, userStub);
  EXPECT_EQ(r.route("http://host").handler, echoStub);
  Router bare;
  bare.HandleFunc("/only", userStub);
  bare.HandleFunc("/tree/", subtreeStub);
  EXPECT_EQ(bare.route("/elsewhere").kind, Router::Route::Kind::not_found);
  EXPECT_EQ(bare.route("/only").handler, userStub);
  EXPECT_EQ(bare.route("/tree/a/b").handler, subtreeStub);
}

// An Exchange that records the reply and whether a handler ran.
class RecordingExchange final : public Exchange {
 public:
  RecordingExchange(http::verb method, std::string target) {
    req_.method(method);
    req_.target(target);
  }
  const RequestHeader& request() const override { return req_; }
  asio::awaitable<error_code> reply(Response res) override {
    replies.push_back(std::move(res));
    co_return error_code{};
  }
  std::optional<TakenConnection> takeOver(error_code& ec) override {
    ec = TakeOverError::already_taken;
    return std::nullopt;
  }
  std::vector<Response> replies;

 private:
  RequestHeader req_;
};

int handled = 0;
asio::awaitable<void> countingStub(Exchange&) {
  ++handled;
  co_return;
}

std::vector<Response> serve(const Router& r, http::verb method, std::string target) {
  RecordingExchange ex(method, std::move(target));
  asio::io_context io;
  asio::co_spawn(io, r.serve(ex), asio::detached);
  io.run();
  return ex.replies;
}

TEST(Router, RendersItsOwnRepliesWithoutRunningAHandler) {
  Router r;
  r.HandleFunc("/only", countingStub);
  handled = 0;

  auto replies = serve(r, http::verb::get, "//only?a=<b>");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result(), http::status::moved_permanently);
  EXPECT_EQ(replies[0][http::field::location], "/only?a=<b>");
  EXPECT_EQ(replies[0][http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(replies[0].body(), "<a href=\"/only?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");

  replies = serve(r, http::verb::post, "/./only");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result(), http::status::moved_permanently);
  EXPECT_EQ(replies[0].count(http::field::content_type), 0u);
  EXPECT_EQ(replies[0].body(), "");

  replies = serve(r, http::verb::get, "/elsewhere");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result(), http::status::not_found);
  EXPECT_EQ(replies[0]["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(replies[0].body(), "404 page not found\n");

  replies = serve(r, http::verb::get, "*");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result(), http::status::bad_request);
  EXPECT_EQ(replies[0][http::field::connection], "close");
  EXPECT_EQ(replies[0].body(), "400 Bad Request");

  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(serve(r, http::verb::delete_, "/only").empty());
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace wstest::server
