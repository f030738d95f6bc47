// The purge's manifest reader (SLO and dedup manifests, or any object's body): any body reads
// to a set of references without failing; a dedup manifest written by the upload reads back as
// exactly its chunks.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "vesk/maint/purger.h"
#include "vesk/store/dedup_manifest.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ManifestRefs refs = ReadManifestRefs(text, "segs");
  for (const std::string& e : refs.etags) FUZZ_CHECK(!e.empty());
  // Only what the body names in the segment container counts as a segment reference.
  if (!refs.segments.empty())
    FUZZ_CHECK(text.find("segs") != std::string_view::npos || text.find('\\') != std::string_view::npos);

  FuzzedDataProvider in(data, size);
  std::vector<DedupManifest> entries;
  std::set<std::string> want;
  size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count; ++i) {
    DedupManifest m;
    m.ETag = in.ConsumeRandomLengthString(32);
    for (char& c : m.ETag) c = "0123456789abcdef"[static_cast<unsigned char>(c) % 16];
    if (m.ETag.empty()) m.ETag = "d41d8cd98f00b204e9800998ecf8427e";
    m.Path = "segs/" + m.ETag;
    m.Size_bytes = in.ConsumeIntegral<uint64_t>();
    want.insert(m.ETag);
    entries.push_back(m);
  }
  ManifestRefs back = ReadManifestRefs(EncodeDedupManifest(entries), "segs");
  FUZZ_CHECK(back.etags == want);
  FUZZ_CHECK(back.segments == want);
  FUZZ_CHECK(ReadManifestRefs(EncodeDedupManifest(entries), "other").segments.empty());
  return 0;
}
