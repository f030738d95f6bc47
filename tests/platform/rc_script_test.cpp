// The FreeBSD rc.d script (contrib/freebsd/vesk). FreeBSD's rc.subr is not here: the script
// runs against a small stand-in that loads a test rc.conf and prints the command rc.subr would
// start, so what the settings make of the command line is checked, not only the text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/shell_support.h"
#include "tests/support/support.h"

namespace vesk {
namespace {

using test::ReadFile;
using test::RunShell;
using test::ShellResult;
using test::TempDir;
using test::WriteFile;
using ::testing::HasSubstr;

const std::string kScript = std::string(VESK_SOURCE_DIR) + "/contrib/freebsd/vesk";

// The parts of rc.subr the script relies on, reduced to printing what would run.
const char kRcSubr[] = R"sh(
load_rc_config() { [ -f "$RC_CONF" ] && . "$RC_CONF"; return 0; }
checkyesno() {
  eval "_value=\${$1}"
  case "$_value" in [Yy][Ee][Ss]|[Tt][Rr][Uu][Ee]|[Oo][Nn]|1) return 0 ;; esac
  return 1
}
run_rc_command() {
  if ! checkyesno "$rcvar"; then echo "$name is not enabled ($rcvar)"; return 0; fi
  echo "$1: $command $command_args"
  echo "pidfile=$pidfile procname=$procname precmd=$start_precmd"
}
)sh";

TEST(FreeBsdRcScript, ParsesAndCarriesTheServiceHeader) {
  if (!test::HaveTool("sh")) GTEST_SKIP() << "sh is needed";
  ShellResult syntax = RunShell("sh -n '" + kScript + "'");
  EXPECT_EQ(syntax.status, 0) << syntax.output;
  std::string text = ReadFile(kScript);
  for (const char* line : {"# PROVIDE: vesk\n", "# REQUIRE: LOGIN NETWORKING\n", "# KEYWORD: shutdown\n",
                           ". /etc/rc.subr\n", "rcvar=\"vesk_enable\"\n", "run_rc_command \"$1\"\n"})
    EXPECT_THAT(text, HasSubstr(line));
}

TEST(FreeBsdRcScript, SettingsMakeTheDaemonCommand) {
  if (!test::HaveTool("sh")) GTEST_SKIP() << "sh is needed";
  TempDir dir;
  WriteFile(dir.path() + "/rc.subr", kRcSubr);
  std::string script = ReadFile(kScript);
  const std::string include = ". /etc/rc.subr\n";
  auto at = script.find(include);
  ASSERT_NE(at, std::string::npos);
  script.replace(at, include.size(), ". '" + dir.path() + "/rc.subr'\n");
  WriteFile(dir.path() + "/vesk", script);

  const std::string tail = "\npidfile=/var/run/vesk.pid procname=/usr/local/bin/vesk precmd=vesk_prestart\n";
  struct Case {
    const char* rc_conf;
    std::string output;
  };
  const Case cases[] = {
      {"", "vesk is not enabled (vesk_enable)\n"},
      {"vesk_enable=\"NO\"\n", "vesk is not enabled (vesk_enable)\n"},
      {"vesk_enable=\"YES\"\n",
       "start: /usr/sbin/daemon -f -r -P /var/run/vesk.pid -u root /usr/local/bin/vesk --config "
       "/etc/vesk/vesk.conf --log-file /var/log/vesk/vesk.log " +
           tail},
      {"vesk_enable=\"yes\"\nvesk_config=\"/srv/a.conf\"\nvesk_logfile=\"/srv/log/a.log\"\nvesk_user=\"vesk\"\n"
       "vesk_args=\"--dedup\"\n",
       "start: /usr/sbin/daemon -f -r -P /var/run/vesk.pid -u vesk /usr/local/bin/vesk --config /srv/a.conf "
       "--log-file /srv/log/a.log --dedup" +
           tail},
  };
  for (const auto& c : cases) {
    WriteFile(dir.path() + "/rc.conf", c.rc_conf);
    ShellResult r = RunShell("RC_CONF='" + dir.path() + "/rc.conf' sh '" + dir.path() + "/vesk' start");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, c.output) << c.rc_conf;
  }
}

}  // namespace
}  // namespace vesk
