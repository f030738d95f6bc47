// Pieces shared by the per-system service managers; not part of the layer's interface.
// Managers are used from the thread that created them.
#pragma once

#include <memory>
#include <string>

#include "vesk/platform/service.h"

namespace vesk::platform::detail {

// What every manager works with. `system` runs the system's own tools (already resolved to the
// injected runner, the real one, or one that skips); `script` runs files the layer wrote.
struct ServiceContext {
  ServiceProgram* program = nullptr;
  std::shared_ptr<ServiceDefinition> definition;
  std::string root;
  CommandRunner system;
  CommandRunner script;
};

// `path` (absolute) below the context's root.
std::string UnderRoot(const std::string& root, const std::string& path);
// The definition's executable, or the running one; an error when neither is known.
[[nodiscard]] Result<std::string> ServiceExecutable(const ServiceDefinition& definition);
// The definition's option `name`, or `fallback` when it is not set.
bool ServiceOption(const ServiceDefinition& definition, const std::string& name, bool fallback);
// Writes `content` to `path` with `mode`, creating missing parent folders (mode 0755).
[[nodiscard]] Error WriteServiceFile(const std::string& path, const std::string& content, unsigned mode);
// True when `path` names an existing file or folder.
bool PathExists(const std::string& path);
// Refuses names that are not a plain file name and texts with control characters: what
// install writes must stay on one line and inside its quotes.
[[nodiscard]] Error CheckServiceText(const ServiceDefinition& definition, const std::string& executable);
// True for "start", "stop", "restart" and "uninstall": the actions on an installed service.
bool IsControlAction(const std::string& action);
// Unknown action error for Control.
Error UnknownAction(const std::string& action);

#if !defined(_WIN32)
// Starts the program, waits for SIGINT or SIGTERM, restores the previous handlers and stops it.
// Each SIGHUP meanwhile calls the program's Reload on the waiting thread.
[[nodiscard]] Error RunUntilSignal(ServiceProgram* program);
// Runs argv with its output captured; a non-zero exit becomes an error holding the output.
[[nodiscard]] Error RunSystemCommand(const std::vector<std::string>& argv);
#endif

#if defined(__linux__)
std::unique_ptr<ServiceManager> NewSystemdManager(ServiceContext context);
std::unique_ptr<ServiceManager> NewSysVManager(ServiceContext context);
#endif
#if !defined(_WIN32)
std::unique_ptr<ServiceManager> NewLaunchdManager(ServiceContext context);
#endif
#if defined(_WIN32)
std::unique_ptr<ServiceManager> NewWindowsManager(ServiceContext context);
#endif

}  // namespace vesk::platform::detail
