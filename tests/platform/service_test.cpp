/*
 * Checks how the agent is installed, controlled and run as a service under systemd, SysV init and
 * launchd. Managers get a temporary folder as their root, so unit files, scripts and property
 * lists are written below it, and most tests pass a CommandLog that records system commands
 * instead of running them. The SysV script is really executed, against a small shell script
 * standing in for the agent. The ServiceRun tests call Run with a fake program, and one of them
 * sends real signals to the test process itself.
 */
#include "vesk/platform/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/support/shell_support.h"
#include "tests/support/support.h"
#include "vesk/platform/paths.h"

namespace vesk::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vesk::test::HaveTool;
using vesk::test::ReadFile;
using vesk::test::RunShell;
using vesk::test::ShellResult;
using vesk::test::TempDir;
using vesk::test::WriteFile;

// Checks the condition about every 20 ms until it holds or the limit has passed.
template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return condition();
}

// A process counts as gone once it exited, even while nobody has collected it yet.
bool ProcessAlive(pid_t pid) {
  // Signal 0 delivers nothing; the call just tells whether the process can be signalled.
  if (::kill(pid, 0) != 0) return false;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or parentheses, so the last one is searched
  // for. In "12 (fake agent) Z 1" the state letter stands two characters after it, and Z marks an
  // exited process not yet collected. If the text cannot be read or is cut short, the answer of
  // kill stands and the process counts as alive.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Returns a shared pointer so that a test can keep its copy and go on changing the definition
// after the manager has been created.
std::shared_ptr<ServiceDefinition> AgentDefinition(const std::string& executable) {
  auto def = std::make_shared<ServiceDefinition>();
  def->Name = "vesk";
  def->DisplayName = "Vesk for Swift";
  def->Description = "Orvane Vesk for Swift";
  // UserService is set here although the systemd and SysV tests expect system-wide paths; the
  // launchd test replaces the options to check both places.
  def->Options = {{"KeepAlive", true}, {"RunAtLoad", true}, {"UserService", true}};
  def->Executable = executable;
  return def;
}

// Records the system commands instead of running them.
struct CommandLog {
  // One entry per command in the order of the calls, so tests can compare the sequence as well as
  // the arguments.
  std::vector<std::vector<std::string>> calls;
  // Success by default; once set, every command run through this log reports this error.
  Error fail_with;
  CommandRunner runner() {
    // The function keeps a pointer to this log, so the log must outlive the manager. The tests
    // declare it first for that reason.
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return fail_with;
    };
  }
};

// Creates a manager for a named kind under the given root, whatever init system the test machine
// runs.
std::unique_ptr<ServiceManager> MakeManager(const std::string& kind, std::shared_ptr<ServiceDefinition> def,
                                            const std::string& root, CommandLog* log,
                                            ServiceProgram* program = nullptr) {
  ServiceEnvironment env;
  env.kind = kind;
  // Without a log, run_command keeps the default of ServiceEnvironment.
  if (log) env.run_command = log->runner();
  auto m = NewServiceManagerFor(program, std::move(def), root, env);
  EXPECT_TRUE(m.ok()) << m.error().message();
  return std::move(m.value());
}

// The running test binary, used where the definition needs an executable that exists.
std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(ServiceDetect, SystemdOnlyWhenItsRuntimeFolderExists) {
  TempDir root;
  // The empty root has no run/systemd/system folder, so detection falls back to SysV.
  EXPECT_EQ(DetectServiceKind(root.path()), "sysv");
  std::filesystem::create_directories(root / "run/systemd/system");
  EXPECT_EQ(DetectServiceKind(root.path()), "systemd");
}

