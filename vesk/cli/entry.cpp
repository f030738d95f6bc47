#include "vesk/cli/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>

#include "vesk/base/format.h"
#include "vesk/base/logging.h"
#include "vesk/base/process.h"
#include "vesk/cli/asset.h"
#include "vesk/cli/config_check.h"
#include "vesk/cli/options.h"
#include "vesk/platform/paths.h"
#include "vesk/platform/private_file.h"

namespace vesk {

const std::vector<std::string> ServiceActions = {"start", "stop", "restart", "install", "uninstall"};

namespace {

void Print(const std::string& text) { std::cout << text << std::flush; }

// True when nothing exists at `path` (a failed query for another reason counts as existing).
bool NothingThere(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string FromSlashWindows(std::string p) {
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// True when an agent run over `args` (program name first) does more than print the help, the
// version or a usage error, or replace the executable: such runs write the log and the state
// folder, the others must leave the system as it is.
bool AgentRunNeedsFolders(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());
  OptionsOutcome o = ParseOptions(rest, "");
  return o.kind == OptionsOutcome::Kind::Run && !o.settings.UpdateRequested;
}

std::string Join(std::initializer_list<std::string> parts) {
  std::filesystem::path p;
  for (const auto& part : parts) p /= part;
  std::string s = p.lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool find_element(const std::string& str, const std::vector<std::string>& list, int count) {
  for (int i = 0; i < count && i < static_cast<int>(list.size()); ++i)
    if (list[static_cast<size_t>(i)] == str) return true;
  return false;
}

void GenConfig(const std::string& path) {
  GenConfig(path, [] { return Asset("tmpl/vesk.conf"); });
}

void GenConfig(const std::string& path, const std::function<Result<std::string>()>& read_template) {
  if (!NothingThere(path)) {
    Print(Format("Found exising config (%s), ignore config generation\n", path));
    return;
  }
  auto data = read_template();
  if (!data.ok()) {
    // Nothing is written: an empty file would later read as a configuration without folders.
    Print("Can't find resource template (vesk.conf)\n");
    return;
  }
  // The file will hold the cluster key: readable by its owner (the service's account) only.
  if (!platform::CreatePrivateFile(path, data.value()).ok()) Print(Format("Unable to generate %s\n", path));
}

std::shared_ptr<platform::ServiceDefinition> NewServiceDefinition() {
  auto def = std::make_shared<platform::ServiceDefinition>();
  def->Name = "vesk";
  def->DisplayName = "Vesk for Swift";
  def->Description = "Orvane Vesk for Swift";
  def->Options = {{"KeepAlive", true}, {"RunAtLoad", true}, {"UserService", true}};
  return def;
}

DefaultPaths SettleDefaultPaths(const std::string& platform, const std::string& exeFolder,
                                const std::function<std::string(std::string*)>& home) {
  DefaultPaths d;
  if (platform == "linux") {
    d.config = "/etc/vesk/vesk.conf";
    d.log = "/var/log/vesk/vesk.log";
    d.state = "/var/lib/vesk/";
    d.folders = {"/etc/vesk/", "/var/log/vesk/", "/var/lib/vesk/"};
  } else if (platform == "freebsd") {
    // Configuration and log where Linux keeps them; the state in /var/db, as hier(7) has it.
    d.config = "/etc/vesk/vesk.conf";
    d.log = "/var/log/vesk/vesk.log";
    d.state = "/var/db/vesk/";
    d.folders = {"/etc/vesk/", "/var/log/vesk/", "/var/db/vesk/"};
  } else if (platform == "windows") {
    d.folders = {exeFolder + "/config", exeFolder + "/log", exeFolder + "/state"};
    d.config = FromSlashWindows(exeFolder + "/config/vesk.conf");
    d.log = FromSlashWindows(exeFolder + "/log/vesk.log");
    d.state = FromSlashWindows(exeFolder + "/state");
  } else if (platform == "darwin") {
    std::string err;
    std::string h = home(&err);
    if (h.empty()) {
      d.ok = false;
      d.error = err.empty() ? "home folder unknown" : err;
      return d;
    }
    d.config = Join({h, "vesk", "vesk.conf"});
    d.log = Join({h, "vesk", "log", "vesk.log"});
    d.state = Join({h, "vesk", "state"});
    d.folders = {Join({h, "vesk"}), d.state};
  }
  return d;
}

std::string DefaultStateFolder() {
  return SettleDefaultPaths(platform::PlatformName(), platform::ExecutableFolder(),
                            [](std::string* e) { return platform::HomeFolder(e); })
      .state;
}

void MakeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    partial = path.substr(0, next);
    if (!partial.empty() && partial != "/") ::mkdir(partial.c_str(), static_cast<mode_t>(mode));
    pos = next;
  }
}

program::program(std::function<void()> body) : body_(std::move(body)) {}

program::~program() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

Error program::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return Error("already started");
  exit_ = true;
  closed_ = false;
  thread_ = std::thread([this] { run(); });
  return {};
}

Error program::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (exit_) closed_ = true;  // nothing waits on the signal
  return {};
}

