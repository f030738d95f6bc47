// The response-head reader: status lines and header lines as libcurl hands them over. Names and
// values are trimmed; a status line starts afresh; lines written from a status and headers read
// back as those.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "vesk/base/strings.h"
#include "vesk/store/http.h"

using namespace vesk;

namespace {

// A header name of token characters (never empty).
std::string Token(FuzzedDataProvider& in) {
  std::string s = in.ConsumeRandomLengthString(20);
  std::string out;
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  return out.empty() ? "X" : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  HttpResponse resp;
  size_t lines = in.ConsumeIntegralInRange<size_t>(1, 8);
  for (size_t i = 0; i < lines; ++i) {
    std::string line = in.ConsumeRandomLengthString(100);
    bool final_status = ReadHeaderLine(line, resp);
    FUZZ_CHECK(final_status == (line.rfind("HTTP/", 0) == 0 && resp.status >= 200));
  }
  for (const auto& [name, value] : resp.headers) {
    FUZZ_CHECK(name.find(':') == std::string::npos);
    FUZZ_CHECK(name.empty() || (!IsAsciiSpace(name.front()) && !IsAsciiSpace(name.back())));
    FUZZ_CHECK(value.empty() || (!IsAsciiSpace(value.front()) && !IsAsciiSpace(value.back())));
  }

  // Round trip.
  HttpResponse fresh;
  int status = in.ConsumeIntegralInRange<int>(100, 599);
  FUZZ_CHECK(ReadHeaderLine("HTTP/1.1 " + std::to_string(status) + " Reason Text\r\n", fresh) == (status >= 200));
  FUZZ_CHECK(fresh.status == status && fresh.status_text == std::to_string(status) + " Reason Text");
  std::string name = Token(in);
  std::string value = in.ConsumeRandomLengthString(40);
  for (char& c : value)
    if (c == '\r' || c == '\n' || c == '\0') c = '_';
  while (!value.empty() && IsAsciiSpace(value.back())) value.pop_back();
  while (!value.empty() && IsAsciiSpace(value.front())) value.erase(0, 1);
  ReadHeaderLine(name + ":  " + value + "\r\n", fresh);
  ReadHeaderLine(name + ": second\r\n", fresh);
  FUZZ_CHECK(HeaderValue(fresh.headers, name) == value);
  return 0;
}
