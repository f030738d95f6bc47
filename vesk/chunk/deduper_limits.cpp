// The parameter arithmetic of deduper.h: power-of-two helpers, anchor derivation, maximum
// fitting, the chunkers' limits and the parameter check. The arithmetic follows double precision on purpose (natural
// logarithms, pow) so that derived anchors are the same on every platform the agent runs on.
#include "vesk/chunk/deduper.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "vesk/base/format.h"

namespace vesk {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63
constexpr uint64_t kTopBit = uint64_t{1} << 63;

// 2^e in double precision (e may be infinite), converted as DoubleToUint64 does.
uint64_t Pow2(double e) { return DoubleToUint64(std::pow(2.0, e)); }

}  // namespace

uint64_t DoubleToUint64(double v) {
  if (std::isnan(v)) return kTopBit;
  if (v >= kTwo63) {
    double rest = v - kTwo63;
    if (rest >= kTwo63) return kTopBit;  // 2^64 and above, infinity
    return static_cast<uint64_t>(rest) | kTopBit;
  }
  if (v > -1.0) return static_cast<uint64_t>(v < 0 ? 0.0 : v);
  // Negative values go through a signed conversion, as 64-bit hardware conversions do; values
  // below the signed range (minus infinity) give the top bit alone.
  if (v < -kTwo63) return kTopBit;
  return static_cast<uint64_t>(static_cast<int64_t>(v));
}

bool IsPowerOfTwo(uint64_t n) {
  if (n == 0) return false;
  while (n != 1) {
    if (n % 2 == 1) return false;
    n /= 2;
  }
  return true;
}

uint64_t GetPower2Upper(uint64_t n) {
  double x = static_cast<double>(n);
  double e = std::ceil(std::log(x) / std::log(2.0));
  return Pow2(e);
}

uint64_t GetPower2Lower(uint64_t n) {
  double x = static_cast<double>(n);
  double e = std::floor(std::log(x) / std::log(2.0));
  return Pow2(e);
}

void Deduper::GetAnchor(uint64_t size) {
  if (Anchor != 0) return;
  uint64_t w = size / AnchorDivider;
  uint64_t p = GetPower2Upper(w);
  uint64_t chosen = p;
  if (p > AnchorUpperBound) {
    chosen = AnchorUpperBound;
  } else if (p < AnchorLowerBound) {
    chosen = AnchorLowerBound;
  }
  Anchor = DoubleToUint64(std::log2(static_cast<double>(chosen)));
}

void Deduper::GetMaxMultiplier() {
  uint64_t a = Pow2(static_cast<double>(Anchor));
  if (a * MaxMultiplier < BufferRead) return;  // wrapping multiplication
  MaxMultiplier = GetPower2Lower(BufferRead / a);
}

std::string CheckChunkLimits(const ChunkLimits& l, int64_t window) {
  if (window < 1) return Format("SlideWindow %d has to be at least 1", window);
  if (l.min < static_cast<uint64_t>(window))
    return Format("The minimum chunk length %d cannot be smaller than SlideWindow %d", l.min, window);
  if (l.max < l.min)
    return Format("The maximum chunk length %d cannot be smaller than the minimum chunk length %d", l.max, l.min);
  return "";
}

ChunkLimits Deduper::StreamingLimits() const {
  uint64_t base = Pow2(static_cast<double>(Anchor));
  uint64_t avg = AssignAvg != 0 ? AssignAvg : base;
  return ChunkLimits{avg, avg - 1, MinDivider ? base / MinDivider : 0, base * MaxMultiplier};
}

ChunkLimits Deduper::BufferedLimits() const {
  uint64_t avg = AssignAvg != 0 ? AssignAvg : Pow2(static_cast<double>(Anchor));
  return ChunkLimits{avg, avg - 1, MinDivider ? avg / MinDivider : 0, avg * MaxMultiplier};
}

std::string Deduper::CheckDedupPara() const {
  if (AnchorDivider == 0 || MinDivider == 0 || MaxMultiplier == 0 || AnchorUpperBound == 0 || AnchorLowerBound == 0)
    return "AnchorDivider, MinDivider, MaxMulitplier, AnchorUpperBound and AnchorLowerBound cannot = 0";
  if (!IsPowerOfTwo(AnchorDivider) || !IsPowerOfTwo(MinDivider) || !IsPowerOfTwo(MaxMultiplier))
    return "AnchorDivider, MinDivider and MaxMulitplier have to be log2 = int which is power of 2";
  if (BufferGate > BufferRead) return "BufferGate cannot larger than BufferRead";
  uint64_t a = Pow2(static_cast<double>(Anchor));
  if (a * MaxMultiplier > BufferRead) return "The MaxMuliplier * Anchor cannot larger than BufferRead";
  if (AnchorLowerBound > AnchorUpperBound) return "AnchorUpperBound must larger or equal AnchorLowerBound";

  // What the chunkers need beyond the rules above: 2^Anchor times MaxMultiplier must not wrap
  // around 64 bits, every window must lie inside its chunk, and the largest chunk of the
  // buffered chunker must fit into its buffer.
  if (Anchor >= 63) return Format("Anchor %d is too large, it has to be below 63", Anchor);
  if (AssignAvg != 0 && !IsPowerOfTwo(AssignAvg)) return Format("AssignAvg %d has to be 0 or a power of 2", AssignAvg);
  for (const ChunkLimits& l : {StreamingLimits(), BufferedLimits()}) {
    std::string problem = CheckChunkLimits(l, SlideWindow);
    if (!problem.empty()) return problem;
  }
  ChunkLimits buffered = BufferedLimits();
  if (buffered.max > BufferRead)
    return Format("The maximum chunk length %d cannot be larger than BufferRead %d", buffered.max, BufferRead);
  return "";
}

}  // namespace vesk
