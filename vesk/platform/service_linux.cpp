// systemd and System V init service managers. The System V script is tmpl/vesk.sysv, embedded
// at build time.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>

#include "vesk/base/format.h"
#include "vesk/platform/service_internal.h"

namespace vesk::embedded {
// Written by the build from tmpl/vesk.sysv (cmake/embed.cpp, text mode).
extern const char tmpl_vesk_sysv_text[];
// The size travels with the text, so the view made in SysVScriptText needs no search for a
// terminating zero.
extern const std::size_t tmpl_vesk_sysv_text_size;
}  // namespace vesk::embedded

namespace vesk::platform {

namespace {

// One word of an ExecStart= line: double-quoted, with systemd's escapes, specifiers and
// variable expansion turned off.
std::string SystemdWord(const std::string& s) {
  // The quotes keep a word with blanks whole, and an empty argument still shows as a pair of
  // quotes. The argument 5% $x becomes "5%% $$x". Control characters are not handled here;
  // CheckServiceText has to run first.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// A value of a unit setting taken literally (specifiers turned off).
std::string SystemdValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The sign is doubled, so "100%" is written as "100%%" and systemd reads back a single one.
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// One word for a POSIX shell: single-quoted.
std::string ShellWord(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The executable and the definition's arguments, each quoted by `word`, separated by blanks.
std::string CommandLine(const ServiceDefinition& definition, const std::string& executable,
                        std::string (*word)(const std::string&)) {
  // With ShellWord, the executable /opt/vesk and the arguments run and "a b" give '/opt/vesk'
  // 'run' 'a b'.
  std::string line = word(executable);
  for (const auto& a : definition.Arguments) line += " " + word(a);
  return line;
}

// Searches the real system whatever the context's root is, because the answer picks which tool to
// call and not where files go.
bool ToolPresent(const std::string& name) {
  // getenv gives null for an unset variable, and a string must not be built from null.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The system folders are added because the PATH of an ordinary user often lacks the sbin ones.
  // With PATH unset the list begins with an empty entry, which the loop skips.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// `text` with each @KEY@ replaced by values[KEY], in one pass: a value is never read again
// for placeholders. An @ that starts no known placeholder stays as it is.
std::string FillTemplate(std::string_view text, const std::map<std::string_view, std::string>& values) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = text.find('@', pos);
    if (at == std::string_view::npos) break;
    out.append(text, pos, at - pos);
    // In "a@b @NAME@" the first @ pairs with the second around "b ", which is no key. One @ is
    // copied and the search goes on at "b", so the second @ can still open NAME; with the value
    // vesk the result is "a@b vesk".
    size_t end = text.find('@', at + 1);
    auto value = end == std::string_view::npos ? values.end() : values.find(text.substr(at + 1, end - at - 1));
    if (value == values.end()) {
      out += '@';
      pos = at + 1;
      continue;
    }
    out += value->second;
    pos = end + 1;
  }
  // Copies what follows the last placeholder, or the whole text when it has no @. The position is
  // at most the text's size, which append accepts as an empty rest.
  out.append(text, pos);
  return out;
}

Error NotInstalled(const std::string& path) { return Error(Format("service is not installed (%s not found)", path)); }

Error AlreadyInstalled(const std::string& path) {
  return Error(Format("service is already installed (%s exists)", path));
}

Error RemoveFile(const std::string& path) {
  std::error_code ec;
  // remove reports no error for a file that does not exist, so cleaning up twice is harmless.
  std::filesystem::remove(path, ec);
  if (ec) return Error(Format("cannot remove %s: %s", path, ec.message()));
  return Error();
}

// The unit file's presence decides whether the service counts as installed; systemctl is not
// asked.
class SystemdManager : public ServiceManager {
 public:
  explicit SystemdManager(detail::ServiceContext context) : c_(std::move(context)) {}

  Error Control(const std::string& action) override {
    const ServiceDefinition& def = *c_.definition;
    std::string unit = def.Name + ".service";
    std::string path = detail::UnderRoot(c_.root, "/etc/systemd/system/" + unit);
    if (action == "install") {
      if (detail::PathExists(path)) return AlreadyInstalled(path);
      auto exe = detail::ServiceExecutable(def);
      if (!exe.ok()) return exe.error();
      auto text = SystemdUnitText(def, exe.value());
      if (!text.ok()) return text.error();
      if (Error err = detail::WriteServiceFile(path, text.value(), 0644); !err.ok()) return err;
      // systemd must read the new unit before enable can work on it. Install does not start the
      // service.
      Error err = c_.system({"systemctl", "daemon-reload"});
      if (err.ok()) err = c_.system({"systemctl", "enable", unit});
      // A unit left behind would make the next install fail as already installed, so it is removed
      // and systemd told to forget it. Results of the cleanup are dropped to keep the first error
      // for the caller.
      if (!err.ok()) {
        (void)RemoveFile(path);
        (void)c_.system({"systemctl", "daemon-reload"});
      }
      return err;
    }
    if (!detail::IsControlAction(action)) return detail::UnknownAction(action);
    if (!detail::PathExists(path)) return NotInstalled(path);
    if (action == "uninstall") {
      // The unit has to be stopped and disabled while its file still exists. If that fails the
      // file stays, so uninstall can be tried again.
      if (Error err = c_.system({"systemctl", "disable", "--now", unit}); !err.ok()) return err;
      if (Error err = RemoveFile(path); !err.ok()) return err;
      return c_.system({"systemctl", "daemon-reload"});
    }
    // What is left is start, stop or restart, which are systemctl's own verbs.
    return c_.system({"systemctl", action, unit});
  }

  Error Run() override { return detail::RunUntilSignal(c_.program); }

 private:
  detail::ServiceContext c_;
};

// Uses two runners: `system` for the tools that register the script, which may be skipped, and
// `script` for the installed script itself, which does the starting and stopping.
class SysVManager : public ServiceManager {
 public:
  explicit SysVManager(detail::ServiceContext context) : c_(std::move(context)) {}

  Error Control(const std::string& action) override {
    const ServiceDefinition& def = *c_.definition;
    std::string path = detail::UnderRoot(c_.root, "/etc/init.d/" + def.Name);
    if (action == "install") {
      if (detail::PathExists(path)) return AlreadyInstalled(path);
      auto exe = detail::ServiceExecutable(def);
      if (!exe.ok()) return exe.error();
      // The root goes into the script too, so its pid and log files lie below the same tree as the
      // script.
      auto text = SysVScriptText(def, exe.value(), c_.root);
      if (!text.ok()) return text.error();
      // The script is run directly as a command, so it needs the execute bits.
      if (Error err = detail::WriteServiceFile(path, text.value(), 0755); !err.ok()) return err;
      Error err;
      // With neither tool present `err` keeps its success value and install ends with the script
      // alone, not registered for boot.
      if (ToolPresent("update-rc.d"))
        err = c_.system({"update-rc.d", def.Name, "defaults"});
      else if (ToolPresent("chkconfig"))
        err = c_.system({"chkconfig", "--add", def.Name});
      // Without this a failed registration would block the next install as already installed.
      if (!err.ok()) (void)RemoveFile(path);
      return err;
    }
    if (!detail::IsControlAction(action)) return detail::UnknownAction(action);
    if (!detail::PathExists(path)) return NotInstalled(path);
    if (action == "uninstall") {
      // A script removed while its agent runs would leave no way to stop the agent.
      if (Error err = c_.script({path, "stop"}); !err.ok()) return err;
      // The same order of choice as in install, so the tool that added the entries also removes
      // them. update-rc.d needs -f because the script is still in place.
      if (ToolPresent("update-rc.d")) {
        if (Error err = c_.system({"update-rc.d", "-f", def.Name, "remove"}); !err.ok()) return err;
      } else if (ToolPresent("chkconfig")) {
        if (Error err = c_.system({"chkconfig", "--del", def.Name}); !err.ok()) return err;
      }
      // The script goes last: an earlier failure leaves it there, and uninstall can be repeated.
      return RemoveFile(path);
    }
    return c_.script({path, action});
  }

  Error Run() override { return detail::RunUntilSignal(c_.program); }

 private:
  detail::ServiceContext c_;
};

}  // namespace

Result<std::string> SystemdUnitText(const ServiceDefinition& definition, const std::string& executable) {
  // The check must come first, since a line break in the description would end its line and start
  // another setting.
  if (Error err = detail::CheckServiceText(definition, executable); !err.ok()) return err;
  std::string exec = CommandLine(definition, executable, SystemdWord);
  // The pid file is what log rotation signals; the name is a plain file name (checked above).
  std::string pid_file = "/run/" + definition.Name + ".pid";
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + SystemdValue(definition.Description) + "\n";
  // After only orders the start; Wants is what pulls the network target in.
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n";
  text += "\n[Service]\n";
  text += "ExecStart=" + exec + "\n";
  // systemd turns $$ into a single $, so the shell gets $MAINPID and expands it from the
  // environment systemd sets for this command.
  text += "ExecStartPost=/bin/sh -c 'echo $$MAINPID >" + SystemdValue(pid_file) + "'\n";
  // No shell is involved here, so systemd itself has to expand the variable and the $ stays
  // single.
  text += "ExecReload=/bin/kill -HUP $MAINPID\n";
  text += "ExecStopPost=/bin/rm -f " + SystemdValue(pid_file) + "\n";
  // The agent is started again 10 seconds after any exit, a clean one included, but not after
  // systemctl stop.
  text += "Restart=always\n";
  text += "RestartSec=10\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

Result<std::string> SysVScriptText(const ServiceDefinition& definition, const std::string& executable,
                                   const std::string& root) {
  if (Error err = detail::CheckServiceText(definition, executable); !err.ok()) return err;
  const std::string& name = definition.Name;
  // Values built with ShellWord arrive quoted, so the template must add no quotes around them;
  // NAME, DESCRIPTION and SHORT_DESCRIPTION go in as plain text. With root "/tmp/t" and the name
  // "vesk", PID_FILE is '/tmp/t/var/run/vesk.pid'. A new placeholder in the template needs an
  // entry here, or it stays in the script as written.
  const std::map<std::string_view, std::string> values = {
      {"NAME", name},
      {"NAME_WORD", ShellWord(name)},
      {"DESCRIPTION", definition.Description},
      {"SHORT_DESCRIPTION", definition.DisplayName.empty() ? name : definition.DisplayName},
      {"PID_FILE", ShellWord(detail::UnderRoot(root, "/var/run/" + name + ".pid"))},
      {"STDOUT_LOG", ShellWord(detail::UnderRoot(root, "/var/log/" + name + ".out"))},
      {"STDERR_LOG", ShellWord(detail::UnderRoot(root, "/var/log/" + name + ".err"))},
      {"COMMAND", CommandLine(definition, executable, ShellWord)},
  };
  return FillTemplate(std::string_view(embedded::tmpl_vesk_sysv_text, embedded::tmpl_vesk_sysv_text_size), values);
}

namespace detail {

std::unique_ptr<ServiceManager> NewSystemdManager(ServiceContext context) {
  return std::make_unique<SystemdManager>(std::move(context));
}

std::unique_ptr<ServiceManager> NewSysVManager(ServiceContext context) {
  return std::make_unique<SysVManager>(std::move(context));
}

}  // namespace detail

}  // namespace vesk::platform
