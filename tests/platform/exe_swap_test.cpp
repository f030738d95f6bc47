#include "vesk/platform/exe_swap.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/support.h"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;
using vesk::test::ReadFile;
using vesk::test::TempDir;
using vesk::test::WriteFile;

struct Files {
  TempDir dir;
  std::string exe = dir / "vesk", staged = dir / ".vesk.new", old = dir / ".vesk.old";
};

TEST(SwapExecutable, PutsTheNewFileInPlaceAndLeavesNothingElse) {
  Files f;
  WriteFile(f.exe, "old program");
  WriteFile(f.staged, "new program");
  Error err = SwapExecutable(f.staged, f.exe, f.old);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(f.exe), "new program");
  EXPECT_FALSE(fs::exists(f.staged));
  EXPECT_FALSE(fs::exists(f.old));
}

#if !defined(_WIN32)
// One rename: the old name is never needed, so nothing there can stop the swap, and at no
// moment is the executable's name missing.
TEST(SwapExecutable, OneRenameOnPosix) {
  Files f;
  WriteFile(f.exe, "old program");
  WriteFile(f.staged, "new program");
  WriteFile(f.old + "/kept", "a folder where the old program would go");
  Error err = SwapExecutable(f.staged, f.exe, f.old);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(f.exe), "new program");
  EXPECT_EQ(ReadFile(f.old + "/kept"), "a folder where the old program would go");
}
#endif

// A swap stopped between its two moves left the program under the old name only: it comes
// back. Half-written new files and old programs that no longer run are removed.
TEST(RecoverSwapLeftovers, RestoresTheProgramAndClearsTheRest) {
  struct Case {
    const char* name;
    bool exe, staged, old;
    std::string expect_exe;
  } cases[] = {
      {"stopped between the moves", false, true, true, "old program"},
      {"interrupted download", true, true, false, "current program"},
      {"previous program kept", true, false, true, "current program"},
      {"nothing left", true, false, false, "current program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    if (c.exe) WriteFile(f.exe, "current program");
    if (c.staged) WriteFile(f.staged, "half a new prog");
    if (c.old) WriteFile(f.old, "old program");
    RecoverSwapLeftovers(f.staged, f.exe, f.old);
    EXPECT_EQ(ReadFile(f.exe), c.expect_exe);
    EXPECT_FALSE(fs::exists(f.staged));
    EXPECT_FALSE(fs::exists(f.old));
  }
}

}  // namespace
}  // namespace vesk::platform
