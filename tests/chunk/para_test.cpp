// Chunking parameters: power-of-two helpers, anchor derivation, maximum fitting, the check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "vesk/chunk/deduper.h"

namespace vesk {
namespace {

// Checks how a Deduper turns a file size into chunk limits, starting with the rounding and
// conversion helpers. The parameter tests begin with the built-in set from Builtin(), change a few
// fields and compare the result. Preparation runs as GetAnchor, GetMaxMultiplier, CheckDedupPara,
// because the multiplier is fitted to the anchor and the check judges both. The check returns an
// empty string for a usable set and otherwise one message, compared in full. Table rows each get a
// fresh Deduper, so a change in one row cannot reach the next.
constexpr uint64_t kGiB = uint64_t{1} << 30;
// The top bit of a uint64_t. It is also what DoubleToUint64 gives for 2^64, for larger values and
// for both infinities, so it turns up below as a result as well as an input.
constexpr uint64_t kTop = uint64_t{1} << 63;

// The five messages are compared letter for letter, so their spelling here has to match what
// CheckDedupPara returns.
const char* kRule1 = "AnchorDivider, MinDivider, MaxMulitplier, AnchorUpperBound and AnchorLowerBound cannot = 0";
const char* kRule2 = "AnchorDivider, MinDivider and MaxMulitplier have to be log2 = int which is power of 2";
const char* kRule3 = "BufferGate cannot larger than BufferRead";
const char* kRule4 = "The MaxMuliplier * Anchor cannot larger than BufferRead";
const char* kRule5 = "AnchorUpperBound must larger or equal AnchorLowerBound";

// Assigns through a DeduperPara reference, so only the parameter part is overwritten and the rest
// of the Deduper keeps its default-constructed state.
Deduper Builtin() {
  Deduper d;
  static_cast<DeduperPara&>(d) = BuiltinDeduperPara();
  return d;
}

// The built-in set with anchor 23, changed by `tweak`, checks to `want`.
struct CheckCase {
  const char* name;
  // A plain function pointer, so a row's lambda cannot capture anything. ExpectChecks calls it
  // without a null test, so every row must supply one.
  void (*tweak)(Deduper&);
  std::string want;
};

// Taking the array by reference lets the compiler deduce N, so rows can be added without keeping a
// count.
template <size_t N>
void ExpectChecks(const CheckCase (&cases)[N]) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Deduper d = Builtin();
    // The check runs here without GetAnchor, so the anchor is set by hand. 23 is what GetAnchor
    // derives for a 1 GiB file. A row may still replace it, because its tweak runs afterwards.
    d.Anchor = 23;
    c.tweak(d);
    EXPECT_EQ(d.CheckDedupPara(), c.want);
  }
}

TEST(ChunkParaTest, IsPowerOfTwo) {
  // Zero needs its own case: 0 & (0 - 1) is 0, so the usual single-bit test alone would accept it.
  EXPECT_FALSE(IsPowerOfTwo(0));
  EXPECT_TRUE(IsPowerOfTwo(1));
  EXPECT_TRUE(IsPowerOfTwo(2));
  EXPECT_FALSE(IsPowerOfTwo(3));
  EXPECT_FALSE(IsPowerOfTwo(6));
  EXPECT_TRUE(IsPowerOfTwo(kTop));
  // 2^63 + 1 has two bits set, but as a double it rounds to 2^63. A test done in floating point
  // would wrongly accept it.
  EXPECT_FALSE(IsPowerOfTwo(kTop + 1));
  EXPECT_FALSE(IsPowerOfTwo(std::numeric_limits<uint64_t>::max()));
}

TEST(ChunkParaTest, DoubleConversion) {
  // The inputs cover truncation toward zero, 2^52 + 1 to show that the lowest bit survives, and
  // both sides of 2^63, where a conversion through a signed integer stops working.
  struct Case {
    double in;
    uint64_t want;
  } cases[] = {
      {0.0, 0},
      {0.9, 0},
      {3.99, 3},
      {4503599627370497.0, 4503599627370497ULL},
      {9223372036854774784.0, 9223372036854774784ULL},  // largest double below 2^63
      {9223372036854775808.0, kTop},                    // 2^63 stays 2^63
      {1.5e19, 15000000000000000000ULL},                // 2^63 subtracted, top bit set again
      {18446744073709551616.0, kTop},                   // 2^64
      {1e30, kTop},
      {std::numeric_limits<double>::infinity(), kTop},
      {-std::numeric_limits<double>::infinity(), kTop},
  };
  for (const Case& c : cases) EXPECT_EQ(DoubleToUint64(c.in), c.want) << c.in;
}

