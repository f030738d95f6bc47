// gunzip: any input decompresses or is refused; data compressed as one or two gzip members
// comes back byte-equal.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "vesk/maint/update_fetch.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  Result<std::string> out = update_detail::Gunzip(raw);
  if (!out.ok()) FUZZ_CHECK(out.error().message().rfind("gzip: ", 0) == 0);

  FuzzedDataProvider in(data, size);
  int level = in.ConsumeIntegralInRange<int>(0, 9);
  const uint8_t cut_at = in.ConsumeIntegral<uint8_t>();
  std::string first = in.ConsumeRandomLengthString(size);
  std::string second = in.ConsumeRemainingBytesAsString();
  std::string packed = Gzip(first, level);
  const size_t first_member = packed.size();
  if (!second.empty()) packed += Gzip(second, level);
  Result<std::string> back = update_detail::Gunzip(packed);
  FUZZ_CHECK(back.ok() && back.value() == first + second);
  // Cut short inside the first member, the stream is refused rather than taken for the whole.
  size_t cut = first_member * cut_at / 256;
  Result<std::string> cut_back = update_detail::Gunzip(std::string_view(packed).substr(0, cut));
  FUZZ_CHECK(!cut_back.ok());
  return 0;
}
