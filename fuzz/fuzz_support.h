// Shared by the fuzz targets: an invariant check that stops the run with a message (libFuzzer
// then saves the input), and a quiet log (lines go to /dev/null instead of standard error).
#pragma once

#include <cstdio>
#include <cstdlib>

#include "vesk/base/log.h"

#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace vesk::fuzz {

// Opens the process log on /dev/null once, so that parsers' log lines cost little.
inline void QuietLog() {
  static const bool once = [] {
    log::LogInit("/dev/null", "info");
    return true;
  }();
  (void)once;
}

}  // namespace vesk::fuzz
