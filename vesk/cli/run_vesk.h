// The agent run's dispatch: at most one maintenance command, else the metrics exporter and one
// folder service per configuration file. AgentRun runs on the thread that calls Dispatch and
// owns the threads it starts.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vesk/cli/settings.h"

namespace vesk {

// The routines the agent run calls; the production set calls the real subsystems.
struct AgentCalls {
  std::function<int()> Update;  // returns the exit status
  std::function<int(const std::string& configpath, const std::string& logfile, const std::string& loglevel,
                    const std::string& flag)>
      PurgeDedup;
  std::function<void(const std::string& port)> InitPrometheus;
  std::function<void(const std::string& configpath, const std::string& logfile, const std::string& loglevel,
                     const std::string& password)>
      RunConfigFile;
  std::function<void(std::chrono::seconds)> Pause;  // between folder-service starts

  static AgentCalls Production();
};

// True when `text` is a decimal integer: an optional sign, then digits, within 64 bits.
bool ParsesAsDecimal(const std::string& text);

class AgentRun {
 public:
  explicit AgentRun(AgentCalls calls) : calls_(std::move(calls)) {}
  ~AgentRun();  // joins the threads it started
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // Runs the agent for `s` and returns the exit status (always 0) once the maintenance command
  // or every folder service has returned. The exporter thread is not waited for.
  int Dispatch(const Settings& s);

 private:
  AgentCalls calls_;
  std::thread exporter_;
  std::vector<std::thread> folders_;
};

}  // namespace vesk
