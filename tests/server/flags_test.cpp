// The command line: value forms in-process, complaints and usage through the executable.

#include "server/soft/flags.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/soft/settings.hpp"
#include "tests/server/http_client.hpp"
#include "tests/server/ws_client.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/server_process.hpp"

namespace wstest::server {
namespace {

using testing::RunResult;
using testing::ServerProcess;
using testing::TempDir;
using testing::withArgs;

// Compared byte for byte with standard error in the complaint cases below, so the tab before each
// description and the quoted defaults count. A new default for either flag has to be changed here
// and in the cases of FlagValues.
const std::string kUsage = "Usage of " + testing::service().programName +
                           ":\n"
                           "  -addr string\n"
                           "    \thttp service address (default \"127.0.0.1:30318\")\n"
                           "  -testId string\n"
                           "    \tinput test user id for app (default \"testUserId\")\n";

TEST(FlagValues, EveryFormSetsItsValue) {
  struct Case {
    std::vector<std::string_view> args;
    std::string addr;
    std::string testId;
  };
  // A value starts after the first equals sign, so "-testId=a=b" gives "a=b". An empty value is
  // still a value and replaces the default, and of a repeated flag the last one counts. Parsing
  // ends at the first argument that is no flag, at "-" or at "--": in the last three cases the
  // second -testId is not read and "a" stays.
  const std::vector<Case> cases = {
      {{}, "127.0.0.1:30318", "testUserId"},
      {{"-addr", "h:1"}, "h:1", "testUserId"},
      {{"-addr=h:2", "-testId=a=b"}, "h:2", "a=b"},
      {{"--addr", "h:3", "--testId=x"}, "h:3", "x"},
      {{"-testId", ""}, "127.0.0.1:30318", ""},
      {{"-testId="}, "127.0.0.1:30318", ""},
      {{"-testId", "-addr"}, "127.0.0.1:30318", "-addr"},  // a value may look like a flag
      {{"-testId", "a", "-testId", "b"}, "127.0.0.1:30318", "b"},
      {{"-testId", "a", "rest", "-testId", "b"}, "127.0.0.1:30318", "a"},
      {{"-testId", "a", "-", "-testId", "b"}, "127.0.0.1:30318", "a"},
      {{"-testId", "a", "--", "-testId", "b"}, "127.0.0.1:30318", "a"},
  };
  for (const Case& c : cases) {
    const TextResult<Settings> r = parseFlags("prog", c.args);
    // Ends the test at the first case refused, since the lines below read settings that an error
    // result does not hold.
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << r.error().text();
    EXPECT_EQ(r->addr, c.addr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r->testUserId, c.testId) << ::testing::PrintToString(c.args);
  }
}

TEST(Flags, ComplaintsAndHelpPrintUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // empty: the usage alone
  };
  // Complaints name the flag with one dash and without its value, however it was typed: "--x=5" is
  // reported as -x. Three dashes are a syntax error and are quoted as typed. Names are
  // case-sensitive, and in the last case -h is acted on before the unknown -x is reached.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"--x=5"}, "flag provided but not defined: -x\n"},
      {{"-Addr", "h:1"}, "flag provided but not defined: -Addr\n"},
      {{"-testId", "a", "-nope"}, "flag provided but not defined: -nope\n"},
      {{"-addr"}, "flag needs an argument: -addr\n"},
      {{"--testId"}, "flag needs an argument: -testId\n"},
      {{"---x"}, "bad flag syntax: ---x\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-h", "-x"}, ""},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, so that a log found below can only come from this run.
    TempDir dir;
    const RunResult r = testing::runServer(c.args, dir.path());
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exitStatus, 2) << what;
    EXPECT_EQ(r.err, c.firstLine + kUsage) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "log")) << what;
  }
}

TEST(Flags, ArgumentsAfterTheFirstNonFlagAreIgnored) {
  // Each stop is followed by an unknown flag and a second id. Were they read, -x would end the
  // process with status 2, or the reply would be "eve" instead of "bob".
  for (const std::string_view stop : {"rest", "-", "--"}) {
    ServerProcess server(withArgs({"-testId", "bob", std::string(stop), "-x", "-testId", "eve"}));
    const auto res =
        testing::httpRequest(server.port(), "GET /GetUserInfo HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(res) << stop;
    EXPECT_EQ(res->body, "bob") << stop;
  }
}

// A user id beyond ASCII reaches both user-info replies and the log as the UTF-8 the user typed,
// whatever the system's code page.
TEST(Flags, AUserIdBeyondAsciiIsServedAndLoggedAsTyped) {
  // The first id has letters of three bytes each in UTF-8. The second ends in a letter of two
  // bytes that many single-byte code pages hold as one, so a conversion on the way would change
  // its bytes.
  for (const std::string id : {"\u30e6\u30fc\u30b6\u30fc42", "Jos\u00e9"}) {
    SCOPED_TRACE(id);
    ServerProcess server(withArgs({"-testId", id}));
    const auto res =
        testing::httpRequest(server.port(), "GET /GetUserInfo HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, id);

    testing::WsClient ws(server.port());
    ASSERT_TRUE(ws.upgrade("/WSGetUserInfo").starts_with("HTTP/1.1 101 "));
    ws.send(testing::clientFrame(1, "hi"));
    EXPECT_EQ(ws.readMessage().payload, id);

    // The reply can reach the client before its line is in the log, hence the wait. This exchange
    // follows the HTTP one, so the log is read for both lines only after it.
    const std::string sent = "[I] websocket send message finished: userId=" + id;
    ASSERT_TRUE(server.waitForLog(sent)) << server.logText();
    const std::vector<std::string> messages = testing::logMessages(server.logText());
    // Compares whole messages, so an id cut short or followed by stray bytes is not found.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "[I] ajax test send user id=" + id),
              messages.end());
  }
}

}  // namespace
}  // namespace wstest::server
