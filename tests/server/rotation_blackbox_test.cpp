// Through the executable: a log file left at the service's line limit (1000000) is rotated
// at the right message.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/server_process.hpp"

namespace wstest::testing {
namespace {

namespace fs = std::filesystem;

// The local day as yyyy-mm-dd, the form the test expects inside a rotated file's name. tm_year
// counts from 1900 and tm_mon from 0, hence the two additions.
std::string localDate() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Names in log/ other than websocket.log itself.
std::vector<std::string> rotatedNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir / "log"))
    if (e.path().filename() != "websocket.log") out.push_back(e.path().filename().string());
  return out;
}

TEST(RotationBlackBox, ExistingLogRotatesWhenItsCountReachesTheLimit) {
  struct Case {
    const char* name;
    std::size_t lineFeeds;   // the count at open is this plus one
    const char* firstFresh;  // the message that starts the fresh file
  };
  const Case cases[] = {
      {"count at the limit: the first message", 999999, "[I] version "},
      {"count one below: the second message", 999998, "[I] start websocket server, url: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing but line feeds, so the size equals their count: 999999 of them open as 1000000,
    // already at the limit, and 999998 open as 999999, which leaves room for one message.
    const std::string old(c.lineFeeds, '\n');
    // Taken before the start and again after it, since midnight may pass in between; either day is
    // accepted in the name.
    const std::string dayBefore = localDate();
    ServerProcess::Options options;
    options.prepare = [&](const fs::path& dir) {
      fs::create_directory(dir / "log");
      writeFile(dir / "log" / "websocket.log", old);
    };
    ServerProcess srv(options);
    ASSERT_TRUE(srv.waitForLog("start websocket server", std::chrono::seconds(30)))
        << srv.liveLogText().substr(0, 200) << "\nstderr: " << srv.err();
    const std::string dayAfter = localDate();

    const std::vector<std::string> rotated = rotatedNames(srv.dir());
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_TRUE(rotated[0] == "websocket.log." + dayBefore + ".001" ||
                rotated[0] == "websocket.log." + dayAfter + ".001")
        << rotated[0];
    const std::string before = readFile(srv.dir() / "log" / rotated[0]);
    ASSERT_GE(before.size(), old.size());
    EXPECT_EQ(before.substr(0, old.size()), old) << "the old content moved whole";
    // The old file must have grown exactly when the count was one below the limit, because the
    // version message went there. With 999999 line feeds both sizes are equal.
    EXPECT_EQ(before.size() > old.size(), c.lineFeeds == 999998)
        << "the message before the limit stays in the old file";

    const std::string fresh = srv.liveLogText();
    ASSERT_GT(fresh.size(), 20u);
    // The header of a log line, such as "2020/01/01 00:00:00 ", takes 20 characters, so the
    // message starts at offset 20.
    EXPECT_EQ(fresh.substr(20, std::string(c.firstFresh).size()), c.firstFresh) << fresh;
    EXPECT_EQ(srv.err(), "") << "no rotation failure is reported";
  }
}

}  // namespace
}  // namespace wstest::testing
