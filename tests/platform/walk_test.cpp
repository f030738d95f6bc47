// Nanosecond status times, read from the system's own spelling of the stat fields.
#include "vesk/platform/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "tests/support/support.h"

namespace vesk::platform {
namespace {

using vesk::test::TempDir;

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(StatTimes, ModificationTimeKeepsItsNanoseconds) {
  TempDir dir;
  const std::string file = dir / "f";
  test::WriteFile(file, "x");
  // Times whose nanoseconds a seconds-only or microseconds-only read would lose or round.
  const int64_t cases[] = {1700000000123456789, 1000000000000000001, 946684800999999999};
  for (int64_t ns : cases) {
    SCOPED_TRACE(ns);
    struct timespec times[2]{};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(StatMtimeNs(StatOf(file)), ns);
  }
}

TEST(StatTimes, ChangeTimeIsTheStatusChangeNotTheModification) {
  TempDir dir;
  const std::string file = dir / "f";
  test::WriteFile(file, "x");
  struct timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 946684800;  // far in the past: the change time does not follow it
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const struct stat st = StatOf(file);
  EXPECT_EQ(StatMtimeNs(st), int64_t{946684800} * 1000000000);
  struct timespec now {};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  const int64_t now_ns = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  EXPECT_LE(StatCtimeNs(st), now_ns + 1000000000);
  EXPECT_GT(StatCtimeNs(st), now_ns - int64_t{60} * 1000000000);
}

}  // namespace
}  // namespace vesk::platform
