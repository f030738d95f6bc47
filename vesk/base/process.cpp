/*
 * Flushes the C++ streams, then C stdio, and exits without atexit handlers.
 */
#include "vesk/base/process.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace vesk {

void EndProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vesk