// The natural-logarithm quotient lands just above k for these exact powers, so rounding up
// doubles them; every other power maps to itself.
TEST(ChunkParaTest, Power2UpperOfExactPowers) {
  const std::set<int> above = {29, 31, 39, 47, 51, 55, 58, 59, 62};
  // Stops at 62 because a doubled result must still fit: 2^62 is in the set and becomes 2^63, the
  // largest power a uint64_t holds.
  for (int k = 0; k < 63; ++k) {
    uint64_t n = uint64_t{1} << k;
    uint64_t want = above.count(k) ? n << 1 : n;
    EXPECT_EQ(GetPower2Upper(n), want) << "2^" << k;
    // A quotient slightly above k still rounds down to k, so the lower helper returns the power
    // itself even for the exponents listed above.
    EXPECT_EQ(GetPower2Lower(n), n) << "2^" << k;
  }
  // The same rule in literal numbers, independent of the set: 2^28 stays, while its neighbour 2^29
  // becomes 2^30.
  EXPECT_EQ(GetPower2Upper(uint64_t{1} << 28), uint64_t{1} << 28);
  EXPECT_EQ(GetPower2Upper(uint64_t{1} << 29), uint64_t{1} << 30);
}

TEST(ChunkParaTest, Power2Rounding) {
  struct Case {
    uint64_t n, upper, lower;
  } cases[] = {
      {0, 0, 0},
      {1, 1, 1},
      {3, 4, 2},
      {5, 8, 4},
      {1000, 1024, 512},
      {819200, 1048576, 524288},
      {(uint64_t{1} << 40) + 1, uint64_t{1} << 41, uint64_t{1} << 40},
      // Near 2^64 the double is 2^64 itself; 2^64 (and above) converts to 2^63.
      {std::numeric_limits<uint64_t>::max(), kTop, kTop},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPower2Upper(c.n), c.upper) << c.n;
    EXPECT_EQ(GetPower2Lower(c.n), c.lower) << c.n;
  }
}

