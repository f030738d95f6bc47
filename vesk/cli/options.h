// The agent's command line: the usage text, its parse into Settings, and CmdInit, which fills
// the process-wide settings once at the start of an agent run. Called on the main thread (or
// the service's run thread) before any other routine starts; ParseOptions is pure.
#pragma once

#include <string>
#include <vector>

#include "vesk/cli/settings.h"

namespace vesk {

// The usage text in the docopt convention, byte for byte as `vesk --help` prints it.
extern const char* const kUsageText;

// The usage text of the operator's commands, `vesk verify` and `vesk restore` (a command line
// whose first argument names one of them is parsed against it; kUsageText is left as it is).
extern const char* const kCommandsUsageText;

// The "Usage:" section of kUsageText, printed on a usage error.
std::string UsageSection();

// What a command line asks for.
struct OptionsOutcome {
  enum class Kind { Run, Help, Version, UsageError };
  Kind kind = Kind::Run;
  Settings settings;    // filled when kind == Run
  std::string out;      // text for standard output (help, version, statistics folder notice)
  std::string err;      // text for standard error (usage section)
  int exit_status = 0;  // status to end with for Help, Version and UsageError
};

// Parses `args` (without the program name) against the usage text and checks the statistics
// folder. Prints nothing and never ends the process.
OptionsOutcome ParseOptions(const std::vector<std::string>& args, const std::string& version);

// The process's argument list as main received it (program name first). Set once by the entry.
void SetProcessArgs(int argc, char** argv);
const std::vector<std::string>& ProcessArgs();

// Parses the process's arguments into settings(). Help and version print to standard output and
// end the process with status 0; a usage error prints the "Usage:" section to standard error and
// ends it with status 1.
void CmdInit(const std::string& version);

}  // namespace vesk
