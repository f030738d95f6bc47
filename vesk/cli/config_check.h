// `vesk config check FILE...`: reads configuration files the way the agent would, logs in and
// says, one line per finding, what the agent would ignore, replace or skip. Creates nothing, on
// the cluster or locally. Called on the main thread by the entry.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vesk {

// Checks each file in turn and writes its findings to `out`, each line starting with the file's
// path. Returns 0 when every file loads, logs in and has every folder usable; 1 when a file
// cannot be loaded, its login fails or one of its folders would be skipped.
int ConfigCheck(const std::vector<std::string>& files, std::ostream& out);

}  // namespace vesk
