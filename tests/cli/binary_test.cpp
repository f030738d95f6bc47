// The built executable, run as a user would: help, version and usage errors.
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/support.h"
#include "tests/support/swift_support.h"
#include "vesk/cli/options.h"
#include "vesk/cli/settings.h"

namespace vesk {
namespace {

test::ChildResult Vesk(std::vector<std::string> args) {
  test::TempDir cwd;
  args.insert(args.begin(), VESK_BINARY);
  return test::RunProgram(args, cwd.path());
}

TEST(Binary, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_tail;  // the start of the run may carry a service-manager notice
    std::string err;
  };
  const std::string help = std::string(kUsageText) + "\n";
  const std::string usage = UsageSection() + "\n";
  const std::vector<Case> cases = {
      {{"--help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"--version"}, 0, std::string(BuildVersion()) + "\n", ""},
      {{}, 1, "", usage},
      {{"--config", "a.conf", "--dedup", "--purgededup"}, 1, "", usage},
      {{"-u", "--config", "a.conf"}, 1, "", usage},
      {{"--nonsense"}, 1, "", usage},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    auto r = Vesk(c.args);
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_TRUE(r.out.ends_with(c.out_tail)) << shown << "\n" << r.out;
    if (c.status != 0) {
      EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << shown;
    }
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

TEST(Binary, UnusableStatisticsFolderIsReportedAndRunGoesOn) {
  test::TempDir dir;
  const std::string file = dir / "not-a-folder";
  test::WriteFile(file, "x");
  // The purge form ends the run right after the options; the notice comes from the option check.
  auto r =
      Vesk({"--config", dir / "missing.conf", "--stats-folder", file, "--purgededup", "--log-file", dir / "vesk.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Unable to access statistic folder " + file + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
}

// Cron and CI read the status of a run-once process: a configuration that cannot be loaded or
// whose login is refused is a failed run.
TEST(Binary, RunOnceEndsWithOneWhenTheRunFailed) {
  test::TempDir dir;
  test::TempDir folder;
  const std::string refused = dir / "refused.conf";
  test::WriteFile(refused,
                  "[global]\nuser = u\nkey = k\nauth = http://127.0.0.1:" + std::to_string(test::ClosedPort()) +
                      "/auth/v1.0\n\n[" + folder.path() + "]\ncontainer = c\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"configuration that cannot be loaded", dir / "missing.conf"},
      {"login refused", refused},
  };
  for (const auto& [what, config] : cases) {
    auto r = Vesk({"--config", config, "--once", "--exporter-port", "off", "--log-file", dir / "vesk.log"});
    EXPECT_EQ(r.status, 1) << what << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace vesk