TEST(ServiceManagerCreate, RejectsMissingDefinitionAndUnknownKind) {
  EXPECT_FALSE(NewServiceManagerFor(nullptr, nullptr, "/", {}).ok());
  ServiceEnvironment env;
  env.kind = "upstart";
  auto m = NewServiceManagerFor(nullptr, AgentDefinition("/bin/true"), "/", env);
  ASSERT_FALSE(m.ok());
  // The message must name the kind that was asked for, so that a wrong setting can be recognised.
  EXPECT_THAT(m.error().message(), HasSubstr("upstart"));
}

TEST(SystemdService, InstallControlUninstall) {
  TempDir root;
  CommandLog log;
  auto def = AgentDefinition(SelfExe());
  auto mgr = MakeManager("systemd", def, root.path(), &log);
  // Arguments appended after the manager was created are part of what install writes.
  def->Arguments = {"--config", "/etc/vesk/vesk.conf", "--log-file", "/var/log/vesk/vesk.log"};

  // Control refuses to start what was not installed; the exact command list checked after the
  // install also shows that this attempt ran nothing.
  EXPECT_THAT(mgr->Control("start").message(), HasSubstr("service is not installed"));
  ASSERT_TRUE(mgr->Control("install").ok()) << "install";
  std::string unit_path = root / "etc/systemd/system/vesk.service";
  std::string unit = ReadFile(unit_path);
  // The newlines on both sides make the match cover a whole line of the unit, not a part of a
  // longer one.
  EXPECT_THAT(unit, HasSubstr("\nDescription=Orvane Vesk for Swift\n"));
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"" + SelfExe() +
                              "\" \"--config\" \"/etc/vesk/vesk.conf\" \"--log-file\" \"/var/log/vesk/vesk.log\"\n"));
  // A clean exit of the agent is never what the operator wants from the service.
  EXPECT_THAT(unit, HasSubstr("\nRestart=always\nRestartSec=10\n"));
  // The service's pid file for log rotation, and a reload that makes the agent reopen its log.
  EXPECT_THAT(unit, HasSubstr("\nExecStartPost=/bin/sh -c 'echo $$MAINPID >/run/vesk.pid'\n"));
  EXPECT_THAT(unit, HasSubstr("\nExecStopPost=/bin/rm -f /run/vesk.pid\n"));
  // Here systemd itself fills in $MAINPID. In the ExecStartPost line the doubled dollar sign hands
  // a single one to the shell, which then expands the variable.
  EXPECT_THAT(unit, HasSubstr("\nExecReload=/bin/kill -HUP $MAINPID\n"));
  EXPECT_THAT(unit, HasSubstr("\nWantedBy=multi-user.target\n"));
  // The unit must be readable by all and writable by its owner, with no execute bits.
  EXPECT_EQ(std::filesystem::status(unit_path).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0644));
  // systemd has to reread its units before it can enable the new one, so the order counts.
  EXPECT_THAT(log.calls, ElementsAre(ElementsAre("systemctl", "daemon-reload"),
                                     ElementsAre("systemctl", "enable", "vesk.service")));
  EXPECT_THAT(mgr->Control("install").message(), HasSubstr("already installed"));

  log.calls.clear();
  for (const char* action : {"start", "stop", "restart"}) EXPECT_TRUE(mgr->Control(action).ok()) << action;
  EXPECT_THAT(log.calls, ElementsAre(ElementsAre("systemctl", "start", "vesk.service"),
                                     ElementsAre("systemctl", "stop", "vesk.service"),
                                     ElementsAre("systemctl", "restart", "vesk.service")));
  // Control has no status action, and the command list after the uninstall shows nothing was run
  // for it.
  EXPECT_THAT(mgr->Control("status").message(), HasSubstr("unknown service action"));

  log.calls.clear();
  ASSERT_TRUE(mgr->Control("uninstall").ok());
  EXPECT_FALSE(std::filesystem::exists(unit_path));
  // The service is stopped and disabled while systemd still knows the unit; the reload afterwards
  // makes it forget the removed file.
  EXPECT_THAT(log.calls, ElementsAre(ElementsAre("systemctl", "disable", "--now", "vesk.service"),
                                     ElementsAre("systemctl", "daemon-reload")));
  EXPECT_THAT(mgr->Control("uninstall").message(), HasSubstr("service is not installed"));
}

