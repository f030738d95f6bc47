// The shipped alerting rules pass Prometheus's checker and their unit tests on synthetic series
// (contrib/prometheus/vesk.rules.test.yml: each alert fires where it should, and stays quiet
// for the look-alike cases next to it).
#include <gtest/gtest.h>

#include "tests/support/shell_support.h"

namespace vesk {
namespace {

TEST(AlertRules, PassPromtoolCheckAndUnitTests) {
  ASSERT_TRUE(test::HaveTool("promtool")) << "promtool is missing (scripts/install-deps.sh)";
  const std::string dir = VESK_SOURCE_DIR "/contrib/prometheus/";
  test::ShellResult check = test::RunShell("promtool check rules '" + dir + "vesk.rules.yml'");
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("SUCCESS: 5 rules found"), std::string::npos) << check.output;
  test::ShellResult unit = test::RunShell("promtool test rules '" + dir + "vesk.rules.test.yml'");
  EXPECT_EQ(unit.status, 0) << unit.output;
  EXPECT_NE(unit.output.find("SUCCESS"), std::string::npos) << unit.output;
}

}  // namespace
}  // namespace vesk
