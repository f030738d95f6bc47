// Choosing the service manager and the helpers every manager shares.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "vesk/base/format.h"
#include "vesk/platform/paths.h"
#include "vesk/platform/service_internal.h"

namespace vesk::platform {

namespace detail {

// Settles which service manager the process uses and holds the path, file and validation helpers
// the managers call. NewServiceManagerFor takes the kind from the environment or from
// DetectServiceKind, fills one ServiceContext with the program, definition, root and command
// runners, and moves it into the manager it creates. NewServiceManager is the same path with an
// empty environment. The helpers keep no state and report failures as Error values, so a manager
// can stop at the first step that fails.
std::string UnderRoot(const std::string& root, const std::string& path) {
  if (root.empty() || root == "/") return path;
  // Trailing slashes go because the path brings its own: "/tmp/t/" and "/etc/init.d/vesk" give
  // "/tmp/t/etc/init.d/vesk".
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + path;
}

Result<std::string> ServiceExecutable(const ServiceDefinition& definition) {
  // A path set in the definition is taken as it is, with no check that the file exists.
  std::string exe = definition.Executable.empty() ? ExecutablePath() : definition.Executable;
  if (exe.empty()) return Error("cannot find the path of the executable to run as a service");
  return exe;
}

bool ServiceOption(const ServiceDefinition& definition, const std::string& name, bool fallback) {
  // An option set to false must stay distinct from a missing one, which takes the fallback.
  auto it = definition.Options.find(name);
  return it == definition.Options.end() ? fallback : it->second;
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  // With an error code the call does not throw; a path that cannot be examined counts as absent.
  return std::filesystem::exists(path, ec);
}

Error WriteServiceFile(const std::string& path, const std::string& content, unsigned mode) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error(Format("cannot create %s: %s", parent.string(), ec.message()));
  }
  {
    // Binary mode keeps line ends as given, and the enclosing block closes the file before its
    // mode is set.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return Error(Format("cannot write %s: %s", path, std::strerror(errno)));
    out << content;
    out.flush();
    // The flush pushes buffered text out first, so a full disk shows up here and not unnoticed in
    // the destructor.
    if (!out) return Error(Format("cannot write %s: %s", path, std::strerror(errno)));
  }
  // Replacing the mode makes it exact whatever the umask left, for example 0755 for an init script
  // that must be executable.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode), std::filesystem::perm_options::replace,
                               ec);
  if (ec) return Error(Format("cannot set the mode of %s: %s", path, ec.message()));
  return Error();
}

// An empty executable passes, which lets a caller check the name before the executable is known.
Error CheckServiceText(const ServiceDefinition& definition, const std::string& executable) {
  if (definition.Name.empty() || definition.Name.find('/') != std::string::npos ||
      definition.Name.find('\\') != std::string::npos || definition.Name == "." || definition.Name == "..")
    return Error(Format("invalid service name %q", definition.Name));
  auto bad = [](const std::string& s) {
    // The bytes must be unsigned: 0xC3, which begins a UTF-8 "é", would be -61 as a signed char
    // and be refused as below 0x20.
    for (unsigned char c : s)
      if (c < 0x20 || c == 0x7f) return true;
    return false;
  };
  if (bad(definition.Name) || bad(definition.DisplayName) || bad(definition.Description) || bad(executable))
    return Error("service definition contains a control character");
  for (const auto& a : definition.Arguments)
    if (bad(a)) return Error(Format("service argument %q contains a control character", a));
  return Error();
}

// "install" is left out because the managers handle it before they ask, and it needs the service
// file to be absent, not present.
bool IsControlAction(const std::string& action) {
  return action == "start" || action == "stop" || action == "restart" || action == "uninstall";
}

Error UnknownAction(const std::string& action) { return Error(Format("unknown service action %q", action)); }

}  // namespace detail

std::string DetectServiceKind(const std::string& probe_root) {
#if defined(__linux__)
  // systemd creates this folder when it runs as init, so a system that merely has it installed
  // counts as "sysv".
  return detail::PathExists(detail::UnderRoot(probe_root, "/run/systemd/system")) ? "systemd" : "sysv";
#elif defined(__APPLE__)
  (void)probe_root;
  return "launchd";
#elif defined(_WIN32)
  (void)probe_root;
  return "windows";
#else
  (void)probe_root;
  return "";
#endif
}

Result<std::unique_ptr<ServiceManager>> NewServiceManagerFor(ServiceProgram* program,
                                                             std::shared_ptr<ServiceDefinition> definition,
                                                             const std::string& root, ServiceEnvironment environment) {
  using R = Result<std::unique_ptr<ServiceManager>>;
  // The managers dereference the definition without a test, so null has to stop here.
  if (!definition) return Error("no service definition");
  // Detection probes "/" even when `root` is a temporary tree; a caller that wants another manager
  // must set the kind.
  std::string kind = environment.kind.empty() ? DetectServiceKind("/") : environment.kind;
  if (kind.empty()) return Error("no supported service manager on this system");

  detail::ServiceContext context;
  context.program = program;
  context.definition = std::move(definition);
  // An empty root becomes "/", so both spellings count as the real system below.
  context.root = root.empty() ? "/" : root;
  const bool real_root = context.root == "/";
#if defined(_WIN32)
  context.system =
      environment.run_command ? environment.run_command : [](const std::vector<std::string>&) { return Error(); };
#else
  context.script = detail::RunSystemCommand;
  bool system_tools = real_root;
#if !defined(__APPLE__)
  if (kind == "launchd") system_tools = false;  // launchctl exists only on macOS
#endif
  // The caller's runner wins under any root. The skipping runner reports success, so with root
  // "/tmp/t" an install still goes through all its steps and writes its file.
  if (environment.run_command) {
    context.system = environment.run_command;
  } else if (system_tools) {
    context.system = detail::RunSystemCommand;
  } else {
    context.system = [](const std::vector<std::string>&) { return Error(); };
  }
#endif
  (void)real_root;

#if defined(__linux__)
  if (kind == "systemd") return R(detail::NewSystemdManager(std::move(context)));
  if (kind == "sysv") return R(detail::NewSysVManager(std::move(context)));
#endif
#if !defined(_WIN32)
  if (kind == "launchd") return R(detail::NewLaunchdManager(std::move(context)));
#else
  if (kind == "windows") return R(detail::NewWindowsManager(std::move(context)));
#endif
  // Reached for an unknown kind and for one not built on this platform, such as "systemd" on
  // macOS.
  return Error(Format("service manager %q is not supported on this system", kind));
}

Result<std::unique_ptr<ServiceManager>> NewServiceManager(ServiceProgram* program,
                                                          std::shared_ptr<ServiceDefinition> definition,
                                                          const std::string& root) {
  return NewServiceManagerFor(program, std::move(definition), root, ServiceEnvironment{});
}

}  // namespace vesk::platform
