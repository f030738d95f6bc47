// Release signatures and version order, on every system the agent builds for.
#include "vesk/maint/release_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "vesk/maint/update_fetch.h"

namespace vesk {
namespace {

// Each pair of hex digits becomes one byte, so "72" gives the single byte 0x72; the `i + 1` bound
// drops an odd last digit, and std::stoi throws on a pair that does not start with a hex digit.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// RFC 8032, section 7.1, test 2 (the same bytes as `openssl pkeyutl -sign -rawin` makes).
const std::string kKey = FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const std::string kMessage = FromHex("72");
const std::string kSignature = FromHex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
// Test 1's public key: another signer.
const std::string kOtherKey = FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

TEST(Ed25519Verify, OnlyTheKeysOwnSignatureOfTheExactBytes) {
  EXPECT_TRUE(Ed25519Verify(kKey, kMessage, kSignature));
  std::string flipped_sig = kSignature;
  // Toggles one bit (0x82 becomes 0x83) and keeps the length at 64 bytes, so a length check alone
  // cannot refuse it.
  flipped_sig[10] ^= 1;
  struct Case {
    const char* what;
    // Each row departs from the accepted triple in one field only, so a failure points at that
    // field.
    std::string key, message, signature;
  } refused[] = {
      {"another message", kKey, FromHex("73"), kSignature},
      {"a longer message", kKey, kMessage + "\n", kSignature},
      {"a changed signature", kKey, kMessage, flipped_sig},
      {"another key", kOtherKey, kMessage, kSignature},
      {"a short key", kKey.substr(1), kMessage, kSignature},
      {"a short signature", kKey, kMessage, kSignature.substr(1)},
      {"no key", "", kMessage, kSignature},
  };
  for (const Case& c : refused) EXPECT_FALSE(Ed25519Verify(c.key, c.message, c.signature)) << c.what;
}

TEST(CompareVersions, NumbersCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    // Expected result for (a, b): 1.10.0 is above 1.9.2 because 10 > 9, 1.02 equals 1.2, yet 1.2
    // sorts below 1.2.0.
    int order;
  } cases[] = {
      {"1.0.0", "1.0.0", 0},   {"1.10.0", "1.9.2", 1}, {"0.9.0", "1.0.0", -1},         {"1.2", "1.2.0", -1},
      {"2.0.0", "10.0.0", -1}, {"1.02", "1.2", 0},     {"1.2.3-rc1", "1.2.3-rc2", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update_detail::CompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result exactly, so callers get -1, 0 or 1.
    EXPECT_EQ(update_detail::CompareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace vesk
