// systemd and System V init service managers.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "vesk/base/format.h"
#include "vesk/platform/service_internal.h"

namespace vesk::platform {

namespace {

// One word of an ExecStart= line: double-quoted, with systemd's escapes, specifiers and
// variable expansion turned off.
std::string SystemdWord(const std::string& s) {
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
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// One word for a POSIX shell: single-quoted.
std::string ShellWord(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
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
  std::string line = word(executable);
  for (const auto& a : definition.Arguments) line += " " + word(a);
  return line;
}

bool ToolPresent(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

Error NotInstalled(const std::string& path) { return Error(Format("service is not installed (%s not found)", path)); }

Error AlreadyInstalled(const std::string& path) {
  return Error(Format("service is already installed (%s exists)", path));
}

Error RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return Error(Format("cannot remove %s: %s", path, ec.message()));
  return Error();
}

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
      Error err = c_.system({"systemctl", "daemon-reload"});
      if (err.ok()) err = c_.system({"systemctl", "enable", unit});
      if (!err.ok()) {
        (void)RemoveFile(path);
        (void)c_.system({"systemctl", "daemon-reload"});
      }
      return err;
    }
    if (!detail::IsControlAction(action)) return detail::UnknownAction(action);
    if (!detail::PathExists(path)) return NotInstalled(path);
    if (action == "uninstall") {
      if (Error err = c_.system({"systemctl", "disable", "--now", unit}); !err.ok()) return err;
      if (Error err = RemoveFile(path); !err.ok()) return err;
      return c_.system({"systemctl", "daemon-reload"});
    }
    return c_.system({"systemctl", action, unit});
  }

  Error Run() override { return detail::RunUntilSignal(c_.program); }