// Every worked example of the parameter preparation: GetAnchor, GetMaxMultiplier, the check.
TEST(ChunkParaTest, PreparationExamples) {
  struct Case {
    const char* name;
    uint64_t size;
    void (*tweak)(Deduper&);
    uint64_t anchor;
    uint64_t max_multiplier;
    std::string check;
  } cases[] = {
      {"1 GiB", kGiB, nullptr, 23, 2, ""},
      {"one byte over 100 MiB", 104857601, nullptr, 20, 2, ""},
      {"64 MiB", 64ULL << 20, nullptr, 20, 2, ""},
      {"1 TiB", 1ULL << 40, nullptr, 29, 2, ""},
      {"empty file", 0, nullptr, 20, 2, ""},
      {"fixed anchor 30", kGiB, [](Deduper& d) { d.Anchor = 30; }, 30, 1, ""},
      {"fixed anchor 31", kGiB, [](Deduper& d) { d.Anchor = 31; }, 31, 0, kRule1},
      {"bound not a power of two", 1ULL << 40, [](Deduper& d) { d.AnchorUpperBound = 3000000; }, 21, 2, ""},
      {"BufferGate above BufferRead", kGiB, [](Deduper& d) { d.BufferGate = d.BufferRead + 1; }, 23, 2, kRule3},
      {"MinDivider 3", kGiB, [](Deduper& d) { d.MinDivider = 3; }, 23, 2, kRule2},
      {"zero lower bound", 0, [](Deduper& d) { d.AnchorLowerBound = 0; }, kTop, 2, kRule1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deduper d = Builtin();
    // A null tweak means the built-in set as it stands.
    if (c.tweak) c.tweak(d);
    // With the built-in set 1 GiB gives 2^23, and 1 TiB is held at the upper bound 2^29. An upper
    // bound of 3000000 lies between 2^21 and 2^22 and gives 21. Size 0 with a zero lower bound
    // leaves the logarithm of 0, minus infinity, which converts to 2^63.
    d.GetAnchor(c.size);
    EXPECT_EQ(d.Anchor, c.anchor);
    // Needs the final anchor. With anchor 30 the built-in multiplier 2 would reach 2^31, so it
    // becomes 2^30 / 2^30 = 1. With anchor 31 the division gives 0, which the check then refuses
    // under its first rule.
    d.GetMaxMultiplier();
    EXPECT_EQ(d.MaxMultiplier, c.max_multiplier);
    EXPECT_EQ(d.CheckDedupPara(), c.check);
  }
}

TEST(ChunkParaTest, GetAnchorKeepsFixedAnchor) {
  Deduper d = Builtin();
  d.Anchor = 25;
  // A 1 TiB file would derive 29 from the built-in set, so an anchor that is still 25 shows that
  // the size was ignored.
  d.GetAnchor(1ULL << 40);
  EXPECT_EQ(d.Anchor, 25u);
}

TEST(ChunkParaTest, GetMaxMultiplierLowersOnlyWhenNeeded) {
  Deduper d = Builtin();
  d.Anchor = 20;
  d.MaxMultiplier = 512;  // 2^29 < 2^30: stays
  d.GetMaxMultiplier();
  EXPECT_EQ(d.MaxMultiplier, 512u);
  // The three steps share one Deduper, so each call starts from the fields the previous one left.
  // A product of exactly 2^30 is also refitted, but harmlessly: 1024 * 2^20 gives 1024 again.
  d.MaxMultiplier = 2048;  // 2^31 >= 2^30: BufferRead / 2^20 = 1024
  d.GetMaxMultiplier();
  EXPECT_EQ(d.MaxMultiplier, 1024u);
  d.BufferRead = 3 << 20;  // 3 MiB / 1 MiB = 3, rounded down to 2
  d.GetMaxMultiplier();
  EXPECT_EQ(d.MaxMultiplier, 2u);
}

// Each row breaks one rule while all earlier ones hold, and breaks every later one too, so
// the row's own message shows that the rules are tested in order.
TEST(ChunkParaTest, CheckRulesInOrder) {
  const CheckCase cases[] = {
      {"zero AnchorDivider",
       [](Deduper& d) {
         d.AnchorDivider = 0;
         d.MinDivider = 3;
         d.BufferGate = d.BufferRead + 1;
       },
       kRule1},
      {"zero AnchorLowerBound", [](Deduper& d) { d.AnchorLowerBound = 0; }, kRule1},
      {"AnchorDivider not a power of two",
       [](Deduper& d) {
         // 100 is not zero, so the first rule holds, and the raised BufferGate shows that the
         // second is tested before the third.
         d.AnchorDivider = 100;
         d.BufferGate = d.BufferRead + 1;
       },
       kRule2},
      {"MaxMultiplier not a power of two", [](Deduper& d) { d.MaxMultiplier = 6; }, kRule2},
      {"BufferGate above BufferRead",
       [](Deduper& d) {
         d.BufferGate = d.BufferRead + 1;
         // 2^20 is a power of two, so the second rule still holds, yet 2^23 * 2^20 = 2^43 is far
         // above BufferRead and would break the fourth.
         d.MaxMultiplier = 1ULL << 20;
         d.AnchorLowerBound = d.AnchorUpperBound * 2;
       },
       kRule3},
      {"maximum above BufferRead",
       [](Deduper& d) {
         // 2^23 * 2^10 = 2^33 exceeds the 2^30 of BufferRead. The row with 2^7 reaches exactly
         // 2^30 and passes, so the limit is inclusive.
         d.MaxMultiplier = 1ULL << 10;
         d.AnchorLowerBound = d.AnchorUpperBound * 2;
       },
       kRule4},
      {"maximum exactly BufferRead", [](Deduper& d) { d.MaxMultiplier = 1ULL << 7; }, ""},
      {"bounds crossed", [](Deduper& d) { d.AnchorLowerBound = d.AnchorUpperBound * 2; }, kRule5},
  };
  ExpectChecks(cases);
}

// What the five rules let through but the chunkers cannot work with.
TEST(ChunkParaTest, CheckRefusesWhatChunkersCannotUse) {
  const CheckCase cases[] = {
      {"anchor 63 wraps the maximum to 0",
       [](Deduper& d) {
         d.Anchor = 63;
         // 2^63 * 2 is 2^64, which wraps to 0 in 64 bits, and 0 is not larger than BufferRead. The
         // fourth rule therefore cannot catch this, and the anchor needs its own limit.
         d.MaxMultiplier = 2;
       },
       "Anchor 63 is too large, it has to be below 63"},
      {"anchor 64", [](Deduper& d) { d.Anchor = 64; }, "Anchor 64 is too large, it has to be below 63"},
      {"window 0", [](Deduper& d) { d.SlideWindow = 0; }, "SlideWindow 0 has to be at least 1"},
      {"negative window", [](Deduper& d) { d.SlideWindow = -5; }, "SlideWindow -5 has to be at least 1"},
      {"minimum below the window",
       [](Deduper& d) {
         // The minimum is 2^4 / 1 = 16, one byte short of a full window of 17.
         d.Anchor = 4;
         d.MinDivider = 1;
         d.SlideWindow = 17;
       },
       "The minimum chunk length 16 cannot be smaller than SlideWindow 17"},
      {"2^Anchor * MaxMultiplier wraps around",
       [](Deduper& d) {
         d.Anchor = 40;
         // 2^40 * 2^24 wraps to 0 although the anchor is below 63. The minimum, 2^40 / 2 =
         // 549755813888, is then above the maximum, and that comparison exposes the overflow.
         d.MaxMultiplier = 1ULL << 24;
       },
       "The maximum chunk length 0 cannot be smaller than the minimum chunk length 549755813888"},
      {"AssignAvg not a power of two", [](Deduper& d) { d.AssignAvg = 3000; },
       "AssignAvg 3000 has to be 0 or a power of 2"},
      {"AssignAvg below the window", [](Deduper& d) { d.AssignAvg = 64; },
       "The minimum chunk length 32 cannot be smaller than SlideWindow 64"},
      {"AssignAvg maximum above BufferRead", [](Deduper& d) { d.AssignAvg = kGiB; },
       "The maximum chunk length 2147483648 cannot be larger than BufferRead 1073741824"},
      {"AssignAvg that fits", [](Deduper& d) { d.AssignAvg = 1 << 20; }, ""},
      {"minimum equal to the window",
       [](Deduper& d) {
         // 2^7 / 2 = 64 equals the window, which is allowed: a minimum chunk holds exactly one
         // full window.
         d.Anchor = 7;
         d.SlideWindow = 64;
       },
       ""},
  };
  ExpectChecks(cases);
}

TEST(ChunkParaTest, LimitsOfEachChunker) {
  Deduper d = Builtin();
  d.Anchor = 20;
  ChunkLimits s = d.StreamingLimits();
  EXPECT_EQ(s.avg, 1u << 20);
  // The average is a power of two, so subtracting 1 sets all the bits below it: 20 one-bits for
  // 2^20.
  EXPECT_EQ(s.mask, (1u << 20) - 1);
  EXPECT_EQ(s.min, 1u << 19);
  EXPECT_EQ(s.max, 1u << 21);
  ChunkLimits b = d.BufferedLimits();
  EXPECT_EQ(b.min, s.min);
  EXPECT_EQ(b.max, s.max);
  // AssignAvg changes the mask of both, but the minimum and maximum of the buffered one only.
  d.AssignAvg = 1 << 16;
  // The limits are plain values worked out at the call, so both have to be fetched again after
  // AssignAvg changes.
  s = d.StreamingLimits();
  b = d.BufferedLimits();
  EXPECT_EQ(s.mask, (1u << 16) - 1);
  EXPECT_EQ(s.min, 1u << 19);
  EXPECT_EQ(s.max, 1u << 21);
  EXPECT_EQ(b.mask, (1u << 16) - 1);
  // Derived from AssignAvg instead of the anchor: 2^16 / 2 = 2^15, and 2^16 * 2 = 2^17 for the
  // maximum.
  EXPECT_EQ(b.min, 1u << 15);
  EXPECT_EQ(b.max, 1u << 17);
}

}  // namespace
}  // namespace vesk
