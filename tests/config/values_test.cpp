// Duration texts to seconds and size texts to bytes.
#include <gtest/gtest.h>

#include "vesk/config/config.h"

namespace vesk {
namespace {

struct SecondsCase {
  std::string text;
  int64_t seconds;
};

TEST(TimeToSeconds, WorkedValues) {
  const SecondsCase cases[] = {
      {"5m", 300},
      {"1d", 86400},
      {"60d", 5184000},
      {"1h30m", 5400},
      {"2W", 1209600},
      {"10 s", 10},  // the blank lies outside the digits
      {"1.5h", 0},   // 1.5 is not an integer
      {"-5s", 5},    // the sign is ignored
      {"10", 0},     // no unit
      {"", 0},
      {"m", 0},
      {"10s5", 10},  // digits after the last unit are ignored
      {"1y2w3d4h5m6s", 31536000 + 1209600 + 259200 + 14400 + 300 + 6},
      {"h5", 0},
      {"5x3s", 0},  // 5x3 is one number that is not an integer
      {"30M", 1800},
      {"30m", 1800},
      {"1Y", 31536000},
      {"m5s", 5},     // a unit before any digit is ignored
      {"1s1s1s", 3},  // repeated units add up
      {"5é2s", 0},    // a multi-byte character between digits still spoils the number
      {"5ém", 300},   // ... but outside the digits it is ignored
      {"0s", 0},
      // Beyond the signed 64-bit range the component counts 0.
      {"99999999999999999999s", 0},
      {"9223372036854775807y", 0},
      {"9223372036854775807y5s", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(time_to_seconds(c.text), c.seconds) << '"' << c.text << '"';
}

struct SizeCase {
  std::string text;
  bool ok;
  uint64_t bytes;
};

TEST(ParseSize, WorkedValues) {
  const std::string kError =
      "byte quantity must be a positive integer with a unit of measurement like M, MB, MiB, G, GiB, or GB";
  const SizeCase cases[] = {
      {"100MB", true, 104857600},
      {"1.5gb", true, 1610612736},
      {"512KiB", true, 524288},
      {"1B", true, 1},
      {"0MB", false, 0},
      {"100", false, 0},
      {"100 MB", false, 0},
      {"5PB", false, 0},
      {"2t", true, 2199023255552},
      {"  100M  ", true, 104857600},  // surrounding blanks are trimmed
      {"1k", true, 1024},
      {"1kb", true, 1024},
      {"3G", true, 3221225472},
      {"1TiB", true, 1099511627776},
      {"MB", false, 0},    // no number
      {"-1MB", false, 0},  // no sign
      {"1.2.3MB", false, 0},
      {"1e3MB", false, 0},  // the first letter starts the unit
      {"1MBs", false, 0},
      {"", false, 0},
      {"0.5K", true, 512},
      {"1.0000001B", true, 1},  // truncated toward zero
      {"16777216T", false, 0},  // 2^64 bytes: beyond the range
  };
  for (const auto& c : cases) {
    SizeResult r = ParseSize(c.text);
    if (c.ok) {
      EXPECT_EQ(r.error, "") << '"' << c.text << '"';
      EXPECT_EQ(r.bytes, c.bytes) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(r.error, kError) << '"' << c.text << '"';
    }
  }
}

}  // namespace
}  // namespace vesk
