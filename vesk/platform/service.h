// Service manager layer: installs and controls the agent as a system service (systemd or
// System V on Linux, launchd on macOS, the Windows service manager) and runs it with start and
// stop hooks. Created once by the entry on the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vesk/base/error.h"

namespace vesk::platform {

// What the service manager is told about the agent. The entry appends the run arguments
// before it acts; the manager keeps a reference, so they are part of what install writes.
struct ServiceDefinition {
  std::string Name;                     // "vesk"
  std::string DisplayName;              // "Vesk for Swift"
  std::string Description;              // "Orvane Vesk for Swift"
  std::map<std::string, bool> Options;  // KeepAlive, RunAtLoad, UserService
  std::vector<std::string> Arguments;
  std::string Executable;  // full path of the program to start; empty = the running executable
};

// The hooks a running service calls, from the thread that runs the service.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Error Start() = 0;  // returns at once; the work goes on in the background
  virtual Error Stop() = 0;
  // Asked to reopen what it writes to (SIGHUP on Unix, after log rotation); keeps running.
  virtual Error Reload() { return Error(); }
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // One of "start", "stop", "restart", "install", "uninstall".
  [[nodiscard]] virtual Error Control(const std::string& action) = 0;
  // Runs the program: under the system's service manager Start on start and Stop on stop;
  // from a terminal Start, wait for an interrupt or termination signal, then Stop. On Unix a
  // hang-up signal meanwhile calls Reload and the wait goes on.
  [[nodiscard]] virtual Error Run() = 0;
};

// The manager for this system. `root` prefixes every system path it writes or reads (unit
// folders, init scripts), so tests can install into a temporary tree; "/" in production.
[[nodiscard]] Result<std::unique_ptr<ServiceManager>> NewServiceManager(ServiceProgram* program,
                                                                        std::shared_ptr<ServiceDefinition> definition,
                                                                        const std::string& root = "/");

// Runs one system command (argv[0] looked up on PATH); an error when it cannot start or exits
// with a status other than 0, with its output in the text.
using CommandRunner = std::function<Error(const std::vector<std::string>& argv)>;

// How the layer reaches the system. Tests choose the manager and see the system commands.
struct ServiceEnvironment {
  // "systemd", "sysv", "launchd" or "windows"; empty = the one this system runs.
  std::string kind;
  // Runs systemctl, update-rc.d, chkconfig and launchctl. When empty they run for real with
  // root "/" and are skipped under any other root. The System V script the layer writes is
  // always run for real: everything it touches lies below the root.
  CommandRunner run_command;
};

// NewServiceManager with the manager and the command runner chosen by the caller.
[[nodiscard]] Result<std::unique_ptr<ServiceManager>> NewServiceManagerFor(
    ServiceProgram* program, std::shared_ptr<ServiceDefinition> definition, const std::string& root,
    ServiceEnvironment environment);

// The service manager running this system, probed below `probe_root` ("/" in production):
// "systemd" when <probe_root>/run/systemd/system exists, else "sysv" on Linux; "launchd" on
// macOS; "windows" on Windows; empty where none is supported.
std::string DetectServiceKind(const std::string& probe_root = "/");

// The texts install writes for an executable and the definition's arguments (exposed for
// tests). The systemd and System V texts exist on Linux only.
[[nodiscard]] Result<std::string> SystemdUnitText(const ServiceDefinition& definition, const std::string& executable);
[[nodiscard]] Result<std::string> SysVScriptText(const ServiceDefinition& definition, const std::string& executable,
                                                 const std::string& root);
[[nodiscard]] Result<std::string> LaunchdPlistText(const ServiceDefinition& definition, const std::string& executable);

}  // namespace vesk::platform
