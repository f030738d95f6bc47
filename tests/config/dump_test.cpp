// The debug dump of the global settings.
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "vesk/config/config.h"

namespace vesk {
namespace {

using test::LogCapture;

// Makes the padding in the expected lines visible. Labels are right-aligned to 32 columns: "User"
// has 4 characters and takes 28 blanks, "Auth URL" has 8 and takes 24.
std::string Blanks(size_t n) { return std::string(n, ' '); }

TEST(Dump, DefaultConfigurationLines) {
  LogCapture log("debug");
  PrintConfig(Config{});
  // Empty texts still fill their value column, 60 blanks for the URL and the user. The prefix
  // column is 10 wide, which is why the 9 characters of ".segment_" are followed by one blank.
  std::vector<std::string> want = {
      ">>> Global section",
      Blanks(24) + "Auth URL: " + Blanks(60),
      Blanks(28) + "User: " + Blanks(60),
      Blanks(21) + "Concurrency: 4",
      Blanks(24) + "Insecure: false (no effect: TLS is always verified)",
      Blanks(25) + "Use SLO: true (no effect: large files are always Static Large Objects)",
      Blanks(20) + "Segment size: 104857600",
      Blanks(8) + "Segment container prefix: .segment_ ",
      Blanks(23) + "Recursive: false",
      Blanks(19) + "Preserve path: true",
      Blanks(16) + "Checker Interval: 5m",
      Blanks(17) + "Bandwidth limit: unlimited",
  };
  EXPECT_EQ(log.Messages("DEBUG"), want);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.file, "dump.cpp");
  // The heading is followed by an empty line; the table lines get no extra line feed.
  std::string text = log.Text();
  EXPECT_NE(text.find(">>> Global section\n\nDEBUG: "), std::string::npos) << text;
  // The search begins at the first table line, because the heading is meant to have an empty line
  // after it.
  EXPECT_EQ(text.find("\n\n", text.find("Auth URL")), std::string::npos) << text;
}

TEST(Dump, LoadedValuesAndLongValuesAreNotCut) {
  LogCapture log("debug");
  Config c;
  // Longer than the 60 columns of its field. The width is a minimum, so the URL must appear whole
  // and without padding.
  c.Auth = "https://swift.example.org:8080/auth/v1.0/with/a/very/long/path/beyond/sixty/chars";
  // 16 characters, so 44 blanks follow to fill the 60 columns.
  c.User = "account:operator";
  c.Concurrency = 12;
  c.Insecure = true;
  c.Use_slo = false;
  c.Segment_size = 1024;
  c.Segment_container_prefix = "segments_of_";
  c.Recursive = true;
  c.Preserve_path = false;
  c.Checker_interval = "1h30m";
  // A limit other than 0 is printed with its unit, where the default 0 reads "unlimited".
  c.Bandwidth_limit = 1048576;
  c.Dump();
  std::vector<std::string> want = {
      ">>> Global section",
      Blanks(24) + "Auth URL: " + c.Auth,
      Blanks(28) + "User: account:operator" + Blanks(44),
      Blanks(21) + "Concurrency: 12",
      Blanks(24) + "Insecure: true (no effect: TLS is always verified)",
      Blanks(25) + "Use SLO: false (no effect: large files are always Static Large Objects)",
      Blanks(20) + "Segment size: 1024",
      Blanks(8) + "Segment container prefix: segments_of_",
      Blanks(23) + "Recursive: true",
      Blanks(19) + "Preserve path: false",
      Blanks(16) + "Checker Interval: 1h30m",
      Blanks(17) + "Bandwidth limit: 1048576 bytes/s",
  };
  EXPECT_EQ(log.Messages("DEBUG"), want);
}

TEST(Dump, IdentityKeysFollowTheUserOnlyWhenSet) {
  LogCapture log("debug");
  Config c;
  c.User = "vesk-tester";
  c.User_domain_name = "Engineering";
  c.Project_id = "9c1e";
  c.Project_domain_name = "Projects";
  c.Dump();
  auto lines = log.Messages("DEBUG");
  ASSERT_GE(lines.size(), 6u);
  // Skips the heading and the URL line. Domain and project lines are padded like the user line:
  // "9c1e" has 4 characters and gets 56 blanks.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 6),
            (std::vector<std::string>{
                Blanks(28) + "User: vesk-tester" + Blanks(49),
                Blanks(16) + "User domain name: Engineering" + Blanks(49),
                Blanks(22) + "Project id: 9c1e" + Blanks(56),
                Blanks(13) + "Project domain name: Projects" + Blanks(52),
            }));
  // The table goes on directly after the four lines, so keys left unset, such as the project name,
  // print no line at all.
  EXPECT_EQ(lines[6], Blanks(21) + "Concurrency: 4");
}

TEST(Dump, NothingAtInfoLevel) {
  LogCapture log("INFO");
  PrintConfig(Config{});
  EXPECT_EQ(log.Text(), "");
}

TEST(Dump, TheKeyNeverReachesTheLog) {
  // A text that occurs nowhere else in the configuration, so finding it in the log can only mean
  // that the key was written there.
  const std::string secret = "TopSecret-Key-4711";
  test::TempDir dir;
  // The first case takes the key from the file and adds values that fail to load, so the error
  // messages are searched as well. The second takes it from the password argument.
  struct Case {
    std::string file;
    std::string password;
  } cases[] = {
      {"[global]\nuser = u\nauth = http://a\nkey = " + secret +
           "\nsegment_size = 1 MB\nconcurrency = 0\n"
           "[/data/x]\ncontainer = x\nmetadata = a:b:c\nbuffer_read_size = 1 GB\n",
       ""},
      {"[global]\nuser = u\nauth = http://a\n[/data/x]\ncontainer = x\n", secret},
  };
  for (const auto& c : cases) {
    // Opened before Load, so that the messages of loading are searched together with the dump.
    LogCapture log("debug");
    test::WriteFile(dir / "vesk.conf", c.file);
    std::optional<Config> cfg = Load(dir / "vesk.conf", c.password);
    ASSERT_TRUE(cfg);
    // Without this check the test would also pass if the key had never been loaded.
    ASSERT_EQ(cfg->Key, secret);
    PrintConfig(*cfg);
    std::string text = log.Text();
    EXPECT_FALSE(log.Messages("DEBUG").empty());
    if (c.password.empty()) {
      EXPECT_FALSE(log.Messages("ERROR").empty());  // the failure paths ran
    }
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vesk