TEST(SystemdService, FailedEnableLeavesNothingInstalled) {
  TempDir root;
  CommandLog log;
  // Every command now fails, so the install must return that error and leave no unit file behind.
  log.fail_with = Error("systemctl enable vesk.service failed: exit status 1");
  auto mgr = MakeManager("systemd", AgentDefinition(SelfExe()), root.path(), &log);
  Error err = mgr->Control("install");
  EXPECT_THAT(err.message(), HasSubstr("exit status 1"));
  EXPECT_FALSE(std::filesystem::exists(root / "etc/systemd/system/vesk.service"));
}

TEST(SystemdService, ControlCharactersAreRefused) {
  TempDir root;
  auto def = AgentDefinition(SelfExe());
  // Written into the unit as it is, the newline would end the ExecStart line and the rest would
  // become a directive of its own. The install has to refuse before it writes the file or runs a
  // command.
  def->Arguments = {"--config", "/etc/vesk/a\nExecStartPre=/bin/evil"};
  CommandLog log;
  auto mgr = MakeManager("systemd", def, root.path(), &log);
  EXPECT_THAT(mgr->Control("install").message(), HasSubstr("control character"));
  EXPECT_FALSE(std::filesystem::exists(root / "etc/systemd/system/vesk.service"));
  EXPECT_TRUE(log.calls.empty());
}

