// The update information document: any body decodes or is refused; a document written from a
// version and a digest decodes back to them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "vesk/maint/update_fetch.h"

using namespace vesk;

namespace {

// Padded Base64 in the standard alphabet: three bytes become four characters, and one or two bytes
// left over are filled up with '='. Empty input gives an empty string.
std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    // Eight bits fill two characters, the last four bits being zero: "M" (0x4D) splits into 19 and
    // 16, giving "TQ==".
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<UpdateInfo> info = update_detail::DecodeInfo(text);
  if (!info.ok()) FUZZ_CHECK(!info.error().message().empty());

  FuzzedDataProvider in(data, size);
  std::string version = in.ConsumeRandomLengthString(20);
  // Lengths from 0 to 40 go in, so a digest that is not 32 bytes long must also come back
  // unchanged.
  std::string digest = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 40));
  const char* version_key = in.ConsumeBool() ? "Version" : "version";
  nlohmann::json doc = {{version_key, version},
                        {in.ConsumeBool() ? "Sha256" : "SHA256", Base64(digest)},
                        {"other", in.ConsumeRandomLengthString(10)}};
  // Without the replace handler, dump throws on a version that is not valid UTF-8.
  std::string written = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Result<UpdateInfo> back = update_detail::DecodeInfo(written);
  FUZZ_CHECK(back.ok());
  // The version as written (text that is no UTF-8 replaced).
  FUZZ_CHECK(back.value().Version == nlohmann::json::parse(written)[version_key].get<std::string>());
  // Base64 text is plain ASCII, so the digest survives the dump untouched and is compared with the
  // original bytes.
  FUZZ_CHECK(back.value().Sha256 == digest);
  return 0;
}
