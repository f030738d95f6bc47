/*
 * Turns a signed count of nanoseconds into short text, using a single unit below one second and
 * splitting off minutes and hours above it, with the sign put in front last.
 */
#include "vesk/base/duration.h"

namespace vesk {

std::string DurationString(Duration dur) {
  // Mirrors the usual h/m/s rendering: largest units first, fraction on the smallest.
  int64_t d = dur.ns;
  if (d == 0) return "0s";
  bool neg = d < 0;
  // The smallest int64_t has no positive counterpart, so one is added before negating and again
  // once the value is unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  auto frac = [](uint64_t v, int prec, std::string& tail) {
    // Writes v / 10^prec with trailing zeros dropped; returns the integer part.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      // Digits come from the right, and print stays on after the first non-zero one, so inner
      // zeros survive. 1500000 with prec 6 gives the tail ".5ms" and returns 1.
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) tail = "." + digits + tail;
    return v;
  };
  std::string out;
  if (u < 1000000000ULL) {
    int prec = 0;
    std::string unit;
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string tail = unit;
    uint64_t ip = frac(u, prec, tail);
    out = std::to_string(ip) + tail;
  } else {
    std::string tail = "s";
    uint64_t secs = frac(u, 9, tail);
    out = std::to_string(secs % 60) + tail;
    uint64_t mins = secs / 60;
    if (mins > 0) {
      // For 3723 seconds, 3 remain, then 62 minutes split into 2 and 1 hour: "1h2m3s".
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace vesk