// systemd's own checker accepts the unit, also with arguments that need quoting; it reports
// problems on its output, sometimes with status 0, so both must be clean.
TEST(SystemdService, UnitPassesSystemdAnalyzeVerify) {
  if (!HaveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // The second set puts a space, quotes, a percent sign, a dollar sign and a backslash into the
  // arguments, all of which have a meaning in a unit file.
  const std::vector<std::vector<std::string>> argument_sets = {
      {"--config", "/etc/vesk/vesk.conf", "--log-file", "/var/log/vesk/vesk.log"},
      {"--config", "/etc/my vesk/\"quoted\" 100%.conf", "--log-file", "/var/log/$HOME\\x.log"},
  };
  for (const auto& args : argument_sets) {
    TempDir root;
    // The checker complains about an ExecStart binary that does not exist, so the definition uses
    // the test binary.
    auto def = AgentDefinition(SelfExe());
    def->Arguments = args;
    auto mgr = MakeManager("systemd", def, root.path(), nullptr);
    ASSERT_TRUE(mgr->Control("install").ok());
    ShellResult r = RunShell("systemd-analyze verify '" + (root / "etc/systemd/system/vesk.service") + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "") << ReadFile(root / "etc/systemd/system/vesk.service");
  }
}

TEST(SystemdService, UnitTextEscapesSpecialCharacters) {
  // Works on a copy of the definition and asks for the text directly, without a manager or a root
  // folder.
  ServiceDefinition def = *AgentDefinition("/opt/vesk bin/vesk");
  def.Description = "100% vesk";
  def.Arguments = {"a\"b", "c\\d", "$HOME", "50%"};
  auto text = SystemdUnitText(def, def.Executable);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(text.value(), HasSubstr("Description=100%% vesk\n"));
  // Every word gets its own quotes, so the space in the path does not split it. Inside them a
  // quote and a backslash gain a backslash, while $ and % are doubled because systemd would
  // otherwise expand them: $HOME becomes $$HOME and 50% becomes 50%%.
  EXPECT_THAT(text.value(), HasSubstr("ExecStart=\"/opt/vesk bin/vesk\" \"a\\\"b\" \"c\\\\d\" \"$$HOME\" \"50%%\"\n"));
}

// Writes an agent stand-in: records its arguments, notes each SIGHUP, ends with status 0 on
// SIGTERM.
std::string WriteFakeAgent(const TempDir& dir) {
  // The space in the name makes the init script prove that it quotes the path.
  std::string path = dir / "fake agent";
  // The arguments are written one per line, so wrong splitting or expansion shows up in the file.
  // A shell runs a trap once the command in the foreground has ended, so the short sleeps keep its
  // answer to a signal quick.
  WriteFile(path,
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > '" +
                (dir / "args") +
                "'\n"
                "trap 'echo reloaded >> \"" +
                (dir / "reloaded") +
                "\"' HUP\n"
                "trap 'echo stopped > \"" +
                (dir / "stopped") +
                "\"; exit 0' TERM\n"
                "while :; do sleep 0.05; done\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

pid_t ReadPid(const std::string& path) {
  // An empty text gives -1, which the caller's check for a positive pid rejects. The newline after
  // the number does not disturb stol.
  std::string text = ReadFile(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Takes one installation through its whole life, so the steps depend on each other: the pid read
// after a start is compared after the next action, and the marker files of the fake agent show
// which signals reached it.
TEST(SysVService, ScriptStartsReportsAndStopsTheAgent) {
  TempDir root;
  TempDir bin;
  std::string agent = WriteFakeAgent(bin);
  auto def = AgentDefinition(agent);
  // The apostrophe would end a single-quoted string and $x would be expanded in a double-quoted
  // one. Both must reach the agent unchanged.
  def->Arguments = {"--config", "/etc/vesk/it's.conf", "--log-file", "/var/log/vesk/$x.log"};
  CommandLog log;
  auto mgr = MakeManager("sysv", def, root.path(), &log);

  ASSERT_TRUE(mgr->Control("install").ok());
  std::string script = root / "etc/init.d/vesk";
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string text = ReadFile(script);
  EXPECT_THAT(text, HasSubstr("### BEGIN INIT INFO\n# Provides:          vesk\n"));
  EXPECT_THAT(text, HasSubstr("# Default-Start:     2 3 4 5\n"));
  EXPECT_THAT(text, HasSubstr("### END INIT INFO\n"));
  // Which registration tool is called depends on the test machine, and with neither of them there
  // is nothing to compare.
  if (HaveTool("update-rc.d")) {
    EXPECT_THAT(log.calls, ElementsAre(ElementsAre("update-rc.d", "vesk", "defaults")));
  } else if (HaveTool("chkconfig")) {
    EXPECT_THAT(log.calls, ElementsAre(ElementsAre("chkconfig", "--add", "vesk")));
  }
  // With -n the shell parses the script without running it.
  ShellResult syntax = RunShell("sh -n '" + script + "'");
  EXPECT_EQ(syntax.status, 0) << syntax.output;

  std::string pid_file = root / "var/run/vesk.pid";
  // By the convention for init scripts, status 3 means that the service is not running.
  EXPECT_EQ(RunShell("'" + script + "' status").status, 3);
  ASSERT_TRUE(mgr->Control("start").ok());
  pid_t pid = ReadPid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ProcessAlive(pid));
  // The agent writes this file itself, possibly after the start command has returned, so the test
  // has to wait for it.
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(bin / "args").empty(); }));
  EXPECT_EQ(ReadFile(bin / "args"), "--config\n/etc/vesk/it's.conf\n--log-file\n/var/log/vesk/$x.log\n");
  ShellResult status = RunShell("'" + script + "' status");
  EXPECT_EQ(status.status, 0);
  EXPECT_THAT(status.output, HasSubstr("vesk is running (pid " + std::to_string(pid) + ")"));
  // A second start leaves the running agent alone.
  ASSERT_TRUE(mgr->Control("start").ok());
  // The same pid shows that no second agent was started and that the pid file was not overwritten.
  EXPECT_EQ(ReadPid(pid_file), pid);
  // Reload signals the agent, which runs on.
  ShellResult reload = RunShell("'" + script + "' reload");
  EXPECT_EQ(reload.status, 0) << reload.output;
  EXPECT_TRUE(WaitFor([&] { return ReadFile(bin / "reloaded") == "reloaded\n"; })) << ReadFile(bin / "reloaded");
  EXPECT_TRUE(ProcessAlive(pid));

  ASSERT_TRUE(mgr->Control("restart").ok());
  pid_t restarted = ReadPid(pid_file);
  EXPECT_NE(restarted, pid);
  // Checked without waiting: restart may return only after the old agent has ended.
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(ReadFile(bin / "stopped"), "stopped\n");
  // Removed so that the check after the stop sees a marker written by the restarted agent, not
  // this older one.
  std::filesystem::remove(bin / "stopped");

  ASSERT_TRUE(mgr->Control("stop").ok());
  EXPECT_FALSE(ProcessAlive(restarted));
  EXPECT_EQ(ReadFile(bin / "stopped"), "stopped\n");
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_EQ(RunShell("'" + script + "' status").status, 3);
  // Status 7 is the convention for an action that needs a running service.
  EXPECT_EQ(RunShell("'" + script + "' reload").status, 7) << "nothing to reload";
  EXPECT_TRUE(mgr->Control("stop").ok()) << "stopping a stopped agent succeeds";

  // Uninstall stops a running agent before the script goes away.
  ASSERT_TRUE(mgr->Control("start").ok());
  pid_t last = ReadPid(pid_file);
  // Forgets the earlier commands, so that the list compared below holds just those of the
  // uninstall.
  log.calls.clear();
  ASSERT_TRUE(mgr->Control("uninstall").ok());
  EXPECT_FALSE(ProcessAlive(last));
  EXPECT_FALSE(std::filesystem::exists(script));
  if (HaveTool("update-rc.d")) {
    EXPECT_THAT(log.calls, ElementsAre(ElementsAre("update-rc.d", "-f", "vesk", "remove")));
  }
  EXPECT_THAT(mgr->Control("start").message(), HasSubstr("service is not installed"));
}

// A start that merely launched the process would report success here. The script must notice the
// early exit, report it, leave no pid file and keep what the agent wrote to its error output.
TEST(SysVService, AgentThatExitsAtOnceFailsTheStart) {
  TempDir root;
  TempDir bin;
  std::string agent = bin / "broken";
  WriteFile(agent, "#!/bin/sh\necho 'cannot read config' >&2\nexit 1\n");
  ::chmod(agent.c_str(), 0755);
  auto mgr = MakeManager("sysv", AgentDefinition(agent), root.path(), nullptr);
  ASSERT_TRUE(mgr->Control("install").ok());
  Error err = mgr->Control("start");
  EXPECT_THAT(err.message(), HasSubstr("Unable to start vesk"));
  EXPECT_FALSE(std::filesystem::exists(root / "var/run/vesk.pid"));
  EXPECT_EQ(ReadFile(root / "var/log/vesk.err"), "cannot read config\n");
}

// One set of options and what must come of it: where the property list goes, its two flags and the
// launchctl domain.
struct PlistCase {
  std::map<std::string, bool> options;
  std::string relative_path;  // below root (and home for a user service)
  bool keep_alive;
  bool run_at_load;
  std::string domain;  // launchctl's domain: the system's, or the user's login session
};

TEST(LaunchdService, PlistFollowsTheOptions) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is needed to parse the property list";
  // A user service is installed below the home folder, which is itself placed under the test root:
  // root /tmp/r and home /home/u give /tmp/r/home/u/Library/LaunchAgents/vesk.plist.
  std::string home = HomeFolder(nullptr);
  const std::string user_domain = "gui/" + std::to_string(::getuid());
  // The last case sets no options and so pins the defaults: a system-wide daemon that is kept
  // alive but not run at load.
  const PlistCase cases[] = {
      {{{"KeepAlive", true}, {"RunAtLoad", true}, {"UserService", true}},
       home + "/Library/LaunchAgents/vesk.plist",
       true,
       true,
       user_domain},
      {{{"KeepAlive", false}, {"RunAtLoad", true}, {"UserService", false}},
       "/Library/LaunchDaemons/vesk.plist",
       false,
       true,
       "system"},
      {{}, "/Library/LaunchDaemons/vesk.plist", true, false, "system"},
  };
  for (const auto& c : cases) {
    TempDir root;
    // The & here and the angle brackets in the arguments are markup in XML, so they must be
    // escaped in the file and come back unchanged from the parser.
    auto def = AgentDefinition("/Applications/Vesk & Co/vesk");
    def->Options = c.options;
    def->Arguments = {"--config", "/Users/a/vesk/<vesk>.conf", "--log-file", "/Users/a/vesk/log/vesk.log"};
    CommandLog log;
    auto mgr = MakeManager("launchd", def, root.path(), &log);
    ASSERT_TRUE(mgr->Control("install").ok());
    std::string plist = root.path() + c.relative_path;
    ASSERT_TRUE(std::filesystem::exists(plist)) << plist;
    // Read back with a real property list parser.
    ShellResult parsed = RunShell(
        "python3 -c 'import plistlib,sys,json; d=plistlib.load(open(sys.argv[1],\"rb\")); "
        "print(json.dumps([d[\"Label\"], d[\"ProgramArguments\"], d[\"KeepAlive\"], d[\"RunAtLoad\"]]))' '" +
        plist + "'");
    ASSERT_EQ(parsed.status, 0) << parsed.output;
    EXPECT_EQ(parsed.output,
              std::string("[\"vesk\", [\"/Applications/Vesk & Co/vesk\", \"--config\", \"/Users/a/vesk/<vesk>.conf\", "
                          "\"--log-file\", \"/Users/a/vesk/log/vesk.log\"], ") +
                  (c.keep_alive ? "true" : "false") + ", " + (c.run_at_load ? "true" : "false") + "]\n");

    // Loaded into its domain from the installed file, unloaded by its label there.
    for (const char* action : {"start", "stop", "restart", "uninstall"}) EXPECT_TRUE(mgr->Control(action).ok());
    const std::string target = c.domain + "/vesk";
    // The log was not cleared after the install, so the list also shows that installing calls no
    // launchctl. The four actions make five commands, because restart is a bootout followed by a
    // bootstrap.
    EXPECT_THAT(
        log.calls,
        ElementsAre(ElementsAre("launchctl", "bootstrap", c.domain, plist), ElementsAre("launchctl", "bootout", target),
                    ElementsAre("launchctl", "bootout", target), ElementsAre("launchctl", "bootstrap", c.domain, plist),
                    ElementsAre("launchctl", "bootout", target)));
    EXPECT_FALSE(std::filesystem::exists(plist));
  }
}

