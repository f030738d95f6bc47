// Resource figures of the running process on macOS (proc_pidinfo, task_info) and FreeBSD
// (sysctl KERN_PROC_PID).
#include <sys/resource.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#include <mach/mach.h>
#elif defined(__FreeBSD__)
#include <sys/user.h>
#endif

#include "vesk/platform/procstat.h"

namespace vesk::platform {
namespace {

// 2 s and 500000 us give 2.5.
double Seconds(const struct timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

}  // namespace

// Every figure is assigned only after its own query succeeded, so one failing call leaves its
// fields empty and the others intact. The CPU time and the descriptor limit come from calls both
// systems share; the rest is read per system.
ProcessStats ReadProcessStats() {
  ProcessStats st;
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) st.cpu_seconds = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  struct rlimit rl {};
  // Without a limit rlim_cur is RLIM_INFINITY, which comes out as a very large number rather than
  // as an absent figure.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) st.max_fds = static_cast<double>(rl.rlim_cur);

#if defined(__APPLE__)
  mach_task_basic_info_data_t info{};
  // Passed in as the capacity of info, counted in machine words rather than bytes; task_info
  // writes back how much it filled.
  mach_msg_type_number_t count = MACH_TASK_BASIC_INFO_COUNT;
  if (::task_info(::mach_task_self(), MACH_TASK_BASIC_INFO, reinterpret_cast<task_info_t>(&info), &count) ==
      KERN_SUCCESS) {
    st.resident_bytes = static_cast<double>(info.resident_size);
    st.virtual_bytes = static_cast<double>(info.virtual_size);
  }
  const pid_t pid = ::getpid();
  struct proc_bsdinfo bsd {};
  // The call returns the number of bytes it filled in, so only a full structure is believed.
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bsd, sizeof bsd) == static_cast<int>(sizeof bsd))
    st.start_time_seconds = static_cast<double>(bsd.pbi_start_tvsec) + bsd.pbi_start_tvusec / 1e6;
  // The descriptor table: its size in bytes first, then the table itself.
  int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes > 0) st.open_fds = static_cast<double>(bytes / PROC_PIDLISTFD_SIZE);
#elif defined(__FreeBSD__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(::getpid())};
  struct kinfo_proc kp {};
  size_t len = sizeof kp;
  // sysctl stores the length it wrote in len; a size other than this structure's means the fields
  // cannot be relied on, and all four are left out.
  if (::sysctl(mib, 4, &kp, &len, nullptr, 0) == 0 && len == sizeof kp) {
    // ki_rssize counts pages, ki_size bytes: 1000 pages of 4096 bytes give 4096000.
    st.resident_bytes = static_cast<double>(kp.ki_rssize) * static_cast<double>(::getpagesize());
    st.virtual_bytes = static_cast<double>(kp.ki_size);
    st.start_time_seconds = Seconds(kp.ki_start);
    st.open_fds = static_cast<double>(kp.ki_numfds);
  }
#endif
  return st;
}

}  // namespace vesk::platform
