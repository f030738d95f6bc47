// The few system calls the base layer makes itself: writing a whole buffer to a descriptor and
// the calendar conversions. Base links nothing of ours, so it cannot reach vesk/platform; these
// live here instead, one file per system (system_posix.cpp, system_windows.cpp, chosen in this
// folder's CMakeLists.txt), and vesk/platform/file.h hands WriteAll on to the layers above.
// Everything here is safe from any thread.
#pragma once

#include <ctime>
#include <string_view>

namespace vesk {

// Writes all of `data` to `fd`, repeating short writes and writes interrupted by a signal.
// 0 when everything was written, else the errno value of the failure (EIO for a write that
// wrote nothing).
[[nodiscard]] int WriteAll(int fd, std::string_view data);

// The broken-down local or UTC time of `t`.
std::tm LocalTime(std::time_t t);
std::tm UtcTime(std::time_t t);
// Seconds east of UTC of the local time at `t` (3600 for CET, -18000 for EST).
long UtcOffset(std::time_t t);

}  // namespace vesk
