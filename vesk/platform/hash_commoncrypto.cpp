// Digests through CommonCrypto, part of macOS's system library; random bytes from the system's
// arc4random (seeded by the kernel's random source, it cannot fail). MD5 and SHA-1 are marked
// deprecated there as signature algorithms; here they name objects and check transfers, which is
// what the object store uses them for.
#include <CommonCrypto/CommonDigest.h>
#include <stdlib.h>

#include "vesk/platform/hash.h"

#pragma clang diagnostic ignored "-Wdeprecated-declarations"

namespace vesk::platform {

struct Digest::State {
  union {
    CC_MD5_CTX md5;
    CC_SHA1_CTX sha1;
    CC_SHA256_CTX sha256;
  };
};

Digest::Digest(DigestKind kind) : kind_(kind), state_(std::make_unique<State>()) { Reset(); }

Digest::~Digest() = default;

void Digest::Reset() {
  switch (kind_) {
    case DigestKind::kMd5:
      CC_MD5_Init(&state_->md5);
      return;
    case DigestKind::kSha1:
      CC_SHA1_Init(&state_->sha1);
      return;
    case DigestKind::kSha256:
      CC_SHA256_Init(&state_->sha256);
      return;
  }
}

void Digest::Add(const void* data, size_t n) {
  // The update calls take 32-bit lengths: larger blocks go in pieces.
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    CC_LONG len = static_cast<CC_LONG>(n > (1u << 30) ? (1u << 30) : n);
    switch (kind_) {
      case DigestKind::kMd5:
        CC_MD5_Update(&state_->md5, p, len);
        break;
      case DigestKind::kSha1:
        CC_SHA1_Update(&state_->sha1, p, len);
        break;
      case DigestKind::kSha256:
        CC_SHA256_Update(&state_->sha256, p, len);
        break;
    }
    p += len;
    n -= len;
  }
}

std::string Digest::Finish() {
  unsigned char md[CC_SHA256_DIGEST_LENGTH];
  size_t len = 0;
  switch (kind_) {
    case DigestKind::kMd5:
      CC_MD5_Final(md, &state_->md5);
      len = CC_MD5_DIGEST_LENGTH;
      break;
    case DigestKind::kSha1:
      CC_SHA1_Final(md, &state_->sha1);
      len = CC_SHA1_DIGEST_LENGTH;
      break;
    case DigestKind::kSha256:
      CC_SHA256_Final(md, &state_->sha256);
      len = CC_SHA256_DIGEST_LENGTH;
      break;
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Digest::Of(DigestKind kind, std::string_view data) {
  Digest d(kind);
  d.Add(data);
  return d.Finish();
}

bool RandomBytes(void* out, size_t n) {
  if (n > 0) ::arc4random_buf(out, n);
  return true;
}

}  // namespace vesk::platform
