// Digests and random bytes through the system's CNG (bcrypt).
#include "vesk/platform/windows_util.h"

#include <bcrypt.h>

#include <cstdlib>

#include "vesk/platform/hash.h"

namespace vesk::platform {

namespace {

// One provider per algorithm for the whole process, opened on first use and never closed
// (opening is costly; the handles are safe to share between threads).
BCRYPT_ALG_HANDLE Provider(DigestKind kind) {
  static const BCRYPT_ALG_HANDLE kProviders[3] = {
      [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0)) ? h : nullptr;
      }(),
      [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0)) ? h : nullptr;
      }(),
      [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ? h : nullptr;
      }(),
  };
  BCRYPT_ALG_HANDLE h = kProviders[static_cast<int>(kind)];
  // Without a digest provider nothing the agent uploads could be checked: stop here.
  if (!h) std::abort();
  return h;
}

size_t DigestSize(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMd5:
      return 16;
    case DigestKind::kSha1:
      return 20;
    case DigestKind::kSha256:
      break;
  }
  return 32;
}

}  // namespace

struct Digest::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

Digest::Digest(DigestKind kind) : kind_(kind), state_(std::make_unique<State>()) { Reset(); }

Digest::~Digest() = default;

void Digest::Reset() {
  if (state_->hash) ::BCryptDestroyHash(state_->hash);
  state_->hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(Provider(kind_), &state_->hash, nullptr, 0, nullptr, 0, 0))) std::abort();
}

void Digest::Add(const void* data, size_t n) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (n > 0) {
    ULONG part = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
    ::BCryptHashData(state_->hash, p, part, 0);
    p += part;
    n -= part;
  }
}

std::string Digest::Finish() {
  std::string out(DigestSize(kind_), '\0');
  ::BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0);
  return out;
}

std::string Digest::Of(DigestKind kind, std::string_view data) {
  Digest d(kind);
  d.Add(data);
  return d.Finish();
}

bool RandomBytes(void* out, size_t n) {
  return n == 0 || BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(n),
                                                    BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace vesk::platform
