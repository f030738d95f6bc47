// Calendar time: broken-down local and UTC time and the texts the agent writes of instants.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "vesk/base/system.h"  // LocalTime, UtcTime, UtcOffset

namespace vesk {

// strftime of the local or UTC time of `t` with `pattern` (results up to 127 bytes).
std::string FormatLocalTime(std::time_t t, const char* pattern);
std::string FormatUtcTime(std::time_t t, const char* pattern);
// RFC 3339 in local time with the zone offset, "Z" for UTC: "2024-01-02T03:04:05+01:00".
std::string Rfc3339Local(std::time_t t);
// Local time as RFC 3339 without fractional seconds: 2024-05-01T12:00:00+02:00.
std::string Rfc3339Local(std::chrono::system_clock::time_point t);
// Local time in the long form: 2024-05-01 12:00:00.123456789 +0200 CEST (fraction trimmed).
// Each thread keeps the text of the last second it asked for: a zone set (tzset) while the
// process runs shows from the next other second on.
std::string LongLocalTime(int64_t seconds, int64_t nanoseconds);

}  // namespace vesk
