#include "vesk/store/md5.h"

#include <openssl/evp.h>

namespace vesk {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) { Reset(); }

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

void Md5::Reset() { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }

void Md5::Add(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }

std::string Md5::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  return HexEncode(digest, len);
}

std::string HexEncode(const unsigned char* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

std::string Md5::Of(std::string_view data) {
  Md5 md5;
  md5.Add(data);
  return md5.Hex();
}

}  // namespace vesk
