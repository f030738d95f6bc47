// The bsdiff 4 patch reader. Input: an old file and a patch (any bytes) must give a new file of
// the header's length or an error, never a read or write outside either buffer; and a patch
// built here from control entries and blocks must give exactly the file those describe.
#include <bzlib.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "vesk/maint/bsdiff.h"

using namespace vesk;

namespace {

// The bound the update passes for a new executable is tens of megabytes; any bound keeps the
// allocation within it.
constexpr size_t kBound = size_t{64} << 20;

void PutOffset(std::string& out, int64_t v) {
  uint64_t y = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) {
    unsigned char b = static_cast<unsigned char>(y >> (8 * i));
    if (i == 7 && v < 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  }
}

std::string Bzip2(const std::string& data) {
  unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 700);
  std::string out(len, '\0');
  FUZZ_CHECK(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                      static_cast<unsigned int>(data.size()), 1, 0, 0) == BZ_OK);
  out.resize(len);
  return out;
}

void Built(FuzzedDataProvider& in) {
  std::string old_bytes = in.ConsumeRandomLengthString(256);
  std::string ctrl, diff, extra, want;
  int64_t old_pos = 0;
  size_t entries = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t e = 0; e < entries; ++e) {
    int64_t add = in.ConsumeIntegralInRange<int64_t>(0, 64);
    int64_t copy = in.ConsumeIntegralInRange<int64_t>(0, 64);
    int64_t seek = in.ConsumeIntegralInRange<int64_t>(-300, 300);
    PutOffset(ctrl, add);
    PutOffset(ctrl, copy);
    PutOffset(ctrl, seek);
    for (int64_t i = 0; i < add; ++i) {
      unsigned char d = in.ConsumeIntegral<unsigned char>();
      diff.push_back(static_cast<char>(d));
      int64_t at = old_pos + i;
      unsigned char o = at >= 0 && at < static_cast<int64_t>(old_bytes.size()) ? old_bytes[at] : 0;
      want.push_back(static_cast<char>(static_cast<unsigned char>(d + o)));
    }
    old_pos += add;
    for (int64_t i = 0; i < copy; ++i) {
      char x = static_cast<char>(in.ConsumeIntegral<unsigned char>());
      extra.push_back(x);
      want.push_back(x);
    }
    old_pos += seek;
  }
  std::string c = Bzip2(ctrl), d = Bzip2(diff), x = Bzip2(extra);
  std::string patch = "BSDIFF40";
  PutOffset(patch, static_cast<int64_t>(c.size()));
  PutOffset(patch, static_cast<int64_t>(d.size()));
  PutOffset(patch, static_cast<int64_t>(want.size()));
  patch += c + d + x;
  Result<std::string> got = ApplyBsdiffPatch(old_bytes, patch, kBound);
  FUZZ_CHECK(got.ok() && got.value() == want);
  // One byte short: refused, or (the end marker of the last block lost, every byte read) the same file;
  // never another one.
  Result<std::string> cut = ApplyBsdiffPatch(old_bytes, std::string_view(patch).substr(0, patch.size() - 1), kBound);
  FUZZ_CHECK(!cut.ok() || cut.value() == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first byte splits the input into the old file and the patch.
  if (!all.empty()) {
    size_t split = std::min<size_t>(static_cast<unsigned char>(all[0]), all.size() - 1);
    std::string_view old_bytes = all.substr(1, split);
    std::string_view patch = all.substr(1 + split);
    Result<std::string> out = ApplyBsdiffPatch(old_bytes, patch, kBound);
    if (out.ok()) {
      FUZZ_CHECK(out.value().size() <= kBound);
      int64_t claimed = 0;
      for (int i = 6; i >= 0; --i) claimed = (claimed << 8) | static_cast<unsigned char>(patch[24 + i]);
      claimed |= (static_cast<int64_t>(static_cast<unsigned char>(patch[31]) & 0x7f) << 56);
      FUZZ_CHECK(out.value().size() == static_cast<size_t>(claimed));
    }
  }
  FuzzedDataProvider in(data, size);
  Built(in);
  return 0;
}
