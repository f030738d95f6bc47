// The calendar calls of the base layer under fixed time zones: the offset from UTC on every
// system (Windows has no tm_gmtoff) and the RFC 3339 text built from it.
#include "vesk/base/system.h"
#include "vesk/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "vesk/base/format.h"

namespace vesk {
namespace {

void SetZone(const char* tz) {
#if defined(_WIN32)
  ::_putenv_s("TZ", tz);
  ::_tzset();
#else
  ::setenv("TZ", tz, 1);
  ::tzset();
#endif
}

class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (had_) saved_ = tz;
  }
  void TearDown() override {
#if defined(_WIN32)
    ::_putenv_s("TZ", had_ ? saved_.c_str() : "");
    ::_tzset();
#else
    if (had_)
      ::setenv("TZ", saved_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
#endif
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST_F(FixedZone, OffsetAndRfc3339Text) {
  struct Case {
    const char* tz;
    long offset;
    std::string rfc3339;  // of 2024-01-02 03:04:05 UTC
  };
  const Case cases[] = {
      {"UTC0", 0, "2024-01-02T03:04:05Z"},
      {"ABC-01:30", 5400, "2024-01-02T04:34:05+01:30"},
      {"ABC+05", -18000, "2024-01-01T22:04:05-05:00"},
  };
  const std::time_t t = 1704164645;  // 2024-01-02 03:04:05 UTC
  for (const Case& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(UtcOffset(t), c.offset) << c.tz;
    EXPECT_EQ(Rfc3339Local(t), c.rfc3339) << c.tz;
    const std::tm utc = UtcTime(t);
    EXPECT_EQ(utc.tm_hour, 3) << c.tz;
    EXPECT_EQ(LocalTime(t).tm_min, (4 + c.offset / 60 % 60 + 60) % 60) << c.tz;
  }
}

// The long form of a file's modification time: the fraction without its trailing zeros, none
// for a whole second, and the text of each second in each zone, also when the same second
// comes again with another fraction.
TEST_F(FixedZone, LongLocalTimeText) {
  struct Case {
    const char* tz;
    int64_t seconds, nanoseconds;
    std::string text;
  };
  const Case cases[] = {
      {"UTC0", 1704164645, 0, "2024-01-02 03:04:05 +0000 UTC"},
      {"UTC0", 1704164645, 120000000, "2024-01-02 03:04:05.12 +0000 UTC"},
      {"UTC0", 1704164645, 1, "2024-01-02 03:04:05.000000001 +0000 UTC"},
      {"UTC0", 1704164646, 999999999, "2024-01-02 03:04:06.999999999 +0000 UTC"},
      {"UTC0", 1704164645, 500, "2024-01-02 03:04:05.0000005 +0000 UTC"},
      {"ABC-01:30", 1704164700, 0, "2024-01-02 04:35:00 +0130 ABC"},
      {"ABC-01:30", 1704164700, 7, "2024-01-02 04:35:00.000000007 +0130 ABC"},
      {"ABC+05", 1704164701, 100000000, "2024-01-01 22:05:01.1 -0500 ABC"},
      {"ABC+05", 0, 0, "1969-12-31 19:00:00 -0500 ABC"},
  };
  for (const Case& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(LongLocalTime(c.seconds, c.nanoseconds), c.text) << c.tz << " " << c.seconds << "." << c.nanoseconds;
  }
}

}  // namespace
}  // namespace vesk
