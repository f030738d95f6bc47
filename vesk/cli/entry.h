// Process entry: service definition, default paths, the `config` and `service` commands, and
// the agent run. Called once from main on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/platform/service.h"

namespace vesk {

// Runs the program for the given argument list and returns the process exit status
// (most paths end the process themselves).
int VeskMain(int argc, char** argv);

// The agent run: options, then one maintenance command or the folder services. Never returns.
[[noreturn]] void run_vesk();

// The service actions, in the order the invalid-action message lists them.
extern const std::vector<std::string> ServiceActions;

// True when `str` equals one of the first `count` entries of `list`.
bool find_element(const std::string& str, const std::vector<std::string>& list, int count);

// Writes the configuration template to `path` unless something already exists there.
// Prints what it did not do to standard output.
void GenConfig(const std::string& path);
// The same with the template read by `read_template`; when it fails, nothing is written.
void GenConfig(const std::string& path, const std::function<Result<std::string>()>& read_template);

// The service definition handed to the service manager (no arguments yet).
std::shared_ptr<platform::ServiceDefinition> NewServiceDefinition();

// Default configuration and log paths of a platform, the state folder (the checkers' hash
// cache), and the folders to create for them.
struct DefaultPaths {
  std::string config;
  std::string log;
  std::string state;
  std::vector<std::string> folders;  // created with mode 0755 (the state folder 0700), errors ignored
  bool ok = true;                    // false: the home folder is unknown (darwin)
  std::string error;                 // why the home folder is unknown
};

// Settles the default paths for `platform` ("linux", "freebsd", "windows", "darwin", other).
// `home` answers the current user's home folder, or "" with an error text.
DefaultPaths SettleDefaultPaths(const std::string& platform, const std::string& exeFolder,
                                const std::function<std::string(std::string*)>& home);

// The state folder of the running platform (empty where there is none).
std::string DefaultStateFolder();

// Creates `path` and its missing parents with `mode` (before the file-creation mask).
// Errors are ignored.
void MakeFolders(const std::string& path, unsigned mode);

// The object the service manager drives: Start runs the agent on a thread this object owns
// and returns at once; Stop closes the exit signal. Called by the service manager's threads.
class program : public platform::ServiceProgram {
 public:
  explicit program(std::function<void()> body);
  ~program() override;  // joins the run thread (in production the object lives until exit)
  Error Start() override;
  Error Stop() override;
  // Reopens the log file at its path (log rotation); the agent runs on.
  Error Reload() override;
  void run();
  // True once Stop closed the exit signal.
  bool Stopped() const;

 private:
  std::function<void()> body_;
  mutable std::mutex mu_;  // guards exit_, closed_ and thread_
  bool exit_ = false;      // the exit signal exists (created by Start)
  bool closed_ = false;    // ... and was closed by Stop
  std::thread thread_;
};

using ServiceManagerFactory = std::function<Result<std::unique_ptr<platform::ServiceManager>>(
    platform::ServiceProgram*, std::shared_ptr<platform::ServiceDefinition>)>;

// What the entry takes from the system; tests replace parts of it. Unset fields mean the
// running system's own answer.
struct EntryHooks {
  std::string platform;                       // lower-case platform name
  std::optional<std::string> exe_folder;      // folder of the running executable
  std::optional<DefaultPaths> paths;          // default paths and folders to create
  ServiceManagerFactory new_service_manager;  // the service manager
  std::function<void()> run_agent;            // the agent run (run_vesk)
};

// The entry over an argument list (program name first). Returns the exit status; the agent run
// itself ends the process.
int RunEntry(const std::vector<std::string>& args, const EntryHooks& hooks);

}  // namespace vesk
