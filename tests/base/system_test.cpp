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

}  // namespace
}  // namespace vesk
