#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/platform/procstat.h"

namespace vesk::platform {
namespace {

std::string ReadAll(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
std::optional<double> BootTime() {
  std::istringstream in(ReadAll("/proc/stat"));
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double v = 0;
      if (in >> v) return v;
      return std::nullopt;
    }
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats st;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  // /proc/self/stat: "pid (comm) state f4 f5 ...": the command may hold blanks and
  // parentheses, so the fields are counted from the last ")".
  std::string stat = ReadAll("/proc/self/stat");
  auto close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> f;  // f[0] is field 3 (state)
    for (std::string w; in >> w;) f.push_back(w);
    auto field = [&](size_t n) { return std::stod(f.at(n - 3)); };
    try {
      st.cpu_seconds = (field(14) + field(15)) / ticks;  // utime + stime
      st.virtual_bytes = field(23);
      st.resident_bytes = field(24) * page;
      if (auto boot = BootTime()) st.start_time_seconds = *boot + field(22) / ticks;
    } catch (...) {
      // A malformed line leaves the remaining figures out.
    }
  }

  std::error_code ec;
  double fds = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
  if (!ec) st.open_fds = fds;

  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) st.max_fds = static_cast<double>(rl.rlim_cur);
  return st;
}

}  // namespace vesk::platform
