// Ed25519 signatures (RFC 8032, as OpenSSL and libsodium make them) of releases, checked with
// libsodium, which every system this agent builds for has from the same sources. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr size_t kReleaseKeySize = 32;  // raw Ed25519 public key
inline constexpr size_t kSignatureSize = 64;

// True when `signature` is `public_key`'s signature of `message`; false for any other input,
// keys and signatures of the wrong size included.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace vesk