// Records the hooks; Start may fail on request. Start also starts a thread, as the agent does,
// and notes whether that thread may receive the signals the run waits for.
class FakeProgram : public ServiceProgram {
 public:
  ~FakeProgram() override {
    // After a failed Start, or none at all, there is no thread to join. Destroying one that is
    // still joinable would end the process.
    if (worker_.joinable()) worker_.join();
  }
  Error Start() override {
    starts++;
    // Returns before the thread is created, as an agent that could not start would.
    if (!start_error.ok()) return start_error;
    worker_ = std::thread([this] {
      // With no new set given, the call just reads the current mask. A new thread inherits the
      // mask of its creator, so this shows whether Run had blocked the signals before it called
      // Start.
      sigset_t mask;
      ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      worker_blocks_signals = sigismember(&mask, SIGTERM) && sigismember(&mask, SIGINT) && sigismember(&mask, SIGHUP);
    });
    return Error();
  }
  Error Stop() override {
    stops++;
    return Error();
  }
  Error Reload() override {
    reloads++;
    return reload_error;
  }
  // Atomic because the test thread reads these while the thread inside Run, or the worker, changes
  // them.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> reloads{0};
  std::atomic<bool> worker_blocks_signals{false};
  // Plain fields, because the tests set them before they call Run.
  Error start_error;
  Error reload_error;

