// The file-name pattern matcher, against the C library's fnmatch for the patterns both read the
// same way (ASCII, no character classes): the same answer, and an answer in bounded time.
#include <fnmatch.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "vesk/platform/glob.h"

using namespace vesk;

namespace {

bool Ascii(const std::string& s) {
  for (char c : s)
    if (c <= 0 || c > 126) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string pattern = in.ConsumeRandomLengthString(64);
  std::string name = in.ConsumeRemainingBytesAsString();
  Result<bool> got = platform::GlobMatch(pattern, name);
  if (!got.ok()) {
    FUZZ_CHECK(got.error().message() == "syntax error in pattern");
    return 0;
  }
  // Whatever the name, a valid pattern matches itself once its specials are escaped.
  std::string escaped;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  Result<bool> self = platform::GlobMatch(escaped, name);
  FUZZ_CHECK(self.ok() && self.value());

  if (!Ascii(pattern) || !Ascii(name)) return 0;
  if (pattern.find("[:") != std::string::npos || pattern.find("[=") != std::string::npos ||
      pattern.find("[.") != std::string::npos)
    return 0;
  bool want = ::fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0;
  if (got.value() != want) {
    std::fprintf(stderr, "pattern %s name %s: ours %d, fnmatch %d\n", pattern.c_str(), name.c_str(), got.value(), want);
  }
  FUZZ_CHECK(got.value() == want);
  return 0;
}
