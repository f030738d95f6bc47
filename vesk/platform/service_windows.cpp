// Windows service manager: installs and controls the agent through the service control
// manager, and runs it under the service dispatcher or, from a console, until Ctrl+C.
#include "vesk/platform/windows_util.h"

#include <string>
#include <vector>

#include "vesk/base/format.h"
#include "vesk/platform/service_internal.h"

namespace vesk::platform {

namespace {

using win::Narrow;
using win::SystemError;
using win::Widen;

// One argument quoted so that CommandLineToArgvW reads it back unchanged.
std::wstring QuoteArgument(const std::wstring& arg) {
  // An argument without blanks or quotes passes as it is, backslashes included. An empty one must
  // be quoted as "" or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    // Backslashes are special to the parser only when a double quote follows the run, so each run
    // is counted first and written once the next character is known.
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    // Twice the run plus one: the pairs read back as the original backslashes and the odd one
    // makes the quote literal. With one backslash before a quote, three are written.
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

// Closes a service control manager handle on every way out.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  // A copy would close the same handle twice.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// State of the one service this process runs; written before the dispatcher starts.
ServiceProgram* g_program = nullptr;
std::wstring g_service_name;
HANDLE g_stop_event = nullptr;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
// Set by ServiceMain before it reports SERVICE_STOPPED, and read by Run() once the dispatcher has
// returned.
Error g_run_error;

void ReportStatus(DWORD state, DWORD exit_code) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // Stop and shutdown are accepted only while running, so the service control manager sends
  // neither during Start() or Stop() of the program.
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exit_code;
  // The pending states ask for up to 30 seconds (the hint is in milliseconds); the settled ones
  // need no hint.
  status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 30000;
  ::SetServiceStatus(g_status_handle, &status);
}

// Called on the dispatcher's thread, so it must return quickly: it reports the pending stop and
// sets the event, and ServiceMain does the actual stopping.
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ReportStatus(SERVICE_STOP_PENDING, NO_ERROR);
      ::SetEvent(g_stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The service's life, on a thread the dispatcher creates: register the handler, start the program,
// wait for the stop event, stop the program. Each state is reported through g_status_handle, so
// registration has to come first.
void WINAPI ServiceMain(DWORD, LPWSTR*) {
  g_status_handle = ::RegisterServiceCtrlHandlerExW(g_service_name.c_str(), ServiceControlHandler, nullptr);
  if (!g_status_handle) {
    g_run_error = SystemError("cannot register the service control handler", ::GetLastError());
    return;
  }
  ReportStatus(SERVICE_START_PENDING, NO_ERROR);
  if (Error err = g_program->Start(); !err.ok()) {
    g_run_error = err;
    ReportStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  // Reported only after Start() has returned, so a program's Start() must not block for as long as
  // the service runs.
  ReportStatus(SERVICE_RUNNING, NO_ERROR);
  ::WaitForSingleObject(g_stop_event, INFINITE);
  // The result is stored before SERVICE_STOPPED is reported, because that report lets the
  // dispatcher return and Run() read it.
  g_run_error = g_program->Stop();
  ReportStatus(SERVICE_STOPPED, !g_run_error.ok() ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR);
}

BOOL WINAPI ConsoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(g_stop_event);
      return TRUE;
    default:
      return FALSE;
  }
}

class WindowsManager : public ServiceManager {
 public:
  explicit WindowsManager(detail::ServiceContext context) : c_(std::move(context)) {}

  Error Control(const std::string& action) override {
    const ServiceDefinition& def = *c_.definition;
    if (Error err = detail::CheckServiceText(def, ""); !err.ok()) return err;
    // A mistyped action is refused before the service control manager is opened, which needs
    // administrator rights.
    if (action != "install" && !detail::IsControlAction(action)) return detail::UnknownAction(action);
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return SystemError("cannot open the service control manager", ::GetLastError());
    std::wstring name = Widen(def.Name);
    if (action == "install") return Install(scm.get(), name);

    ScHandle service(::OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) {
      // The code is saved at once, since a later system call may replace the thread's last error.
      DWORD code = ::GetLastError();
      if (code == ERROR_SERVICE_DOES_NOT_EXIST) return Error("service is not installed");
      return SystemError("cannot open the service", code);
    }
    if (action == "uninstall") {
      // This only marks the service for deletion; a running one disappears after it has stopped
      // and its open handles are closed.
      if (!::DeleteService(service.get())) return SystemError("cannot remove the service", ::GetLastError());
      return Error();
    }
    if (action == "start") return Start(service.get());
    if (action == "stop") return Stop(service.get());
    // The remaining action stops and then starts. Stop() also succeeds for a service that is not
    // running, so a stopped one is simply started.
    if (Error err = Stop(service.get()); !err.ok()) return err;
    return Start(service.get());
  }

