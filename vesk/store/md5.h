// MD5 digests over bytes fed in pieces (OpenSSL EVP). An Md5 belongs to the thread that uses
// it; a copy is an independent snapshot of the running state (used to undo a repeated send).
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace vesk {

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5& other);
  Md5& operator=(const Md5& other);

  void Update(const void* data, size_t size);
  // 32 lower-case hexadecimal digits of the bytes fed so far; the running state is kept.
  std::string HexDigest() const;

 private:
  evp_md_ctx_st* ctx_;
};

// Lower-case hexadecimal of raw bytes.
std::string HexEncode(const unsigned char* data, size_t size);

}  // namespace vesk
