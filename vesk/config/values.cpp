// Duration texts ("5m", "1h30m", "60d") to seconds and size texts ("100MB") to bytes.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "vesk/base/strings.h"
#include "vesk/config/config.h"

namespace vesk {
namespace {

int64_t UnitSeconds(char32_t c) {
  switch (c) {
    case 'y':
      return 31536000;
    case 'w':
      return 604800;
    case 'd':
      return 86400;
    case 'h':
      return 3600;
    case 'm':
      return 60;
    case 's':
      return 1;
    default:
      return 0;
  }
}

}  // namespace

int64_t time_to_seconds(const std::string& text) {
  // Positions are byte offsets of characters; a number is the text from its first digit to the
  // last digit seen before a unit letter.
  bool open = false;
  size_t first = 0, last = 0;
  int64_t sum = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t pos = i;
    char32_t c = NextCodePoint(text, i);
    if (c >= '0' && c <= '9') {
      if (!open) {
        open = true;
        first = pos;
      }
      last = pos;
      continue;
    }
    char32_t lower = (c < 0x80) ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c;
    int64_t unit = UnitSeconds(lower);
    if (unit == 0) continue;
    if (!open) continue;
    std::string number = text.substr(first, last - first + 1);
    bool digits_only = !number.empty();
    for (char ch : number) digits_only = digits_only && (ch >= '0' && ch <= '9');
    // A component beyond the signed 64-bit range counts 0, like one that is not a number.
    if (digits_only) {
      errno = 0;
      char* end = nullptr;
      long long n = std::strtoll(number.c_str(), &end, 10);
      int64_t seconds = 0, total = 0;
      if (errno == 0 && !__builtin_mul_overflow(static_cast<int64_t>(n), unit, &seconds) &&
          !__builtin_add_overflow(sum, seconds, &total))
        sum = total;
    }
    open = false;
  }
  return sum;
}

SizeResult ParseSize(const std::string& text) {
  static const char* kError =
      "byte quantity must be a positive integer with a unit of measurement like M, MB, MiB, G, GiB, or GB";
  std::string s(TrimSpace(text));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t letter = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(s[i]))) {
      letter = i;
      break;
    }
  }
  if (letter == std::string::npos || letter == 0) return {0, kError};
  std::string num = s.substr(0, letter);
  std::string unit = s.substr(letter);
  // A decimal number with an optional fraction; nothing else (no blanks, no sign, no exponent).
  bool seen_digit = false, seen_dot = false;
  for (char c : num) {
    if (c >= '0' && c <= '9')
      seen_digit = true;
    else if (c == '.' && !seen_dot)
      seen_dot = true;
    else
      return {0, kError};
  }
  if (!seen_digit) return {0, kError};
  double value = std::strtod(num.c_str(), nullptr);
  if (!(value > 0)) return {0, kError};
  double mult = 0;
  if (unit == "B")
    mult = 1;
  else if (unit == "K" || unit == "KB" || unit == "KIB")
    mult = 1024.0;
  else if (unit == "M" || unit == "MB" || unit == "MIB")
    mult = 1048576.0;
  else if (unit == "G" || unit == "GB" || unit == "GIB")
    mult = 1073741824.0;
  else if (unit == "T" || unit == "TB" || unit == "TIB")
    mult = 1099511627776.0;
  else
    return {0, kError};
  double bytes = std::trunc(value * mult);
  if (!(bytes < 18446744073709551616.0)) return {0, kError};  // beyond 64 bits: no size
  return {static_cast<uint64_t>(bytes), ""};
}

}  // namespace vesk
