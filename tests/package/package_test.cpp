// The Debian package built from this tree (scripts/package.sh, lintian included), installed into
// this machine with dpkg, used from its installed path, and purged: the machine is as it was.
// Root only; runs alone, since it changes system folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/shell_support.h"
#include "tests/support/support.h"
#include "vesk/cli/settings.h"

namespace vesk {
namespace {

using test::ReadFile;
using test::RunShell;
using test::ShellResult;

// Runs dpkg, waiting while another package tool holds its lock.
ShellResult Dpkg(const std::string& args) {
  ShellResult r;
  for (int attempt = 0; attempt < 300; ++attempt) {
    r = RunShell("dpkg " + args);
    if (r.status == 0 || r.output.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return r;
}

bool PackageInstalled() { return RunShell("dpkg -s vesk >/dev/null 2>&1").status == 0; }

// The last line of a command's output, without its line feed.
std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

std::string Field(const std::string& deb, const std::string& name) {
  return LastLine(RunShell("dpkg-deb -f '" + deb + "' " + name).output);
}

// Paths the package holds, from its data archive ("./usr/bin/vesk" -> "/usr/bin/vesk").
std::vector<std::string> PackagePaths(const std::string& deb) {
  std::vector<std::string> out;
  std::istringstream in(RunShell("dpkg-deb -c '" + deb + "'").output);
  for (std::string line; std::getline(in, line);) {
    std::string path = line.substr(line.rfind(' ') + 1);
    if (path.rfind("./", 0) != 0) continue;
    path.erase(0, 1);
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path != "/") out.push_back(path);
  }
  return out;
}

// What the machine holds at every path that the package, its scripts or the installed program
// may touch: type, mode and owner of each, and dpkg's record of the package. The agent's two
// default folders count by their content: every run of any vesk program creates them empty (the
// test suites of other trees on this machine too), and purge removes them once empty.
std::string MachineState(const std::vector<std::string>& package_paths) {
  std::vector<std::string> paths = package_paths;
  for (const char* p : {"/etc/vesk/vesk.conf", "/var/log/vesk/vesk.log", "/var/log/vesk.out", "/var/log/vesk.err",
                        "/run/vesk.pid", "/etc/init.d/vesk", "/etc/systemd/system/vesk.service", "/etc/default/vesk",
                        "/etc/systemd/system/multi-user.target.wants/vesk.service"})
    paths.push_back(p);
  std::string script;
  for (const auto& p : paths) script += "stat -c '%n %F %a %U %G' '" + p + "' 2>/dev/null || echo '" + p + " absent'\n";
  script += "find /etc/vesk /var/log/vesk -mindepth 1 2>/dev/null\n";
  script += "ls -d /etc/rc?.d/*vesk /var/lib/dpkg/info/vesk.* 2>/dev/null\n";
  script +=
      "find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled "
      "/var/lib/systemd/deb-systemd-helper-masked -name '*vesk*' 2>/dev/null\n";
  script += "dpkg -s vesk >/dev/null 2>&1 && echo 'vesk installed' || echo 'vesk not installed'\n";
  return RunShell(script).output;
}

TEST(DebianPackage, InstallsRunsAndPurgesWithoutATrace) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  for (const char* tool : {"dpkg", "dpkg-deb", "cpack", "lintian", "logrotate"})
    ASSERT_TRUE(test::HaveTool(tool)) << tool << " is missing (scripts/install-deps.sh)";
  if (PackageInstalled()) GTEST_SKIP() << "a vesk package is installed on this machine; the test would replace it";
  for (const char* own : {"/etc/vesk/vesk.conf", "/etc/init.d/vesk", "/etc/systemd/system/vesk.service"})
    if (std::filesystem::exists(own)) GTEST_SKIP() << own << " exists: this machine has a vesk set-up of its own";

  test::TempDir out;
  ShellResult built = RunShell(
      "bash '" VESK_SOURCE_DIR "/scripts/package.sh' --build-dir '" VESK_BUILD_DIR "' --output '" + out.path() + "'");
  ASSERT_EQ(built.status, 0) << built.output;
  const std::string deb = LastLine(built.output);
  const std::string arch = LastLine(RunShell("dpkg --print-architecture").output);
  EXPECT_EQ(deb, out / ("vesk_" + std::string(BuildVersion()) + "_" + arch + ".deb"));
  EXPECT_EQ(Field(deb, "Version"), BuildVersion());
  EXPECT_EQ(Field(deb, "Section"), "admin");
  EXPECT_EQ(Field(deb, "Priority"), "optional");
  // Library dependencies computed from the program (shlibdeps).
  const std::string depends = Field(deb, "Depends");
  for (const char* lib : {"libc6", "libcurl4", "libssl3", "libstdc++6"})
    EXPECT_NE(depends.find(lib), std::string::npos) << "Depends: " << depends;
  EXPECT_EQ(RunShell("dpkg-deb --ctrl-tarfile '" + deb + "' | tar -xOf - ./conffiles").output,
            "/etc/default/vesk\n/etc/logrotate.d/vesk\n");
  // Maintainer scripts: the service goes through Debian's helpers; starting and stopping only
  // where systemd runs.
  struct ScriptCase {
    const char* script;
    const char* holds;
  };
  for (const ScriptCase& c : std::initializer_list<ScriptCase>{
           {"postinst", "deb-systemd-helper enable vesk.service"},
           {"postinst", "[ -d /run/systemd/system ]"},
           {"postinst", "deb-systemd-invoke \"$action\" vesk.service"},
           {"prerm", "[ \"$1\" = remove ] && [ -d /run/systemd/system ]"},
           {"prerm", "deb-systemd-invoke stop vesk.service"},
           {"postrm", "deb-systemd-helper purge vesk.service"},
       }) {
    std::string text = RunShell("dpkg-deb --ctrl-tarfile '" + deb + "' | tar -xOf - ./" + c.script).output;
    EXPECT_NE(text.find(c.holds), std::string::npos) << c.script << " lacks " << c.holds << ":\n" << text;
  }

  const std::vector<std::string> paths = PackagePaths(deb);
  for (const char* p :
       {"/usr/bin/vesk", "/etc/logrotate.d/vesk", "/usr/share/doc/vesk/copyright", "/usr/share/doc/vesk/changelog.gz",
        "/usr/share/doc/vesk/README.md", "/usr/share/doc/vesk/examples/vesk.conf", "/usr/share/man/man1/vesk.1.gz",
        "/usr/share/vesk/prometheus/vesk.rules.yml", "/usr/share/vesk/grafana/vesk.json",
        "/lib/systemd/system/vesk.service", "/etc/default/vesk"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p << " is not in the package";
  const std::string before = MachineState(paths);

  ShellResult installed = Dpkg("-i '" + deb + "'");
  ASSERT_EQ(installed.status, 0) << installed.output;
  // Whatever fails below, the package goes again.
  struct Purge {
    ~Purge() {
      if (PackageInstalled()) Dpkg("--purge vesk");
    }
  } purge_at_end;
  EXPECT_NE(RunShell("dpkg -s vesk").output.find("Status: install ok installed"), std::string::npos);

  // The packaged service: the default paths plus the administrator's arguments, hardened without
  // taking away what the job needs (reading every file, deleting in archive mode, its own
  // folders writable), enabled by the installation, started once the configuration exists.
  const std::string packaged_unit = ReadFile("/lib/systemd/system/vesk.service");
  for (const char* line :
       {"EnvironmentFile=-/etc/default/vesk\n",
        "ExecStart=/usr/bin/vesk --config /etc/vesk/vesk.conf --log-file /var/log/vesk/vesk.log $VESK_ARGS\n",
        "ConditionPathExists=/etc/vesk/vesk.conf\n", "ExecStartPost=/bin/sh -c 'echo $$MAINPID >/run/vesk.pid'\n",
        "ProtectSystem=full\n", "ReadWritePaths=-/etc/vesk -/var/log/vesk -/var/lib/vesk\n", "PrivateTmp=yes\n",
        "NoNewPrivileges=yes\n", "CapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER\n",
        "WantedBy=multi-user.target\n"})
    EXPECT_NE(packaged_unit.find(line), std::string::npos) << line << "is not in the unit:\n" << packaged_unit;
  // Settings that would hide the watched folders or stop the agent from reading or deleting.
  for (const char* absent : {"ProtectHome=", "ProtectSystem=strict", "User=", "DynamicUser=", "ReadOnlyPaths="})
    EXPECT_EQ(packaged_unit.find(absent), std::string::npos) << absent << " in the unit:\n" << packaged_unit;
  const std::string defaults = ReadFile("/etc/default/vesk");
  EXPECT_NE(defaults.find("\nVESK_ARGS=\"\"\n"), std::string::npos) << defaults;
  EXPECT_EQ(RunShell("readlink /etc/systemd/system/multi-user.target.wants/vesk.service").output,
            "/lib/systemd/system/vesk.service\n");
  // An upgrade (here: the same package again) runs the scripts' upgrade branch and keeps the
  // administrator's arguments, as for any conffile.
  ASSERT_EQ(RunShell("sed -i 's/^VESK_ARGS=.*/VESK_ARGS=\"--exporter-port off\"/' /etc/default/vesk").status, 0);
  ShellResult upgraded = Dpkg("-i '" + deb + "'");
  EXPECT_EQ(upgraded.status, 0) << upgraded.output;
  EXPECT_NE(ReadFile("/etc/default/vesk").find("\nVESK_ARGS=\"--exporter-port off\"\n"), std::string::npos);
  if (test::HaveTool("systemd-analyze")) {
    ShellResult verify = RunShell("systemd-analyze verify /lib/systemd/system/vesk.service 2>&1");
    EXPECT_EQ(verify.output.find("Unknown key"), std::string::npos) << verify.output;
    EXPECT_EQ(verify.output.find("Unknown section"), std::string::npos) << verify.output;
  }

  auto version = test::RunProgram({"/usr/bin/vesk", "--version"}, out.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string(BuildVersion()) + "\n");

  auto config = test::RunProgram({"/usr/bin/vesk", "config"}, out.path());
  EXPECT_EQ(config.status, 0);
  EXPECT_EQ(config.out, "Binary: /usr/bin\nConfig: /etc/vesk/vesk.conf\nLog: /var/log/vesk/vesk.log\n");
  EXPECT_EQ(ReadFile("/etc/vesk/vesk.conf"), ReadFile(VESK_SOURCE_DIR "/tmpl/vesk.conf"));
  EXPECT_EQ(ReadFile("/usr/share/doc/vesk/examples/vesk.conf"), ReadFile(VESK_SOURCE_DIR "/tmpl/vesk.conf"));
  // The configuration will hold the cluster key: its owner's only. One that an earlier version
  // left readable by everyone is closed by the next installation of the package.
  auto conf_mode = [] { return LastLine(RunShell("stat -c %a /etc/vesk/vesk.conf").output); };
  EXPECT_EQ(conf_mode(), "600");
  ASSERT_EQ(::chmod("/etc/vesk/vesk.conf", 0644), 0);
  ShellResult reinstalled = Dpkg("-i '" + deb + "'");
  ASSERT_EQ(reinstalled.status, 0) << reinstalled.output;
  EXPECT_EQ(conf_mode(), "600");
  EXPECT_EQ(ReadFile("/etc/vesk/vesk.conf"), ReadFile(VESK_SOURCE_DIR "/tmpl/vesk.conf"));

  // The installed rotation configuration reads cleanly.
  ShellResult rotate = RunShell("logrotate --debug --state '" + (out / "state") + "' /etc/logrotate.d/vesk");
  EXPECT_EQ(rotate.status, 0) << rotate.output;
  EXPECT_NE(rotate.output.find("rotating pattern: /var/log/vesk/vesk.log"), std::string::npos) << rotate.output;

  // The service runs the installed program with the default paths; removing the package removes it.
  auto service = test::RunProgram({"/usr/bin/vesk", "service", "install"}, out.path());
  EXPECT_EQ(service.status, 0);
  EXPECT_TRUE(service.out.ends_with("Please modify /etc/vesk/vesk.conf and run `/usr/bin/vesk service start`\n"))
      << service.out;
  std::string unit = ReadFile("/etc/systemd/system/vesk.service") + ReadFile("/etc/init.d/vesk");
  EXPECT_TRUE(unit.find("\"/usr/bin/vesk\" \"--config\" \"/etc/vesk/vesk.conf\" \"--log-file\" "
                        "\"/var/log/vesk/vesk.log\"") != std::string::npos ||
              unit.find("'/usr/bin/vesk' '--config' '/etc/vesk/vesk.conf' '--log-file' "
                        "'/var/log/vesk/vesk.log'") != std::string::npos)
      << unit;

  // The packaged program is the package manager's to replace.
  ShellResult update = RunShell("/usr/bin/vesk -u 2>&1");
  EXPECT_EQ(update.status, 1) << update.output;
  EXPECT_NE(update.output.find("/usr/bin/vesk belongs to the package vesk: update it with the package manager"),
            std::string::npos)
      << update.output;

  // The checkers' state goes with the purge.
  ASSERT_EQ(RunShell("mkdir -p /var/lib/vesk && echo x > /var/lib/vesk/vesk.conf.hashcache.db").status, 0);
  ShellResult purged = Dpkg("--purge vesk");
  ASSERT_EQ(purged.status, 0) << purged.output;
  EXPECT_EQ(MachineState(paths), before);
  EXPECT_NE(RunShell("test -e /var/lib/vesk").status, 0) << "purge leaves /var/lib/vesk";
}

}  // namespace
}  // namespace vesk
