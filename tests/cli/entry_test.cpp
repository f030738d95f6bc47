/*
 * Checks how the program's entry settles default paths, writes the configuration template, carries
 * out service actions and starts the agent. Whole commands go through RunEntry in a child process,
 * since the agent body ends its own process and the printed text has to be captured. Fixture
 * supplies the hooks for that: paths in a temporary folder, a PrintingManager as the service
 * manager, and an agent body that prints a mark and exits. The order of the marks, as in
 * "[run][agent]", shows which way control went. Smaller pieces, such as SettleDefaultPaths,
 * MakeFolders and `program`, are called directly.
 */
#include "vesk/cli/entry.h"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/support.h"
#include "vesk/base/process.h"
#include "vesk/cli/asset.h"

namespace vesk {
namespace {

using test::ChildResult;
using test::RunInChild;
using test::TempDir;

// True for folders as well as files, and the cases below use it for both. Any failure of stat
// counts as absent, not just a missing entry.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(Entry, DefaultPathsPerPlatform) {
  // A fixed home folder keeps the darwin row independent of the user who runs the test.
  auto home = [](std::string*) { return std::string("/Users/ann"); };
  struct Case {
    std::string platform;
    std::string exe;
    std::string config, log, state;
    std::vector<std::string> folders;
  };
  // Paths are compared as plain strings, so separators and trailing slashes count: on windows the
  // files are expected with backslashes but the folders with forward ones. The last two rows show
  // that an unknown platform gives empty paths, and that names are case-sensitive, "Linux" being
  // as unknown as "plan9".
  const std::vector<Case> cases = {
      {"linux",
       "/usr/bin",
       "/etc/vesk/vesk.conf",
       "/var/log/vesk/vesk.log",
       "/var/lib/vesk/",
       {"/etc/vesk/", "/var/log/vesk/", "/var/lib/vesk/"}},
      // Configuration and log as on Linux, the state in /var/db.
      {"freebsd",
       "/usr/local/bin",
       "/etc/vesk/vesk.conf",
       "/var/log/vesk/vesk.log",
       "/var/db/vesk/",
       {"/etc/vesk/", "/var/log/vesk/", "/var/db/vesk/"}},
      {"windows",
       "C:/Program Files/Vesk",
       "C:\\Program Files\\Vesk\\config\\vesk.conf",
       "C:\\Program Files\\Vesk\\log\\vesk.log",
       "C:\\Program Files\\Vesk\\state",
       {"C:/Program Files/Vesk/config", "C:/Program Files/Vesk/log", "C:/Program Files/Vesk/state"}},
      {"darwin",
       "/Applications",
       "/Users/ann/vesk/vesk.conf",
       "/Users/ann/vesk/log/vesk.log",
       "/Users/ann/vesk/state",
       {"/Users/ann/vesk", "/Users/ann/vesk/state"}},
      {"plan9", "/bin", "", "", "", {}},
      {"Linux", "/bin", "", "", "", {}},
  };
  for (const auto& c : cases) {
    DefaultPaths d = SettleDefaultPaths(c.platform, c.exe, home);
    // An unknown platform still counts as ok; it is a failed home lookup, tested below, that
    // clears the flag.
    EXPECT_TRUE(d.ok) << c.platform;
    EXPECT_EQ(d.config, c.config) << c.platform;
    EXPECT_EQ(d.log, c.log) << c.platform;
    EXPECT_EQ(d.state, c.state) << c.platform;
    EXPECT_EQ(d.folders, c.folders) << c.platform;
  }
  // The home folder ends in a slash here, which must not be doubled: "/Users/bo/" has to give
  // "/Users/bo/vesk". The empty program folder shows that darwin paths do not depend on it.
  DefaultPaths trailing = SettleDefaultPaths("darwin", "", [](std::string*) { return std::string("/Users/bo/"); });
  EXPECT_EQ(trailing.config, "/Users/bo/vesk/vesk.conf");
  EXPECT_EQ(trailing.folders, (std::vector<std::string>{"/Users/bo/vesk", "/Users/bo/vesk/state"}));