 private:
  std::thread worker_;
};

// Run starts the program and waits for a stop signal; each hang-up meanwhile (log rotation)
// reloads and the wait goes on, even when the reload fails. The program's threads leave the
// signals to the waiting thread, and the previous handlers are back afterwards.
TEST(ServiceRun, StartsReloadsOnHangUpAndStopsOnTheSignal) {
  struct Case {
    int stop_signal;
    int hang_ups;
  };
  for (const Case c : {Case{SIGTERM, 0}, Case{SIGINT, 0}, Case{SIGTERM, 2}}) {
    const std::string shown = "stop " + std::to_string(c.stop_signal) + ", hang-ups " + std::to_string(c.hang_ups);
    // The handlers in place before Run, kept for the comparison at the end.
    struct sigaction before_stop {
    }, before_hup{};
    ::sigaction(c.stop_signal, nullptr, &before_stop);
    ::sigaction(SIGHUP, nullptr, &before_hup);
    FakeProgram program;
    // Every reload reports a failure, and Run must go on waiting all the same.
    program.reload_error = Error("cannot reopen");
    TempDir root;
    auto mgr = MakeManager("sysv", AgentDefinition("/bin/true"), root.path(), nullptr, &program);
    // Starts as an error, so a Run that never assigned its result would fail the check. It is read
    // after the join, so it needs no lock.
    Error result("not returned");
    std::atomic<bool> returned{false};
    std::thread runner([&] {
      result = mgr->Run();
      returned = true;
    });
    // No signal may be sent before Start was called: until Run has taken over the signals, their
    // default action would end the test process.
    ASSERT_TRUE(WaitFor([&] { return program.starts.load() == 1; })) << shown;
    for (int n = 1; n <= c.hang_ups; ++n) {
      ::kill(::getpid(), SIGHUP);
      // Waits for each reload before the next signal, because a second SIGHUP sent while one is
      // still pending merges with it and would be counted once.
      ASSERT_TRUE(WaitFor([&] { return program.reloads.load() == n; })) << shown << ": reload " << n;
    }
    // Gives a Run that wrongly ends after a hang-up the time to show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << shown << ": Run must wait for a stop signal";
    EXPECT_EQ(program.stops.load(), 0) << shown;
    ::kill(::getpid(), c.stop_signal);
    runner.join();
    EXPECT_TRUE(result.ok()) << shown << ": " << result.message();
    EXPECT_EQ(program.stops.load(), 1) << shown;
    EXPECT_EQ(program.reloads.load(), c.hang_ups) << shown;
    EXPECT_TRUE(program.worker_blocks_signals.load()) << shown;
    struct sigaction after_stop {
    }, after_hup{};
    ::sigaction(c.stop_signal, nullptr, &after_stop);
    ::sigaction(SIGHUP, nullptr, &after_hup);
    EXPECT_EQ(after_stop.sa_handler, before_stop.sa_handler) << shown << ": the previous handler is back";
    EXPECT_EQ(after_hup.sa_handler, before_hup.sa_handler) << shown << ": the previous hang-up handler is back";
  }
}

// Run is called on the test's own thread and no signal is sent, so a Run that waited after the
// failed start would hang here. Stop must not be called either, as nothing was started.
TEST(ServiceRun, FailedStartIsReturnedWithoutWaiting) {
  FakeProgram program;
  program.start_error = Error("cannot start");
  TempDir root;
  auto mgr = MakeManager("systemd", AgentDefinition("/bin/true"), root.path(), nullptr, &program);
  Error err = mgr->Run();
  EXPECT_EQ(err.message(), "cannot start");
  EXPECT_EQ(program.stops.load(), 0);
}

}  // namespace
}  // namespace vesk::platform