Error program::Reload() { return log::Reopen(); }

bool program::Stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void program::run() { body_(); }

int RunEntry(const std::vector<std::string>& args, const EntryHooks& hooks) {
  const std::string platform = hooks.platform.empty() ? platform::PlatformName() : hooks.platform;
  auto run_agent = hooks.run_agent ? hooks.run_agent : [] { run_vesk(); };

  // 1-2: the service definition and the service manager around a new program.
  auto definition = NewServiceDefinition();
  // Lives until the process ends: the service manager's threads call it up to the very end.
  auto* prg = new program(run_agent);
  std::unique_ptr<platform::ServiceManager> manager;
  if (platform != "freebsd") {
    auto made = hooks.new_service_manager ? hooks.new_service_manager(prg, definition)
                                          : platform::NewServiceManager(prg, definition);
    if (made.ok())
      manager = std::move(made.value());
    else
      Print(Format("Error: %s", made.error().message()));
  }

  // 3-4: executable folder and default paths.
  const std::string exeFolder = hooks.exe_folder ? *hooks.exe_folder : platform::ExecutableFolder();
  DefaultPaths paths =
      hooks.paths ? *hooks.paths
                  : SettleDefaultPaths(platform, exeFolder, [](std::string* e) { return platform::HomeFolder(e); });
  if (!paths.ok) {
    Print(Format("Can't find user's home directory: %s\n", paths.error));
    return 0;
  }
  // Folders are made only by the commands that write into them. The state folder holds the hash
  // caches, which list every watched file: its owner's only.
  auto make_folders = [&] {
    for (const auto& f : paths.folders) MakeFolders(f, f == paths.state ? 0700 : 0755);
  };

  auto run = [&]() -> int {
    if (AgentRunNeedsFolders(args)) make_folders();
    if (!manager) {
      run_agent();
      return 0;
    }
    Error err = manager->Run();
    if (!err.ok()) {
      log::Stderr(err.message());
      return 1;
    }
    return 0;
  };

  // 5: dispatch on the first argument.
  const std::string first = args.size() > 1 ? args[1] : "";
  if (args.size() > 2 && first == "config" && args[2] == "check") {
    std::vector<std::string> files(args.begin() + 3, args.end());
    if (files.empty()) files.push_back(paths.config);
    return ConfigCheck(files, std::cout);
  }
  if (args.size() > 1 && first == "config") {
    make_folders();
    GenConfig(paths.config);
    Print(Format("Binary: %s\n", exeFolder));
    Print(Format("Config: %s\n", paths.config));
    Print(Format("Log: %s\n", paths.log));
    return 0;
  }
  if (args.size() < 2 || first != "service") return run();

  if (platform == "freebsd") {
    if (args.size() > 2 && (args[2] == "start" || args[2] == "stop")) {
      Print(Format("Please run `sudo service vesk %s`\n", args[2]));
      return 1;  // the action was not carried out
    }
    if (AgentRunNeedsFolders(args)) make_folders();
    run_agent();
    return 0;
  }
  if (NothingThere(paths.config)) {
    Print(Format("Unable to find %s, please run `vesk config` to generate configuration file\n", paths.config));
    return 1;
  }
  if (args.size() < 3) return run();

  const std::string& action = args[2];
  definition->Arguments.insert(definition->Arguments.end(), {"--config", paths.config, "--log-file", paths.log});
  if (!find_element(action, ServiceActions, static_cast<int>(ServiceActions.size()))) {
    Print(Format("Invalid action: %s, valid actions: %q\n", action, ServiceActions));
    return 1;
  }
  make_folders();
  Error err = manager ? manager->Control(action) : Error("no service manager is available on this system");
  if (!err.ok()) {
    Print(Format("service failed [%s]: %v\n", action, err));
    return 1;
  }
  if (action == "install") Print(Format("Please modify %s and run `%s service start`\n", paths.config, args[0]));
  return 0;
}

int VeskMain(int argc, char** argv) {
  SetProcessArgs(argc, argv);
  std::vector<std::string> args(argv, argv + argc);
  // Routines of an agent run may still be going: end without static destructors.
  EndProcess(RunEntry(args, EntryHooks{}));
}

}  // namespace vesk
