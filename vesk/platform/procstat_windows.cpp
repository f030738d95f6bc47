// Resource figures of the running process from the Windows process APIs.
#include "vesk/platform/windows_util.h"

#include <psapi.h>

#include "vesk/platform/procstat.h"

namespace vesk::platform {

namespace {

double Seconds100ns(const FILETIME& t) {
  return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats st;
  HANDLE self = ::GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    st.cpu_seconds = Seconds100ns(kernel) + Seconds100ns(user);
    // FILETIME counts from 1601-01-01; the Unix epoch is 11644473600 seconds later.
    st.start_time_seconds = Seconds100ns(created) - 11644473600.0;
  }
  PROCESS_MEMORY_COUNTERS_EX mem{};
  if (::GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem)) {
    st.resident_bytes = static_cast<double>(mem.WorkingSetSize);
    st.virtual_bytes = static_cast<double>(mem.PrivateUsage);
  }
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles)) st.open_fds = static_cast<double>(handles);
  // A process may hold up to 2^24 handles.
  st.max_fds = 16777216.0;
  return st;
}

}  // namespace vesk::platform
