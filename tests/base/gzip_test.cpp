// Gunzip: whole data, several members, the size bound, and the faults callers tell apart.
#include "vesk/base/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vesk {
namespace {

std::string Gzip(const std::string& plain) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer holds the worst case, so a single deflate call with Z_FINISH can complete;
  // Z_STREAM_END below confirms that it did.
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the unused tail; left in place, its zero bytes would follow the member as extra data.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Gunzip, MembersAndFaults) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  const std::string one = Gzip(big), two = Gzip("second member");
  std::string damaged = one;  // a checksum that does not match the bytes
  // A gzip member ends with a four-byte CRC and a four-byte length, so size - 8 is the first CRC
  // byte. XOR with a nonzero value is sure to change it, and the compressed data before it still
  // decodes.
  damaged[one.size() - 8] = static_cast<char>(damaged[one.size() - 8] ^ 0x55);

  struct Case {
    const char* what;
    std::string data;
    GzipMembers members;
    std::string plain;  // when it succeeds
    GzipFault fault;
    std::string message;  // when it fails
    // Comes last and has a default, so rows that do not test the bound can leave it out.
    size_t max_size = kGunzipUnbounded;
  };
  const std::string too_large = "gzip: the content is larger than the " + std::to_string(big.size()) + " bytes allowed";
  // The bound is inclusive: 300000 bytes pass with a bound of 300000 and fail with 299999. It
  // covers the sum of the members, so with kAll the second one fails although the first just fits.
  // Empty input counts as truncated, not as a bad header.
  const Case cases[] = {
      {"one member", one, GzipMembers::kFirst, big, GzipFault::kNone, ""},
      {"two members, all read", one + two, GzipMembers::kAll, big + "second member", GzipFault::kNone, ""},
      {"two members, the first read", one + two, GzipMembers::kFirst, big, GzipFault::kNone, ""},
      {"empty member", Gzip(""), GzipMembers::kAll, "", GzipFault::kNone, ""},
      {"cut short", one.substr(0, one.size() / 2), GzipMembers::kAll, "", GzipFault::kTruncated,
       "gzip: unexpected end of data"},
      {"nothing", "", GzipMembers::kFirst, "", GzipFault::kTruncated, "gzip: unexpected end of data"},
      {"not gzip", "this is not gzip at all", GzipMembers::kFirst, "", GzipFault::kBadHeader,
       "gzip: incorrect header check"},
      {"exactly the bound", one, GzipMembers::kFirst, big, GzipFault::kNone, "", big.size()},
      {"one byte over the bound", one, GzipMembers::kFirst, "", GzipFault::kTooLarge,
       "gzip: the content is larger than the " + std::to_string(big.size() - 1) + " bytes allowed", big.size() - 1},
      {"the second member crosses the bound", one + two, GzipMembers::kAll, "", GzipFault::kTooLarge, too_large,
       big.size()},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that no fault carries over from the case before.
    GzipFailure why;
    auto got = Gunzip(c.data, c.members, &why, c.max_size);
    EXPECT_EQ(why.fault, c.fault) << c.what;
    if (c.fault == GzipFault::kNone) {
      // Must stop the test here, because value() on an error ends the whole process.
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
      EXPECT_EQ(got.value(), c.plain) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      // Too large is a refusal of sound data; the other faults are damage.
      EXPECT_EQ(got.error().code(), c.fault == GzipFault::kTooLarge ? ErrorCode::kInvalidInput : ErrorCode::kCorrupted)
          << c.what;
      EXPECT_EQ(got.error().message(), c.message) << c.what;
    }
  }

  // Damage after the first bytes: zlib's own text ("incorrect data check").
  GzipFailure why;
  // Kept out of the table because the expected message is built from the text zlib reports in this
  // very call.
  auto got = Gunzip(damaged, GzipMembers::kFirst, &why);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(why.fault, GzipFault::kBadData);
  EXPECT_FALSE(why.zlib_text.empty());
  EXPECT_EQ(got.error().message(), "gzip: " + why.zlib_text);
}

}  // namespace
}  // namespace vesk
