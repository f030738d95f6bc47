#include "vesk/store/metadata.h"

#include "vesk/base/format.h"

namespace vesk {

const std::string kMetaPrefix = "x-object-meta-";
const std::string kMetaVeskPrefix = "x-object-meta-vesk-";
const std::string kMetaVandrelPrefix = "x-object-meta-vandrel-";
const std::string kMetaMD5 = "x-object-meta-vesk-md5";
const std::string kMetaVandrelMD5 = "x-object-meta-vandrel-md5";
const std::string kMetaDedupAnchor = "x-object-meta-vesk-dedup-anchor";
const std::string kMetaMtime = "x-object-meta-mtime";

std::string MetaMd5(const Headers& h) {
  if (auto m = h.find(kMetaMD5); m != h.end()) return m->second;
  if (auto v = h.find(kMetaVandrelMD5); v != h.end()) return v->second;
  return {};
}

std::string MtimeText(int64_t ns) {
  if (ns < 0) ns = 0;
  return Format("%d.%09d", ns / 1000000000, ns % 1000000000);
}

bool ParseMtime(std::string_view text, int64_t* ns) {
  const size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view frac = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || whole.size() > 12) return false;
  int64_t seconds = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return false;
    seconds = seconds * 10 + (c - '0');
  }
  int64_t nanos = 0;
  for (size_t i = 0; i < frac.size(); ++i) {
    const char c = frac[i];
    if (c < '0' || c > '9') return false;
    if (i < 9) nanos = nanos * 10 + (c - '0');
  }
  for (size_t i = frac.size(); i < 9; ++i) nanos *= 10;
  *ns = seconds * 1000000000 + nanos;
  return true;
}

}  // namespace vesk
