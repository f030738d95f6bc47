/*
 * Builds the process-wide settings on first use, with the version string already filled in.
 */
#include "vesk/cli/settings.h"

#include "vesk_build_config.h"

namespace vesk {

Settings& settings() {
  static Settings s = [] {
    Settings v;
    v.Version = VESK_VERSION_STRING;
    return v;
  }();
  return s;
}

const char* BuildVersion() { return VESK_VERSION_STRING; }

}  // namespace vesk