  // Tries the service dispatcher first and falls back to the console. The globals are filled
  // beforehand because ServiceMain and the handlers take no context from here. The program must
  // stay alive until this returns.
  Error Run() override {
    if (!c_.program) return Error("no program to run");
    g_program = c_.program;
    g_service_name = Widen(c_.definition->Name);
    // Manual reset, initially unset: once set it stays set, so a stop request made before the wait
    // begins is not lost.
    g_stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_stop_event) return SystemError("cannot create the stop event", ::GetLastError());
    g_run_error = Error();
    SERVICE_TABLE_ENTRYW table[] = {{g_service_name.data(), ServiceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped; ServiceMain has left its result in g_run_error by
    // then.
    if (::StartServiceCtrlDispatcherW(table)) return g_run_error;
    DWORD code = ::GetLastError();
    // This code means that the process was not launched by the service control manager; any other
    // is a real failure.
    if (code != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      return SystemError("cannot connect to the service control manager", code);
    // Started from a console.
    if (!::SetConsoleCtrlHandler(ConsoleHandler, TRUE)) return SystemError("cannot watch for Ctrl+C", ::GetLastError());
    // The console handler is already in place, so Ctrl+C during Start() sets the event and the
    // wait below ends at once.
    if (Error err = g_program->Start(); !err.ok()) return err;
    ::WaitForSingleObject(g_stop_event, INFINITE);
    return g_program->Stop();
  }

 private:
  Error Install(SC_HANDLE scm, const std::wstring& name) {
    const ServiceDefinition& def = *c_.definition;
    // Any failure to open counts as not installed here; if the cause was something else,
    // CreateServiceW reports its own error.
    ScHandle existing(::OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS));
    if (existing) return Error("service is already installed");
    auto exe = detail::ServiceExecutable(def);
    if (!exe.ok()) return exe.error();
    // Control() checked the definition without a path; now the resolved executable is checked with
    // it.
    if (Error err = detail::CheckServiceText(def, exe.value()); !err.ok()) return err;
    std::wstring command = QuoteArgument(Widen(exe.value()));
    for (const auto& a : def.Arguments) command += L" " + QuoteArgument(Widen(a));
    std::wstring display = Widen(def.DisplayName.empty() ? def.Name : def.DisplayName);
    // Starts with the system, but is not started here. The null account name makes it run as
    // LocalSystem.
    ScHandle service(::CreateServiceW(scm, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
    if (!service) return SystemError("cannot create the service", ::GetLastError());

    std::wstring description = Widen(def.Description);
    SERVICE_DESCRIPTIONW desc{description.data()};
    if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
      // The error is built before DeleteService, which could overwrite the last error. Deleting
      // the new service keeps a failed install from leaving a half-configured one behind.
      Error err = SystemError("cannot set the service description", ::GetLastError());
      ::DeleteService(service.get());
      return err;
    }
    // Restart after a failure, as the other service managers do.
    SC_ACTION restart[3] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    // In seconds: after a day without a failure the count begins again at zero. The delays above
    // are in milliseconds, 10 seconds each.
    failure.dwResetPeriod = 86400;
    failure.cActions = 3;
    failure.lpsaActions = restart;
    if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
      Error err = SystemError("cannot set the service recovery actions", ::GetLastError());
      ::DeleteService(service.get());
      return err;
    }
    return Error();
  }

  // Returns once the start request is accepted, without waiting for the service to reach
  // SERVICE_RUNNING.
  static Error Start(SC_HANDLE service) {
    if (!::StartServiceW(service, 0, nullptr)) return SystemError("cannot start the service", ::GetLastError());
    return Error();
  }

  static Error Stop(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!::ControlService(service, SERVICE_CONTROL_STOP, &status)) {
      DWORD code = ::GetLastError();
      // Already stopped is the wanted outcome, not an error.
      if (code == ERROR_SERVICE_NOT_ACTIVE) return Error();
      return SystemError("cannot stop the service", code);
    }
    // ControlService filled in the first status, so a service that stopped at once is not polled.
    // Otherwise 300 polls 100 ms apart give the 30 seconds named below.
    for (int i = 0; i < 300 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
      ::Sleep(100);
      if (!::QueryServiceStatus(service, &status)) return SystemError("cannot query the service", ::GetLastError());
    }
    if (status.dwCurrentState != SERVICE_STOPPED) return Error("the service did not stop within 30 seconds");
    return Error();
  }

  detail::ServiceContext c_;
};

}  // namespace

namespace detail {

std::unique_ptr<ServiceManager> NewWindowsManager(ServiceContext context) {
  return std::make_unique<WindowsManager>(std::move(context));
}

}  // namespace detail

}  // namespace vesk::platform
