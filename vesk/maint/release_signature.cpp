/*
 * Checks a detached Ed25519 signature over a whole message, turning each kind of failure into
 * false.
 */
#include "vesk/maint/release_signature.h"

#include <sodium.h>

namespace vesk {

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  static_assert(kReleaseKeySize == crypto_sign_PUBLICKEYBYTES && kSignatureSize == crypto_sign_BYTES);
  // libsodium gets bare pointers and reads 32 key bytes and 64 signature bytes, so a shorter view
  // would be read past its end.
  if (public_key.size() != kReleaseKeySize || signature.size() != kSignatureSize) return false;
  // Idempotent and safe from any thread; picks the implementations for this processor.
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

}  // namespace vesk
