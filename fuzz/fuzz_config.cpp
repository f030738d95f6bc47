// The configuration mapping of a whole file (Load), and the duration and size values: what
// Load returns always holds usable values; values read back from their own canonical text.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "vesk/config/config.h"

using namespace vesk;

namespace {

std::string TempPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/vesk-fuzz-config-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    return std::string(tmpl);
  }();
  return path;
}

void CheckValues(FuzzedDataProvider& in) {
  // Durations: the sum of the components, each read in its unit.
  static const struct {
    char unit;
    int64_t seconds;
  } kUnits[] = {{'y', 31536000}, {'w', 604800}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  std::string text;
  int64_t want = 0;
  for (const auto& u : kUnits) {
    if (!in.ConsumeBool()) continue;
    int64_t n = in.ConsumeIntegralInRange<int64_t>(0, 100000);
    text += std::to_string(n) + (in.ConsumeBool() ? static_cast<char>(u.unit - 'a' + 'A') : u.unit);
    want += n * u.seconds;
  }
  FUZZ_CHECK(time_to_seconds(text) == want);

  // Sizes: n bytes in whole units read back as n times the unit.
  static const struct {
    const char* unit;
    uint64_t mult;
  } kSizes[] = {{"B", 1}, {"KB", 1024}, {"mib", 1048576}, {"G", 1073741824}, {"tb", 1099511627776}};
  const auto& s = kSizes[in.ConsumeIntegralInRange<size_t>(0, 4)];
  uint64_t n = in.ConsumeIntegralInRange<uint64_t>(1, 1000000);
  SizeResult r = ParseSize(std::to_string(n) + s.unit);
  FUZZ_CHECK(r.error.empty() && r.bytes == n * s.mult);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  std::string text(reinterpret_cast<const char*>(data), size);

  int64_t seconds = time_to_seconds(text);
  FUZZ_CHECK(seconds >= 0);
  SizeResult sz = ParseSize(text);
  FUZZ_CHECK(sz.error.empty() || sz.bytes == 0);
  if (sz.error.empty()) FUZZ_CHECK(ParseSize(std::to_string(sz.bytes) + "B").bytes == sz.bytes);

  FILE* f = std::fopen(TempPath().c_str(), "wb");
  if (!f) return 0;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  // A password is given, so a file without a key never reaches the terminal.
  std::optional<Config> config = Load(TempPath(), "fuzz-password");
  if (config) {
    FUZZ_CHECK(!config->Key.empty());
    FUZZ_CHECK(config->Segment_size > 0);
    FUZZ_CHECK(config->Concurrency >= 1 && config->Concurrency <= 256);
    FUZZ_CHECK(time_to_seconds(config->Checker_interval) > 0);
    for (const Folder& folder : config->Objects) {
      FUZZ_CHECK(folder.Mode == "archive" || folder.Mode == "sync");
      for (const std::string& m : folder.Metadata) {
        size_t colon = m.find(':');
        FUZZ_CHECK(colon != std::string::npos && m.find(':', colon + 1) == std::string::npos);
      }
      FUZZ_CHECK(!folder.Segment_container.empty() ||
                 (config->Segment_container_prefix.empty() && folder.Container.empty()));
    }
  }

  FuzzedDataProvider in(data, size);
  CheckValues(in);
  return 0;
}
