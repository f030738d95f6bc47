/*
 * Feeds a byte stream to the platform digest and hex-encodes its result; the pointer-and-size
 * HexEncode only views its bytes as text for the string_view overload.
 */
#include "vesk/store/md5.h"

#include "vesk/base/strings.h"

namespace vesk {

void Md5::Reset() { digest_.Reset(); }

void Md5::Add(const char* data, size_t n) { digest_.Add(data, n); }

std::string Md5::Hex() { return HexEncode(digest_.Finish()); }

std::string HexEncode(const unsigned char* data, size_t size) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(data), size));
}

std::string Md5::Of(std::string_view data) {
  Md5 md5;
  md5.Add(data);
  return md5.Hex();
}

}  // namespace vesk
