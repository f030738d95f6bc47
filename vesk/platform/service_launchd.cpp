// launchd service manager (macOS): a property list in /Library/LaunchDaemons, loaded into the
// system domain, or for a user service in the user's LaunchAgents, loaded into the user's login
// session; `launchctl bootstrap` loads a file into its domain, `launchctl bootout` unloads the
// service by its label there. The property list text builds everywhere.
#include <unistd.h>

#include <filesystem>

#include "vesk/base/format.h"
#include "vesk/platform/paths.h"
#include "vesk/platform/service_internal.h"

namespace vesk::platform {

namespace {

// Builds the launchd property list and installs, loads, unloads and removes it.
// LaunchdManager::Control first works out the file's path, which also checks the definition, then
// either writes the text from LaunchdPlistText or calls launchctl through the context's runner.
// Install just writes the file; loading is left to start. The UserService option picks both the
// folder and the launchctl domain, and the definition is read again on each call, so its name and
// that option must stay the same from install to uninstall.
std::string XmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Each character is replaced once, so the & of an entity is not escaped again: "a<b&c" becomes
    // "a&lt;b&amp;c".
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string PlistBool(bool b) { return b ? "<true/>" : "<false/>"; }

}  // namespace

Result<std::string> LaunchdPlistText(const ServiceDefinition& definition, const std::string& executable) {
  // XmlText leaves control characters alone, so they have to be refused before any text is built.
  if (Error err = detail::CheckServiceText(definition, executable); !err.ok()) return err;
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  t += "<plist version=\"1.0\">\n<dict>\n";
  t += "  <key>Label</key>\n  <string>" + XmlText(definition.Name) + "</string>\n";
  // launchd hands these strings to the program as separate arguments without a shell, so "a b"
  // stays one argument and needs no quotes. The executable must come first.
  t += "  <key>ProgramArguments</key>\n  <array>\n";
  t += "    <string>" + XmlText(executable) + "</string>\n";
  for (const auto& a : definition.Arguments) t += "    <string>" + XmlText(a) + "</string>\n";
  t += "  </array>\n";
  // With neither option in the map the service gets KeepAlive true and RunAtLoad false; a value in
  // the map wins over either default.
  t += "  <key>KeepAlive</key>\n  " + PlistBool(detail::ServiceOption(definition, "KeepAlive", true)) + "\n";
  t += "  <key>RunAtLoad</key>\n  " + PlistBool(detail::ServiceOption(definition, "RunAtLoad", false)) + "\n";
  t += "  <key>Disabled</key>\n  <false/>\n";
  t += "</dict>\n</plist>\n";
  return t;
}

#if !defined(_WIN32)

namespace {

// Keeps no record of what is installed or loaded: the property list's presence on disk is the test
// for installed.
class LaunchdManager : public ServiceManager {
 public:
  explicit LaunchdManager(detail::ServiceContext context) : c_(std::move(context)) {}

  Error Control(const std::string& action) override {
    // The path comes before the action is looked at, so a bad name is refused for every action.
    auto path = PlistPath();
    if (!path.ok()) return path.error();
    if (action == "install") {
      // An existing file is never overwritten; a changed definition takes effect after uninstall
      // and a new install.
      if (detail::PathExists(path.value()))
        return Error(Format("service is already installed (%s exists)", path.value()));
      auto exe = detail::ServiceExecutable(*c_.definition);
      if (!exe.ok()) return exe.error();
      // The whole text is ready before the file is touched, so a refused definition leaves nothing
      // on disk.
      auto text = LaunchdPlistText(*c_.definition, exe.value());
      if (!text.ok()) return text.error();
      return detail::WriteServiceFile(path.value(), text.value(), 0644);
    }
    // Tested before the file's presence, so a mistyped action is reported as such even when
    // nothing is installed.
    if (!detail::IsControlAction(action)) return detail::UnknownAction(action);
    if (!detail::PathExists(path.value()))
      return Error(Format("service is not installed (%s not found)", path.value()));
    const std::string domain = Domain();
    // For the name "vesk" this is "system/vesk", or "gui/501/vesk" for user 501. The last part
    // must equal the Label in the property list.
    const std::string target = domain + "/" + c_.definition->Name;
    if (action == "uninstall") {
      (void)c_.system({"launchctl", "bootout", target});  // not loaded is fine here
      std::error_code ec;
      // A file that has already gone is no error here.
      std::filesystem::remove(path.value(), ec);
      if (ec) return Error(Format("cannot remove %s: %s", path.value(), ec.message()));
      return Error();
    }
    if (action == "start") return c_.system({"launchctl", "bootstrap", domain, path.value()});
    if (action == "stop") return c_.system({"launchctl", "bootout", target});
    // Restart ends at a failed bootout, so the file is loaded again only after the unload
    // succeeded.
    if (Error err = c_.system({"launchctl", "bootout", target}); !err.ok()) return err;
    return c_.system({"launchctl", "bootstrap", domain, path.value()});
  }

  Error Run() override { return detail::RunUntilSignal(c_.program); }

 private:
  bool UserService() const { return detail::ServiceOption(*c_.definition, "UserService", false); }

  // launchctl's domain: the system's for a daemon, the user's login session for an agent.
  std::string Domain() const { return UserService() ? "gui/" + std::to_string(::getuid()) : "system"; }

  Result<std::string> PlistPath() const {
    const ServiceDefinition& def = *c_.definition;
    // The executable is not needed for the path, so an empty one is passed; the name must pass
    // because it becomes a file name.
    if (Error err = detail::CheckServiceText(def, ""); !err.ok()) return err;
    std::string file = def.Name + ".plist";
    if (!UserService()) return detail::UnderRoot(c_.root, "/Library/LaunchDaemons/" + file);
    std::string home_error;
    std::string home = HomeFolder(&home_error);
    if (home.empty()) return Error(Format("cannot find the home folder for a user service: %s", home_error));
    // The home folder is prefixed too: root "/tmp/t" and home "/Users/u" give
    // "/tmp/t/Users/u/Library/LaunchAgents/vesk.plist".
    return detail::UnderRoot(c_.root, home + "/Library/LaunchAgents/" + file);
  }

  detail::ServiceContext c_;
};

}  // namespace

namespace detail {

std::unique_ptr<ServiceManager> NewLaunchdManager(ServiceContext context) {
  return std::make_unique<LaunchdManager>(std::move(context));
}

}  // namespace detail

#endif

}  // namespace vesk::platform
