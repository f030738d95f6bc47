// The self-update command: checks the release endpoint, refuses while an agent runs here,
// asks for confirmation on standard input and swaps in the verified new executable.
// Runs in the foreground on the calling thread.
#pragma once

#include <iosfwd>
#include <string>

namespace vesk {

// The interactive command with the build's endpoint, reading the answer from standard input
// and printing to standard output.
void Update();

}  // namespace vesk