  // A lookup fails by filling `err` and returning an empty string. The message must come through
  // unchanged, and no folders may be listed, or a caller could create them at a path without a
  // home.
  DefaultPaths nohome = SettleDefaultPaths("darwin", "/x", [](std::string* err) {
    *err = "$HOME is not defined";
    return std::string();
  });
  EXPECT_FALSE(nohome.ok);
  EXPECT_EQ(nohome.error, "$HOME is not defined");
  EXPECT_TRUE(nohome.folders.empty());
}

// The third argument limits how many leading elements are searched. "uninstall" is the fifth, at
// index 4, so a count of 5 finds it and a count of 4 does not.
TEST(Entry, FindElement) {
  EXPECT_TRUE(find_element("start", ServiceActions, 5));
  EXPECT_TRUE(find_element("uninstall", ServiceActions, 5));
  EXPECT_FALSE(find_element("uninstall", ServiceActions, 4));
  EXPECT_FALSE(find_element("Start", ServiceActions, 5));
  EXPECT_FALSE(find_element("", ServiceActions, 5));
  EXPECT_FALSE(find_element("start", ServiceActions, 0));
  // The count may be larger than the list: with no elements and a count of 3, the search has to
  // stop at the end of the list.
  EXPECT_FALSE(find_element("x", {}, 3));
  // The order matters too, because the "Invalid action" message prints the actions in this
  // sequence.
  EXPECT_EQ(ServiceActions, (std::vector<std::string>{"start", "stop", "restart", "install", "uninstall"}));
}

TEST(Entry, ServiceDefinition) {
  auto def = NewServiceDefinition();
  EXPECT_EQ(def->Name, "vesk");
  EXPECT_EQ(def->DisplayName, "Vesk for Swift");
  EXPECT_EQ(def->Description, "Orvane Vesk for Swift");
  // The whole map is compared, so an added option fails here just as a changed one does.
  EXPECT_EQ(def->Options,
            (std::map<std::string, bool>{{"KeepAlive", true}, {"RunAtLoad", true}, {"UserService", true}}));
  // The definition starts without arguments; RunEntry adds --config and --log-file for a service
  // action, as the ServiceActions case shows.
  EXPECT_TRUE(def->Arguments.empty());
}

TEST(Entry, MakeFoldersCreatesParentsWithMode0755) {
  TempDir dir;
  const std::string deep = dir / "a/b/c/";
  // With the mask cleared, the mode on disk is the one MakeFolders asked for. A mask of 077 would
  // turn 0755 into 0700, and one of 022 would hide a folder wrongly made with 0777.
  mode_t old = ::umask(0);
  MakeFolders(deep, 0755);
  MakeFolders(deep, 0755);  // existing: nothing happens
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// A service manager that prints what it is asked to do, so a forked entry can be checked.
class PrintingManager : public platform::ServiceManager {
 public:
  // `control` and `run` are the results that Control and Run hand back, which lets a case choose
  // success or failure for either one.
  PrintingManager(platform::ServiceProgram* p, std::shared_ptr<platform::ServiceDefinition> d, Error control, Error run)
      : program_(p), def_(std::move(d)), control_(std::move(control)), run_(std::move(run)) {}
  // Reads the arguments at the time of the call, so the output shows what RunEntry had put into
  // the shared definition by then. Each argument is preceded by a space, and no line break follows
  // the closing bracket.
  Error Control(const std::string& action) override {
    std::cout << "[control " << action << " with";
    for (const auto& a : def_->Arguments) std::cout << " " << a;
    std::cout << "]";
    return control_;
  }
  // A prepared error returns before Start, so the output is "[run]" without "[agent]". Otherwise
  // Start launches the agent body on the program's own thread, and that body ends the process
  // while this one sleeps.
  Error Run() override {
    std::cout << "[run]";
    if (!run_.ok()) return run_;
    Error e = program_->Start();
    if (!e.ok()) return e;
    // The agent body ends the process on the program's thread; coming back here means it did not.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    (void)program_->Stop();
    return Error("the agent run did not end the process");
  }

 private:
  // Not owned: nothing here deletes it, so the program must outlive the manager.
  platform::ServiceProgram* program_;
  std::shared_ptr<platform::ServiceDefinition> def_;
  Error control_, run_;
};

// Puts the default paths into a temporary folder of its own, so that no case touches the real /etc
// or /var/log. The folders are listed with a trailing slash, as SettleDefaultPaths gives them for
// linux.
struct Fixture {
  TempDir dir;
  DefaultPaths paths;
  Fixture() {
    paths.config = dir / "etc/vesk/vesk.conf";
    paths.log = dir / "log/vesk/vesk.log";
    paths.folders = {dir / "etc/vesk/", dir / "log/vesk/"};
  }
  // A default Error means success, so Hooks() describes a system where everything works. Hooks({},
  // Error("x")) makes only Run fail, and `manager_fails` makes creating the manager fail.
  EntryHooks Hooks(Error control = {}, Error run = {}, bool manager_fails = false) const {
    EntryHooks h;
    h.platform = "linux";
    h.exe_folder = "/opt/vesk/bin";
    h.paths = paths;
    // Captures by value, because the hook is called after Hooks has returned and references to its
    // parameters would then dangle.
    h.new_service_manager =
        [=](platform::ServiceProgram* p,
            std::shared_ptr<platform::ServiceDefinition> d) -> Result<std::unique_ptr<platform::ServiceManager>> {
      if (manager_fails) return Error("no init system found");
      return std::make_unique<PrintingManager>(p, d, control, run);
    };
    // Like the agent run, the body ends the process itself: its thread never returns, so no
    // finished thread is left unjoined at the end (the thread sanitizer reports one, and the
    // child's status became its 66).
    h.run_agent = [] {
      std::cout << "[agent]";
      EndProcess(0);
    };
    return h;
  }
  // The child is needed for two reasons: the agent body ends the process it runs in, and the mask
  // set here must not leak into later cases. What RunEntry returns becomes the child's status.
  ChildResult Entry(const std::vector<std::string>& args, const EntryHooks& hooks, mode_t mask = 022) const {
    return RunInChild([&] {
      ::umask(mask);
      return RunEntry(args, hooks);
    });
  }
  // The three lines that `vesk config` ends with, whether it wrote the file, found one already
  // there or failed to write it.
  std::string Lines() const { return "Binary: /opt/vesk/bin\nConfig: " + paths.config + "\nLog: " + paths.log + "\n"; }
};

TEST(Entry, ConfigWritesTemplateOnce) {
  Fixture f;
  // With a mask of 0, the 0600 and 0755 checked below must come from the modes the program asks
  // for, not from the caller's mask.
  ChildResult first = f.Entry({"vesk", "config"}, f.Hooks(), /*mask=*/0);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, f.Lines());
  EXPECT_TRUE(Exists(f.dir / "log/vesk")) << "log folder is created";
  auto tmpl = Asset("tmpl/vesk.conf");
  ASSERT_TRUE(tmpl.ok());
  EXPECT_EQ(test::ReadFile(f.paths.config), tmpl.value());
  struct stat st {};
  ASSERT_EQ(::stat(f.paths.config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file will hold the cluster key";
  ASSERT_EQ(::stat((f.dir / "etc/vesk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Existing configuration: reported, left as it is, and the three lines still follow.
  test::WriteFile(f.paths.config, "[global]\nuser = me\n");
  ChildResult again = f.Entry({"vesk", "config", "ignored", "args"}, f.Hooks());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Found exising config (" + f.paths.config + "), ignore config generation\n" + f.Lines());
  EXPECT_EQ(test::ReadFile(f.paths.config), "[global]\nuser = me\n");
}

// Help, version, usage errors and the update leave the system as it is; the commands that
// write into the default folders create them.
TEST(Entry, FoldersOnlyForCommandsThatNeedThem) {
  struct Case {
    std::vector<std::string> argv;
    bool folders;
  };
  const std::vector<Case> cases = {
      {{"vesk", "--help"}, false},
      {{"vesk", "-h"}, false},
      {{"vesk", "--version"}, false},
      {{"vesk"}, false},
      {{"vesk", "--bogus"}, false},
      {{"vesk", "--config", "a.conf", "--dedup", "--purgededup"}, false},
      {{"vesk", "-u"}, false},
      {{"vesk", "service"}, false},
      {{"vesk", "service", "bogus"}, false},
      {{"vesk", "--config", "a.conf"}, true},
      {{"vesk", "config"}, true},
  };
  // A new Fixture per row, since folders made by an earlier command would otherwise still be there
  // for the next.
  for (const auto& c : cases) {
    Fixture f;
    ChildResult r = f.Entry(c.argv, f.Hooks());
    EXPECT_EQ(Exists(f.dir / "etc/vesk"), c.folders) << c.argv.back() << ": " << r.out;
    EXPECT_EQ(Exists(f.dir / "log/vesk"), c.folders) << c.argv.back();
  }
  // A service action creates them once the configuration is there.
  Fixture f;
  // The configuration has to exist first, or the action is refused. Only its own folder is made by
  // hand, so a log folder found afterwards was created by the action.
  MakeFolders(f.dir / "etc/vesk", 0755);
  test::WriteFile(f.paths.config, "x");
  ChildResult r = f.Entry({"vesk", "service", "install"}, f.Hooks());
  EXPECT_TRUE(Exists(f.dir / "log/vesk")) << r.out;
}

TEST(Entry, ConfigWriteFailureIsReported) {
  Fixture f;
  f.paths.folders.clear();  // the configuration folder is never created
  // A failed write does not count as a failed command: the status stays 0 and the three lines
  // still follow the message.
  ChildResult r = f.Entry({"vesk", "config"}, f.Hooks());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Unable to generate " + f.paths.config + "\n" + f.Lines());
}

// A template that cannot be read leaves no file behind (and the process runs on).
TEST(Entry, ConfigWithoutTemplateWritesNothing) {
  TempDir dir;
  const std::string path = dir / "vesk.conf";
  ChildResult r = RunInChild([&] {
    // GenConfig takes the template reader as an argument, so a missing template can be played
    // without touching the real asset.
    GenConfig(path, [] { return Result<std::string>(Error("Asset tmpl/vesk.conf not found")); });
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Can't find resource template (vesk.conf)\n");
  EXPECT_FALSE(Exists(path));
}

TEST(Entry, ServiceNeedsExistingConfig) {
  Fixture f;
  // The output is compared in full, so the absence of "[control install" also proves that the
  // manager was not asked to do anything.
  ChildResult r = f.Entry({"vesk", "service", "install"}, f.Hooks());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to find " + f.paths.config + ", please run `vesk config` to generate configuration file\n");
}

TEST(Entry, ServiceActions) {
  Fixture f;
  test::WriteFile(f.paths.config, "x");
  // Matches what PrintingManager writes, including the leading space: the service is to be started
  // with the default configuration and log paths spelled out.
  const std::string args = " --config " + f.paths.config + " --log-file " + f.paths.log;
  struct Case {
    std::vector<std::string> argv;
    Error control;
    std::string out;
    int status;
  };
  // Invalid actions end before the manager is called, so no "[control" mark is expected. The hint
  // after an install repeats the program name as it was typed, here /usr/sbin/vesk. Without an
  // action, `vesk service` runs the agent through the manager.
  const std::vector<Case> cases = {
      {{"vesk", "service", "bogus"},
       {},
       "Invalid action: bogus, valid actions: [\"start\" \"stop\" \"restart\" \"install\" \"uninstall\"]\n",
       1},
      {{"vesk", "service", "Start"},
       {},
       "Invalid action: Start, valid actions: [\"start\" \"stop\" \"restart\" \"install\" \"uninstall\"]\n",
       1},
      {{"/usr/sbin/vesk", "service", "install"},
       {},
       "[control install with" + args + "]Please modify " + f.paths.config +
           " and run `/usr/sbin/vesk service start`\n",
       0},
      {{"vesk", "service", "restart", "extra"}, {}, "[control restart with" + args + "]", 0},
      {{"vesk", "service", "stop"},
       Error("not running"),
       "[control stop with" + args + "]service failed [stop]: not running\n",
       1},
      {{"vesk", "service"}, {}, "[run][agent]", 0},
  };
  for (const auto& c : cases) {
    ChildResult r = f.Entry(c.argv, f.Hooks(c.control));
    EXPECT_EQ(r.status, c.status) << c.argv.back();
    EXPECT_EQ(r.out, c.out) << c.argv.back();
  }
}

TEST(Entry, WithoutServiceManager) {
  Fixture f;
  test::WriteFile(f.paths.config, "x");
  EntryHooks h = f.Hooks({}, {}, /*manager_fails=*/true);
  // A plain run does not need a manager: the error is printed, the agent is started directly and
  // the status is 0. The message has no line break, so the next text joins it.
  ChildResult run = f.Entry({"vesk", "--config", "a.conf"}, h);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Error: no init system found[agent]");
  ChildResult start = f.Entry({"vesk", "service", "start"}, h);
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.out,
            "Error: no init system foundservice failed [start]: no service manager is available on this system\n");
  // The action name is checked before the lack of a manager is reported, so a bad name gets the
  // same message as on a system that has one.
  ChildResult bad = f.Entry({"vesk", "service", "nope"}, h);
  EXPECT_EQ(
      bad.out,
      "Error: no init system foundInvalid action: nope, valid actions: [\"start\" \"stop\" \"restart\" \"install\" "
      "\"uninstall\"]\n");
}

TEST(Entry, FreeBSDHasNoServiceManager) {
  Fixture f;
  EntryHooks h = f.Hooks();
  h.platform = "freebsd";
  // Prints a mark when called. As the outputs below are compared in full, its absence shows that
  // no manager is ever requested on freebsd.
  h.new_service_manager =
      [](platform::ServiceProgram*,
         std::shared_ptr<platform::ServiceDefinition>) -> Result<std::unique_ptr<platform::ServiceManager>> {
    std::cout << "[manager created]";
    return Error("unexpected");
  };
  EXPECT_EQ(f.Entry({"vesk", "service", "start"}, h).out, "Please run `sudo service vesk start`\n");
  EXPECT_EQ(f.Entry({"vesk", "service", "stop"}, h).status, 1) << "the action was not carried out";
  EXPECT_EQ(f.Entry({"vesk", "service", "stop"}, h).out, "Please run `sudo service vesk stop`\n");
  // Only start and stop point to the system's own command here; install runs the agent directly,
  // just like `service` with no action.
  EXPECT_EQ(f.Entry({"vesk", "service", "install"}, h).out, "[agent]");
  EXPECT_EQ(f.Entry({"vesk", "service"}, h).out, "[agent]");
  EXPECT_EQ(f.Entry({"vesk", "--config", "a"}, h).out, "[agent]");
}

TEST(Entry, RunGoesThroughTheServiceManager) {
  Fixture f;
  ChildResult ok = f.Entry({"vesk", "--config", "a.conf"}, f.Hooks());
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "[run][agent]");

  // When Run fails, the agent is not started as a fallback, unlike when no manager could be
  // created. The error goes to standard error with status 1, and standard output keeps only the
  // mark.
  ChildResult failed = f.Entry({"vesk"}, f.Hooks({}, Error("cannot reach the service manager")));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "[run]");
  // The time changes with each run, so only its form is checked; the message after it must match
  // exactly and end the output.
  const std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} cannot reach the service manager\n$)");
  EXPECT_TRUE(std::regex_match(failed.err, form)) << failed.err;
}

TEST(Entry, MissingHomeEnds) {
  Fixture f;
  EntryHooks h = f.Hooks();
  // The lookup failure is passed in ready-made through the paths. The entry must stop there: one
  // message, status 0, and none of the three path lines.
  h.platform = "darwin";
  DefaultPaths none;
  none.ok = false;
  none.error = "user: Current requires cgo";
  h.paths = none;
  ChildResult r = f.Entry({"vesk", "config"}, h);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Can't find user's home directory: user: Current requires cgo\n");
}

TEST(Entry, ProgramRunsBodyOnItsThread) {
  // Atomic because the body counts on another thread. `body_thread` can be a plain variable, since
  // it is read only after the block below has joined that thread.
  std::atomic<int> runs{0};
  std::thread::id body_thread;
  {
    program p([&] {
      body_thread = std::this_thread::get_id();
      ++runs;
    });
    EXPECT_FALSE(p.Stopped());
    EXPECT_TRUE(p.Start().ok());
    // The refused start must not run the body again, which is why the count below is still 1.
    EXPECT_FALSE(p.Start().ok()) << "a second start is refused";
    EXPECT_TRUE(p.Stop().ok());
    EXPECT_TRUE(p.Stopped());
  }  // joins the body
  EXPECT_EQ(runs.load(), 1);
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace vesk
