// The cluster's /info document: the policies and version read from it, and the large-object
// limits the segmented writer works with. Any document gives values a writer can use.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "vesk/store/cluster_info.h"
#include "vesk/store/segmented_writer.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    // Members of any JSON type where the readers expect numbers, lists and objects.
    FuzzedDataProvider in(data, size);
    auto any = [&in]() -> nlohmann::json {
      switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0:
          return nullptr;
        case 1:
          return in.ConsumeRandomLengthString(8);
        case 2:
          return in.ConsumeIntegral<int64_t>();
        case 3:
          return in.ConsumeIntegral<uint64_t>();
        case 4:
          return in.ConsumeFloatingPoint<double>();
        case 5:
          return in.ConsumeBool();
        default:
          return nlohmann::json::array({1, "x"});
      }
    };
    doc = {{"slo", {{"min_segment_size", any()}}},
           {"bulk_delete", {{"max_deletes_per_request", any()}}},
           {"swift", {{"version", any()}, {"policies", any()}, {"max_object_name_length", any()}}}};
  }

  SwiftInfo info = SwiftInfoOf(doc);
  size_t defaults = 0;
  for (const auto& [name, is_default] : info.policies) defaults += is_default ? 1 : 0;
  FUZZ_CHECK(defaults <= info.policies.size());
  if (!doc.is_object() || !doc.contains("swift")) FUZZ_CHECK(info.version.empty() && info.policies.empty());

  UploadLimits limits = UploadLimitsOf(doc);
  FUZZ_CHECK(limits.slo == (doc.is_object() && doc.contains("slo")));
  // The writer cuts files into segments of this many bytes as signed 64-bit offsets, and makes
  // segment names within the name length.
  FUZZ_CHECK(limits.min_segment_size <= static_cast<uint64_t>(INT64_MAX));
  FUZZ_CHECK(limits.bulk_max > 0 && limits.max_name > 0 && limits.max_name < (size_t{1} << 20));
  return 0;
}
