// Process entry: service definition, default paths, the `config` and `service` commands, and
// the agent run. Called once from main on the main thread.
#pragma once

namespace vesk {

// Runs the program for the given argument list and returns the process exit status
// (most paths end the process themselves).
int VeskMain(int argc, char** argv);

// The agent run: options, then one maintenance command or the folder services. Never returns.
[[noreturn]] void run_vesk();

}  // namespace vesk
