// Digests and random bytes through OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "vesk/platform/hash.h"

namespace vesk::platform {

namespace {

// SHA-256 leaves the switch for the final return, so every path yields an algorithm.
const EVP_MD* Algorithm(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMd5:
      return EVP_md5();
    case DigestKind::kSha1:
      return EVP_sha1();
    case DigestKind::kSha256:
      break;
  }
  return EVP_sha256();
}

}  // namespace

struct Digest::State {
  // The context lives exactly as long as its State; Reset reuses it instead of allocating another.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(DigestKind kind) : kind_(kind), state_(std::make_unique<State>()) { Reset(); }

Digest::~Digest() = default;

// Initialising again discards what was added before. Finish finalises the context, so this must
// run before the next Add.
void Digest::Reset() { EVP_DigestInit_ex(state_->ctx, Algorithm(kind_), nullptr); }

void Digest::Add(const void* data, size_t n) { EVP_DigestUpdate(state_->ctx, data, n); }

std::string Digest::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to the real size, 16 bytes for MD5, so the unused rest of md is left out.
  EVP_DigestFinal_ex(state_->ctx, md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Digest::Of(DigestKind kind, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, Algorithm(kind), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool RandomBytes(void* out, size_t n) {
  // Only 1 means success; RAND_bytes reports failure as 0 or -1.
  return n == 0 || RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1;
}

}  // namespace vesk::platform
