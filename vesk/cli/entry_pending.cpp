// TEMPORARY: stand-ins for routines other subsystems provide, so that the executable links
// until they land. Each one says it is not available and returns. Delete this file once the
// real definitions are on the main branch.
#include <cstdio>

#include "vesk/folder/driver.h"
#include "vesk/maint/purge.h"

namespace vesk {

namespace {
void NotAvailable(const char* what) { std::printf("%s: not available in this build\n", what); }
}  // namespace

void RunConfigFile(const std::string&, const std::string&, const std::string&, const std::string&) {
  NotAvailable("RunConfigFile");
}

int PurgeDedup(const std::string&, const std::string&, const std::string&, const std::string&) {
  NotAvailable("PurgeDedup");
  return 1;
}

}  // namespace vesk
