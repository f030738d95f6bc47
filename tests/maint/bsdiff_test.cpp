/*
 * Checks `ApplyBsdiffPatch` with patches made by the installed bsdiff tool; the tests skip when
 * the tools are absent. Pairs of old and new bytes come from seeded generators and the running
 * executable, go through a temporary directory to the tool, and the patch is read back and applied
 * in memory. Intact patches must give the new bytes, the same as bspatch does. Copies of an intact
 * patch are then cut short or get header fields overwritten through `PutOffset`, and must end in
 * an error. The last test covers the size limit passed by the caller.
 */
#include "vesk/maint/bsdiff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>

#include "tests/support/shell_support.h"
#include "tests/support/support.h"
#include "vesk/base/format.h"
#include "vesk/maint/update_fetch.h"

namespace vesk {
namespace {

using update_detail::MaxNewExecutableSize;
using vesk::test::ReadFile;
using vesk::test::TempDir;
using vesk::test::WriteFile;

// No bound of the caller's: what the format alone allows.
constexpr size_t kNoLimit = SIZE_MAX;

bool HaveBsdiffTools() { return vesk::test::HaveTool("bsdiff") && vesk::test::HaveTool("bspatch"); }

int RunCommand(const std::string& command) { return vesk::test::RunShell(command).status; }

// Good for paths without a single quote, which would end the shell word early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The C++ standard fixes the sequence `mt19937` gives for a seed, so a failing case can be
// repeated with the same bytes.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Text-like content so that bsdiff finds long approximate matches.
std::string Lines(size_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out;
  // The plain remainder gives the same text with each standard library, whereas the results of
  // `uniform_int_distribution` may differ between them.
  for (size_t i = 0; i < count; ++i)
    out += "line " + std::to_string(i) + " value " + std::to_string(gen() % 1000) + "\n";
  return out;
}

// Mixes the kinds of change a patch has to express: single bytes altered in place, an insertion
// that shifts what follows, a removal and a new tail. XOR with a nonzero value guarantees that
// each byte touched differs. The result is 3000 - 1500 + 13 = 1513 bytes longer than the input,
// whatever its length.
std::string Edited(std::string s) {
  for (size_t i = 100; i < s.size(); i += 997) s[i] = static_cast<char>(s[i] ^ 0x5a);
  s.insert(s.size() / 3, RandomBytes(3000, 9));
  s.erase(s.size() / 2, 1500);
  s += "appended tail";
  return s;
}

struct PatchCase {
  const char* name;
  std::string old_bytes;
  std::string new_bytes;
};

std::vector<PatchCase> Cases() {
  // Real machine code as input, capped at 400 KiB to bound the work bsdiff has to do.
  std::string exe = ReadFile("/proc/self/exe").substr(0, 400 * 1024);
  std::string text = Lines(20000, 1);
  std::string random = RandomBytes(64 * 1024, 2);
  return {
      {"identical", text, text},
      // (the reference tool cannot map empty files)
      {"one-byte old", "x", Lines(50, 3)},
      {"one-byte new", Lines(50, 4), "y"},
      {"text edited", text, Edited(text)},
      {"random edited", random, Edited(random)},
      {"unrelated", RandomBytes(50000, 5), RandomBytes(70000, 6)},
      {"executable edited", exe, Edited(exe)},
  };
}

// Our patcher gives the bytes the reference bspatch gives, for patches the reference bsdiff made.
TEST(Bsdiff, AppliesReferencePatchesLikeReferenceBspatch) {
  if (!HaveBsdiffTools()) GTEST_SKIP() << "bsdiff/bspatch are not installed";
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "old", c.old_bytes);
    WriteFile(dir / "new", c.new_bytes);
    ASSERT_EQ(RunCommand("bsdiff " + Quote(dir / "old") + " " + Quote(dir / "new") + " " + Quote(dir / "patch")), 0);
    // bspatch takes its output file before the patch, unlike bsdiff, which takes the patch last as
    // its output.
    ASSERT_EQ(RunCommand("bspatch " + Quote(dir / "old") + " " + Quote(dir / "reference") + " " + Quote(dir / "patch")),
              0);
    std::string patch = ReadFile(dir / "patch");
    // Stops here if the installed bsdiff writes another container format, as the results below
    // would then say nothing about the patcher.
    ASSERT_EQ(patch.substr(0, 8), "BSDIFF40");
    auto ours = ApplyBsdiffPatch(c.old_bytes, patch, kNoLimit);
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    std::string reference = ReadFile(dir / "reference");
    EXPECT_EQ(ours.value().size(), reference.size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print hundreds of kilobytes of binary
    // data.
    EXPECT_TRUE(ours.value() == reference);
    EXPECT_TRUE(ours.value() == c.new_bytes);
  }
}

// Writes a header number the way the format stores it: eight bytes, lowest first, holding the
// magnitude, with the sign in the top bit of the last byte. It isn't two's complement: -5 becomes
// 05, six zero bytes, 80. The string must already reach to `at + 8`, and `v` must not be
// INT64_MIN, whose negation overflows.
void PutOffset(std::string& s, size_t at, int64_t v) {
  uint64_t m = static_cast<uint64_t>(v < 0 ? -v : v);
  for (int i = 0; i < 8; ++i) {
    s[at + i] = static_cast<char>(m & 0xff);
    m >>= 8;
  }
  if (v < 0) s[at + 7] = static_cast<char>(s[at + 7] | 0x80);
}

// Damaged patches end in an error, never in reads or writes outside the buffers.
TEST(Bsdiff, DamagedPatchesAreErrors) {
  if (!HaveBsdiffTools()) GTEST_SKIP() << "bsdiff/bspatch are not installed";
  TempDir dir;
  std::string old_bytes = Lines(3000, 7);
  std::string new_bytes = Edited(old_bytes);
  WriteFile(dir / "old", old_bytes);
  WriteFile(dir / "new", new_bytes);
  ASSERT_EQ(RunCommand("bsdiff " + Quote(dir / "old") + " " + Quote(dir / "new") + " " + Quote(dir / "patch")), 0);
  const std::string good = ReadFile(dir / "patch");
  // The undamaged patch has to apply first; otherwise the errors below could have a cause other
  // than the damage.
  ASSERT_TRUE(ApplyBsdiffPatch(old_bytes, good, kNoLimit).ok());

  struct Damage {
    const char* name;
    std::string patch;
  };
  std::vector<Damage> damaged;
  damaged.push_back({"empty", ""});
  // The header is 32 bytes: the magic, then control length at 8, diff length at 16 and new size at
  // 24. This is one byte short of it.
  damaged.push_back({"short header", good.substr(0, 31)});
  std::string magic = good;
  magic[7] = '1';
  damaged.push_back({"other magic", magic});
  damaged.push_back({"cut in half", good.substr(0, good.size() / 2)});
  std::string neg_ctrl = good;
  PutOffset(neg_ctrl, 8, -1);
  damaged.push_back({"negative control length", neg_ctrl});
  std::string long_diff = good;
  // A diff block as long as the whole patch can't fit behind the header and the control block.
  PutOffset(long_diff, 16, static_cast<int64_t>(good.size()));
  damaged.push_back({"diff block beyond the end", long_diff});
  std::string neg_size = good;
  PutOffset(neg_size, 24, -5);
  damaged.push_back({"negative new size", neg_size});
  std::string bigger = good;
  // The blocks still describe the true size, so they run out 100 bytes before the size claimed
  // here.
  PutOffset(bigger, 24, static_cast<int64_t>(new_bytes.size()) + 100);
  damaged.push_back({"new size larger than the blocks", bigger});
  std::string flipped = good;
  // Byte 40 lies 8 bytes into the control block, within the signature that opens its first bzip2
  // block, so decompression fails.
  flipped[40] = static_cast<char>(flipped[40] ^ 0xff);
  damaged.push_back({"control block corrupted", flipped});

  for (const auto& d : damaged) {
    auto r = ApplyBsdiffPatch(old_bytes, d.patch, kNoLimit);
    EXPECT_FALSE(r.ok()) << d.name;
  }
  // A new size no memory can hold, or more than an executable needs, is refused before anything
  // is allocated, whatever the caller allows (under AddressSanitizer the 2^62-byte allocation
  // itself ended the process).
  for (int64_t claimed : {INT64_C(1) << 62, (INT64_C(1) << 30) + 1}) {
    // With `kNoLimit` passed, the refusal must come from the patcher's own ceiling. The second
    // value is 1 GiB plus one byte, just past it.
    std::string huge = good;
    PutOffset(huge, 24, claimed);
    auto r = ApplyBsdiffPatch(old_bytes, huge, kNoLimit);
    ASSERT_FALSE(r.ok()) << claimed;
    EXPECT_EQ(r.error().message(), "corrupt patch: new file too large") << claimed;
  }
}

// A header naming a new file beyond the caller's bound is refused before anything is allocated
// for it, with the sizes in the error; one within the bound applies.
TEST(Bsdiff, NewSizeBeyondTheBoundIsRefused) {
  if (!HaveBsdiffTools()) GTEST_SKIP() << "bsdiff/bspatch are not installed";
  TempDir dir;
  std::string old_bytes = Lines(3000, 7);
  std::string new_bytes = Edited(old_bytes);
  WriteFile(dir / "old", old_bytes);
  WriteFile(dir / "new", new_bytes);
  ASSERT_EQ(RunCommand("bsdiff " + Quote(dir / "old") + " " + Quote(dir / "new") + " " + Quote(dir / "patch")), 0);
  const std::string good = ReadFile(dir / "patch");
  // The bound is inclusive: a limit equal to the new size passes, and one byte less is refused
  // below.
  auto fits = ApplyBsdiffPatch(old_bytes, good, new_bytes.size());
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits.value(), new_bytes);
  auto refused = ApplyBsdiffPatch(old_bytes, good, new_bytes.size() - 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), Format("patch: the new file would hold %d bytes, more than the %d allowed",
                                              new_bytes.size(), new_bytes.size() - 1));
  std::string huge = good;
  PutOffset(huge, 24, INT64_C(1) << 62);
  // 2^62 exceeds both the patcher's own ceiling and the caller's bound. The message expected is
  // the one naming the caller's bound, here 67108864 bytes or 64 MiB, not the "corrupt patch" one.
  auto r = ApplyBsdiffPatch(old_bytes, huge, MaxNewExecutableSize(old_bytes.size()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("more than the 67108864 allowed"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace vesk
