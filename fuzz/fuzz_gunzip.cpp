// gunzip (vesk/base/gzip.h): any input decompresses or is refused with a fault and a "gzip: "
// text; the first member alone is the start of all members; data compressed as one or two gzip
// members comes back byte-equal in both modes; cut short inside the first member, the data is
// refused as truncated.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "vesk/base/gzip.h"

using namespace vesk;

namespace {

std::string Gzip(const std::string& data, int level) {
  z_stream z{};
  FUZZ_CHECK(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A refusal names its fault, and the text matches it.
void CheckRefusal(const Result<std::string>& out, const GzipFailure& why) {
  FUZZ_CHECK(why.fault != GzipFault::kNone);
  const std::string& text = out.error().message();
  FUZZ_CHECK(text.rfind("gzip: ", 0) == 0);
  FUZZ_CHECK((why.fault == GzipFault::kTruncated) == (text == "gzip: unexpected end of data"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  GzipFailure why_all, why_first;
  Result<std::string> all = Gunzip(raw, GzipMembers::kAll, &why_all);
  Result<std::string> first_only = Gunzip(raw, GzipMembers::kFirst, &why_first);
  if (!all.ok()) CheckRefusal(all, why_all);
  if (!first_only.ok()) CheckRefusal(first_only, why_first);
  if (all.ok()) {
    FUZZ_CHECK(first_only.ok());
    FUZZ_CHECK(all.value().compare(0, first_only.value().size(), first_only.value()) == 0);
  }

  FuzzedDataProvider in(data, size);
  int level = in.ConsumeIntegralInRange<int>(0, 9);
  const uint8_t cut_at = in.ConsumeIntegral<uint8_t>();
  std::string first = in.ConsumeRandomLengthString(size);
  std::string second = in.ConsumeRemainingBytesAsString();
  std::string packed = Gzip(first, level);
  const size_t first_member = packed.size();
  // Bytes after the first member are no business of the first-member mode.
  Result<std::string> lone = Gunzip(packed + second, GzipMembers::kFirst);
  FUZZ_CHECK(lone.ok() && lone.value() == first);
  if (!second.empty()) packed += Gzip(second, level);
  Result<std::string> back = Gunzip(packed, GzipMembers::kAll);
  FUZZ_CHECK(back.ok() && back.value() == first + second);
  // Cut short inside the first member, the data is refused rather than taken for the whole.
  const std::string_view cut = std::string_view(packed).substr(0, first_member * cut_at / 256);
  for (GzipMembers members : {GzipMembers::kAll, GzipMembers::kFirst}) {
    GzipFailure why;
    Result<std::string> cut_back = Gunzip(cut, members, &why);
    FUZZ_CHECK(!cut_back.ok() && why.fault == GzipFault::kTruncated);
  }
  return 0;
}
