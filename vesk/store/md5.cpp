#include "vesk/store/md5.h"

#include <openssl/evp.h>

#include "vesk/base/strings.h"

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
  return HexEncode(std::string_view(reinterpret_cast<const char*>(data), size));
}

std::string Md5::Of(std::string_view data) {
  Md5 md5;
  md5.Add(data);
  return md5.Hex();
}

}  // namespace vesk
