// The router in-process: which handler a target reaches, the clean-path redirects, and the
// replies it renders itself.

#include "server/soft/http/router.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/http/recorded_reply.hpp"
#include "tests/server/redirect_cases.hpp"

namespace wstest::server::http {
namespace {

// Does nothing, as the tests that use it only ask which route is chosen.
void stub(Exchange&) {}

// The catch-all is registered before two of the exact patterns, so the cases also show that an
// exact match wins whatever the order of registration.
Router serviceRoutes() {
  Router r;
  r.handleFunc("/echo", stub);
  r.handleFunc("/", stub);
  r.handleFunc("/GetUserInfo", stub);
  r.handleFunc("/WSGetUserInfo", stub);
  return r;
}

// The pattern a target is routed by; empty when it reaches no handler.
std::string patternOf(const Router& r, std::string_view target) {
  // The route points at its pattern instead of holding it, so the text is copied out for the
  // caller.
  const Router::Route route = r.route(target);
  // Pattern and handler must be both set or both null; a route with just one of them fails here,
  // whichever test asked.
  EXPECT_EQ(route.pattern == nullptr, route.handler == nullptr) << target;
  return route.pattern != nullptr ? *route.pattern : std::string();
}

TEST(Router, ExactPatternsAndTheCatchAll) {
  const Router r = serviceRoutes();
  struct Case {
    std::string target;
    std::string pattern;
  };
  // The query plays no part in the match, and matching is by exact case. /GetUserInfo%2F decodes
  // to /GetUserInfo/, which is not the exact pattern, so it falls to the catch-all.
  const std::vector<Case> cases = {
      {"/GetUserInfo", "/GetUserInfo"},
      {"/GetUserInfo?x=/WSGetUserInfo", "/GetUserInfo"},
      {"/Get%55serInfo", "/GetUserInfo"},  // compared after percent-decoding
      {"/WSGetUserInfo", "/WSGetUserInfo"},
      {"/echo", "/echo"},
      {"/", "/"},
      {"/GetUserInfo/", "/"},
      {"/GetUserInfo/x", "/"},
      {"/getuserinfo", "/"},
      {"/echo/", "/"},
      {"/favicon.ico", "/"},
      {"/GetUserInfo%2F", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r.route(c.target).kind, Router::Route::Kind::handle) << c.target;
    EXPECT_EQ(patternOf(r, c.target), c.pattern) << c.target;
  }
}

TEST(Router, UncleanPathsRedirect) {
  const Router r = serviceRoutes();
  // The same table drives the redirect test that goes through the executable, so a row added there
  // must hold for both.
  for (const wstest::testing::RedirectCase& c : wstest::testing::kRedirectCases) {
    const Router::Route route = r.route(c.target);
    EXPECT_EQ(route.kind, Router::Route::Kind::redirect) << c.target;
    EXPECT_EQ(patternOf(r, c.target), "") << c.target;
    EXPECT_EQ(route.location, c.location) << c.target;
  }
}

TEST(Router, BadTargetsAndMissingCatchAll) {
  const Router r = serviceRoutes();
  for (const std::string_view target :
       {"/%zz", "/%2", "/a%", "*", "", "example.com:80", "http://host?q"}) {
    const Router::Route route = r.route(target);
    EXPECT_EQ(route.kind, Router::Route::Kind::bad_target) << target;
    EXPECT_EQ(patternOf(r, target), "") << target;
  }
  EXPECT_EQ(patternOf(r, "http://host/GetUserInfo?x"), "/GetUserInfo");
  EXPECT_EQ(patternOf(r, "http://host"), "/");
  // With no "/" pattern an unmatched path is not_found. A pattern ending in a slash takes the
  // whole tree below it, so /tree/a/b reaches /tree/.
  Router bare;
  bare.handleFunc("/only", stub);
  bare.handleFunc("/tree/", stub);
  EXPECT_EQ(bare.route("/elsewhere").kind, Router::Route::Kind::not_found);
  EXPECT_EQ(patternOf(bare, "/only"), "/only");
  EXPECT_EQ(patternOf(bare, "/tree/a/b"), "/tree/");
}

using Recorded = testing::RecordedReply;

// An Exchange that records the reply and whether a handler ran.
class RecordingExchange final : public Exchange {
 public:
  // target_ is declared before req_ and so is built first; req_ must be given target_, since the
  // parameter has been moved from by then.
  RecordingExchange(verb method, std::string target)
      : target_(std::move(target)), req_(boost::beast::http::to_string(method), target_, 11, {}) {}
  const Request& request() const override { return req_; }
  // Copies the reply into a RecordedReply, as its views need not outlive this call, and reports
  // success.
  error_code reply(const Reply& res) override {
    replies.emplace_back(res);
    return {};
  }
  // There is no connection behind this exchange, so a handler that asks for one gets an error.
  result<TakenConnection> takeOver() override { return Error::connection_taken; }
  std::vector<Recorded> replies;

 private:
  std::string target_;
  Request req_;
};

// A global, because the handler that counts is a plain function with no state of its own.
int handled = 0;
void countingStub(Exchange&) { ++handled; }

// Runs one request through the router and returns copies of its replies, which outlive the
// exchange. An empty result means that nobody replied.
std::vector<Recorded> serve(const Router& r, verb method, std::string target) {
  RecordingExchange ex(method, std::move(target));
  r(ex);
  return ex.replies;
}

TEST(Router, RendersItsOwnRepliesWithoutRunningAHandler) {
  Router r;
  r.handleFunc("/only", countingStub);
  // Reset here so that the test also holds when it is repeated in one process.
  handled = 0;

  // The path is cleaned and the query kept. Location carries it raw, while the HTML body has < and
  // > escaped.
  auto replies = serve(r, verb::get, "//only?a=<b>");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result, status::moved_permanently);
  EXPECT_EQ(replies[0]["Location"], "/only?a=<b>");
  EXPECT_EQ(replies[0]["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(replies[0].body, "<a href=\"/only?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");

  replies = serve(r, verb::post, "/./only");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result, status::moved_permanently);
  // count() tells a missing field from an empty one; operator[] gives "" for both.
  EXPECT_EQ(replies[0].count("Content-Type"), 0u);
  EXPECT_EQ(replies[0].body, "");

  replies = serve(r, verb::get, "/elsewhere");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result, status::not_found);
  EXPECT_EQ(replies[0]["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(replies[0].body, "404 page not found\n");

  replies = serve(r, verb::get, "*");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result, status::bad_request);
  EXPECT_EQ(replies[0]["Connection"], "close");
  EXPECT_EQ(replies[0].body, "400 Bad Request");

  // None of the four requests above may have reached the handler. The DELETE that follows does
  // reach it, which proves that the counter works; its reply list is empty because countingStub
  // sends nothing.
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(serve(r, verb::delete_, "/only").empty());
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace wstest::server::http
