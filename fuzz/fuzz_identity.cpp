// Identity answers: v1 headers (read through the response-head reader) and v2/v3 JSON bodies.
// A success always carries a storage URL and a token; the key never shows in an error.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "vesk/store/auth.h"
#include "vesk/store/http.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  int version = in.ConsumeIntegralInRange<int>(1, 3);
  std::string key = in.ConsumeRandomLengthString(24);
  HttpResponse resp;
  resp.status = 200;
  // Head lines, then the body.
  size_t lines = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < lines; ++i) ReadHeaderLine(in.ConsumeRandomLengthString(80) + "\r\n", resp);
  resp.body = in.ConsumeRemainingBytesAsString();

  Result<Credentials> creds = ReadIdentityAnswer(version, resp, key);
  if (creds.ok()) {
    FUZZ_CHECK(!creds.value().storage_url.empty() && !creds.value().token.empty());
  } else {
    // A key of letters and digits is masked wherever the answer's text is quoted.
    bool plain = key.size() >= 6;
    for (char c : key) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    if (plain) FUZZ_CHECK(creds.error().message().find(key) == std::string::npos);
  }
  return 0;
}
