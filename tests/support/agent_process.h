// The built agent (VESK_BINARY) running as a process of its own against the local Swift, the
// way an operator runs it: one configuration file with one folder of a few files, a container
// pair of the test's own (removed at the end), a log file, and the metrics endpoint on a free
// port. Used from one test thread; call after VESK_REQUIRE_LOCAL_SWIFT().
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/support.h"
#include "vesk/base/error.h"

namespace vesk::test {

struct AgentOptions {
  std::string log_level = "INFO";
  std::string checker_interval = "5m";
  int files = 3;  // files written into the folder before the start
};

class AgentProcess {
 public:
  explicit AgentProcess(AgentOptions options = {});
  ~AgentProcess();  // stops the agent, removes the containers
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Writes the folder and the configuration and starts the agent.
  [[nodiscard]] Error Start();
  // Waits until the endpoint serves the folder's samples; its body then, or an error.
  [[nodiscard]] Result<std::string> WaitForFolderSamples(int seconds = 60);
  // Sends SIGTERM and waits for the end (SIGKILL after 10 s); the exit status.
  int Stop() { return process_.Stop(); }
  bool Alive() { return process_.Alive(); }

  pid_t pid() const { return process_.pid(); }
  int exporter_port() const { return port_; }
  const std::string& container() const { return container_; }
  const std::string& folder() const { return folder_; }
  std::string log_path() const { return dir_ / "vesk.log"; }
  // What the agent printed on its standard output and error.
  std::string Output() const { return ReadFile(dir_ / "agent.out"); }

 private:
  AgentOptions options_;
  TempDir dir_;
  std::string folder_;
  std::string config_;
  std::string container_;
  int port_ = 0;
  BackgroundProgram process_;
};

// A TCP port on the loopback address that was free a moment ago.
int FreePort();

}  // namespace vesk::test