 private:
  detail::ServiceContext c_;
};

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
      auto text = SysVScriptText(def, exe.value(), c_.root);
      if (!text.ok()) return text.error();
      if (Error err = detail::WriteServiceFile(path, text.value(), 0755); !err.ok()) return err;
      Error err;
      if (ToolPresent("update-rc.d"))
        err = c_.system({"update-rc.d", def.Name, "defaults"});
      else if (ToolPresent("chkconfig"))
        err = c_.system({"chkconfig", "--add", def.Name});
      if (!err.ok()) (void)RemoveFile(path);
      return err;
    }
    if (!detail::IsControlAction(action)) return detail::UnknownAction(action);
    if (!detail::PathExists(path)) return NotInstalled(path);
    if (action == "uninstall") {
      // A script removed while its agent runs would leave no way to stop the agent.
      if (Error err = c_.script({path, "stop"}); !err.ok()) return err;
      if (ToolPresent("update-rc.d")) {
        if (Error err = c_.system({"update-rc.d", "-f", def.Name, "remove"}); !err.ok()) return err;
      } else if (ToolPresent("chkconfig")) {
        if (Error err = c_.system({"chkconfig", "--del", def.Name}); !err.ok()) return err;
      }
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
  if (Error err = detail::CheckServiceText(definition, executable); !err.ok()) return err;
  std::string exec = CommandLine(definition, executable, SystemdWord);
  // The pid file is what log rotation signals; the name is a plain file name (checked above).
  std::string pid_file = "/run/" + definition.Name + ".pid";
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + SystemdValue(definition.Description) + "\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n";
  text += "\n[Service]\n";
  text += "ExecStart=" + exec + "\n";
  text += "ExecStartPost=/bin/sh -c 'echo $$MAINPID >" + SystemdValue(pid_file) + "'\n";
  text += "ExecReload=/bin/kill -HUP $MAINPID\n";
  text += "ExecStopPost=/bin/rm -f " + SystemdValue(pid_file) + "\n";
  text += "Restart=always\n";
  text += "RestartSec=10\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

Result<std::string> SysVScriptText(const ServiceDefinition& definition, const std::string& executable,
                                   const std::string& root) {
  if (Error err = detail::CheckServiceText(definition, executable); !err.ok()) return err;
  std::string command = CommandLine(definition, executable, ShellWord);
  const std::string& name = definition.Name;
  std::string short_description = definition.DisplayName.empty() ? name : definition.DisplayName;
  std::string t;
  t += "#!/bin/sh\n";
  t += "# chkconfig: 2345 99 01\n";
  t += "# description: " + definition.Description + "\n";
  t += "### BEGIN INIT INFO\n";
  t += "# Provides:          " + name + "\n";
  t += "# Required-Start:    $local_fs $network $remote_fs $syslog\n";
  t += "# Required-Stop:     $local_fs $network $remote_fs $syslog\n";
  t += "# Default-Start:     2 3 4 5\n";
  t += "# Default-Stop:      0 1 6\n";
  t += "# Short-Description: " + short_description + "\n";
  t += "# Description:       " + definition.Description + "\n";
  t += "### END INIT INFO\n\n";
  t += "name=" + ShellWord(name) + "\n";
  t += "pid_file=" + ShellWord(detail::UnderRoot(root, "/var/run/" + name + ".pid")) + "\n";
  t += "stdout_log=" + ShellWord(detail::UnderRoot(root, "/var/log/" + name + ".out")) + "\n";
  t += "stderr_log=" + ShellWord(detail::UnderRoot(root, "/var/log/" + name + ".err")) + "\n";
  t += R"SH(
pause() {
  sleep 0.1 2>/dev/null || sleep 1
}

# True while the process of the pid file runs; one that ended but was not yet collected by its
# parent does not count.
is_running() {
  [ -f "$pid_file" ] || return 1
  pid=$(cat "$pid_file" 2>/dev/null)
  [ -n "$pid" ] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  if [ -r "/proc/$pid/stat" ]; then
    state=$(sed 's/^.*) //' "/proc/$pid/stat" | cut -c1)
    [ "$state" != Z ] || return 1
  fi
  return 0
}

do_start() {
  if is_running; then
    echo "$name is already running"
    return 0
  fi
  mkdir -p "$(dirname "$pid_file")" "$(dirname "$stdout_log")"
  echo "Starting $name"
)SH";
  t += "  " + command + " \\\n    </dev/null >>\"$stdout_log\" 2>>\"$stderr_log\" &\n";
  t += R"SH(  echo $! >"$pid_file"
  i=0
  while [ $i -lt 10 ]; do
    pause
    i=$((i + 1))
  done
  if ! is_running; then
    echo "Unable to start $name, see $stdout_log and $stderr_log"
    rm -f "$pid_file"
    return 1
  fi
  return 0
}

do_stop() {
  if ! is_running; then
    echo "$name is not running"
    rm -f "$pid_file"
    return 0
  fi
  echo "Stopping $name"
  kill "$(cat "$pid_file")"
  i=0
  while is_running && [ $i -lt 300 ]; do
    pause
    i=$((i + 1))
  done
  if is_running; then
    echo "Unable to stop $name; it may still be shutting down"
    return 1
  fi
  rm -f "$pid_file"
  return 0
}

case "$1" in
  start)
    do_start
    ;;
  stop)
    do_stop
    ;;
  restart)
    do_stop && do_start
    ;;
  reload|force-reload)
    # The agent reopens its log file on SIGHUP and runs on.
    if ! is_running; then
      echo "$name is not running"
      exit 7
    fi
    echo "Reloading $name"
    kill -HUP "$(cat "$pid_file")"
    ;;
  status)
    if is_running; then
      echo "$name is running (pid $(cat "$pid_file"))"
      exit 0
    fi
    if [ -f "$pid_file" ]; then
      echo "$name is not running but its pid file exists"
      exit 1
    fi
    echo "$name is not running"
    exit 3
    ;;
  *)
    echo "Usage: $0 {start|stop|restart|reload|force-reload|status}"
    exit 2
    ;;
esac
)SH";
  return t;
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
