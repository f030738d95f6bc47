/*
 * Rebuilds a new file in memory from an old one and a patch. The header gives the sizes of the
 * first two compressed blocks and of the result, and each block gets its own decompressor. Every
 * control entry then drives one step: take bytes from the diff block and add old bytes to them,
 * copy bytes from the extra block, and move the position in the old file. Sizes and positions are
 * checked before they are used, as they come from the patch.
 */
#include "vesk/maint/bsdiff.h"

#include <bzlib.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "vesk/base/format.h"

namespace vesk {

namespace {

constexpr size_t kHeaderSize = 32;
// The largest new file any patch may claim, whatever the caller allows: the new file is held in
// memory whole, and an executable is tens of megabytes. A header claiming more is refused
// before anything is allocated.
constexpr int64_t kMaxNewSize = int64_t{1} << 30;

// The format's 8-byte integers: little-endian magnitude, sign in the top bit.
int64_t ReadOffset(const unsigned char* b) {
  // The magnitude has 63 bits, so negating it cannot overflow and INT64_MIN is never returned.
  // Bytes 05 00 00 00 00 00 00 80 give -5.
  uint64_t y = b[7] & 0x7f;
  for (int i = 6; i >= 0; --i) y = (y << 8) | b[i];
  int64_t v = static_cast<int64_t>(y);
  return (b[7] & 0x80) ? -v : v;
}

// *sum = a + b unless that leaves the 64-bit range.
bool CheckedAdd(int64_t a, int64_t b, int64_t* sum) {
  if ((b > 0 && a > INT64_MAX - b) || (b < 0 && a < INT64_MIN - b)) return false;
  *sum = a + b;
  return true;
}

Error Corrupt(const char* why) { return Error(Format("corrupt patch: %s", why)); }

// Reads exact byte counts from one bzip2-compressed block held in memory.
class BzipBlock {
 public:
  explicit BzipBlock(std::string_view data) {
    ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
    s_.next_in = const_cast<char*>(data.data());
    s_.avail_in = static_cast<unsigned>(data.size());
  }
  ~BzipBlock() {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  BzipBlock(const BzipBlock&) = delete;
  BzipBlock& operator=(const BzipBlock&) = delete;

  // Succeeds only when all n bytes have arrived; n of 0 succeeds without touching the stream once
  // it has started. A call that neither consumes input nor yields output means that the block is
  // cut short, and without that test the loop would never end.
  Error Read(char* dst, size_t n) {
    if (!ok_) return Error("cannot start bzip2 decompression");
    while (n > 0) {
      if (ended_) return Corrupt("a block ends early");
      unsigned want = n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n);
      s_.next_out = dst;
      s_.avail_out = want;
      unsigned in_before = s_.avail_in;
      int rc = BZ2_bzDecompress(&s_);
      size_t got = want - s_.avail_out;
      dst += got;
      n -= got;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_OK) {
        return Error(Format("corrupt patch: bzip2 error %d", rc));
      } else if (got == 0 && s_.avail_in == in_before) {
        return Corrupt("a block ends early");
      }
    }
    return Error();
  }

 private:
  bz_stream s_{};
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace

Result<std::string> ApplyBsdiffPatch(std::string_view old_bytes, std::string_view patch, size_t max_new_size) {
  using R = Result<std::string>;
  if (patch.size() < kHeaderSize || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) return Corrupt("bad header");
  const auto* head = reinterpret_cast<const unsigned char*>(patch.data());
  int64_t ctrl_len = ReadOffset(head + 8);
  int64_t diff_len = ReadOffset(head + 16);
  int64_t new_size = ReadOffset(head + 24);
  uint64_t rest = patch.size() - kHeaderSize;
  // Subtracting instead of adding the two lengths avoids overflow, and ctrl_len is checked first
  // so that the subtraction cannot wrap. A 100-byte patch has a rest of 68; with ctrl_len 40,
  // diff_len may be at most 28.
  if (ctrl_len < 0 || diff_len < 0 || new_size < 0 || static_cast<uint64_t>(ctrl_len) > rest ||
      static_cast<uint64_t>(diff_len) > rest - static_cast<uint64_t>(ctrl_len))
    return Corrupt("bad block lengths");
  if (static_cast<uint64_t>(new_size) > max_new_size)
    return Error(Format("patch: the new file would hold %d bytes, more than the %d allowed", new_size,
                        static_cast<uint64_t>(max_new_size)));
  if (new_size > kMaxNewSize) return Corrupt("new file too large");

  BzipBlock ctrl(patch.substr(kHeaderSize, static_cast<size_t>(ctrl_len)));
  BzipBlock diff(patch.substr(kHeaderSize + static_cast<size_t>(ctrl_len), static_cast<size_t>(diff_len)));
  BzipBlock extra(patch.substr(kHeaderSize + static_cast<size_t>(ctrl_len) + static_cast<size_t>(diff_len)));

  std::string out;
  try {
    out.assign(static_cast<size_t>(new_size), '\0');
  } catch (const std::bad_alloc&) {
    return Error(Format("patch: cannot hold a new file of %d bytes", new_size));
  } catch (const std::length_error&) {
    return Error(Format("patch: cannot hold a new file of %d bytes", new_size));
  }

  const int64_t old_size = static_cast<int64_t>(old_bytes.size());
  int64_t old_pos = 0;
  int64_t new_pos = 0;
  // new_pos never passes new_size. An entry with add and copy both 0 makes no progress but uses up
  // 24 control bytes, so the loop still ends when that block runs out.
  while (new_pos < new_size) {
    unsigned char buf[24];
    if (Error err = ctrl.Read(reinterpret_cast<char*>(buf), sizeof buf); !err.ok()) return err;
    int64_t add = ReadOffset(buf);
    int64_t copy = ReadOffset(buf + 8);
    int64_t seek = ReadOffset(buf + 16);
    if (add < 0 || copy < 0 || add > new_size - new_pos) return Corrupt("bad control entry");

    if (Error err = diff.Read(out.data() + new_pos, static_cast<size_t>(add)); !err.ok()) return err;
    // Add the old bytes where the window overlaps the old file.
    int64_t from = 0;
    int64_t to = 0;
    // The window may start before the old file or run past its end; bytes outside the overlap stay
    // as the diff block gave them. With old_size 10, old_pos -2 and add 5, i runs from 2 to 4 and
    // uses old bytes 0 to 2; with old_pos 8, only i of 0 and 1 are added.
    if (old_pos < old_size && old_pos > -add) {
      from = old_pos < 0 ? -old_pos : 0;
      to = old_size - old_pos < add ? old_size - old_pos : add;
    }
    for (int64_t i = from; i < to; ++i)
      out[static_cast<size_t>(new_pos + i)] =
          static_cast<char>(static_cast<unsigned char>(out[static_cast<size_t>(new_pos + i)]) +
                            static_cast<unsigned char>(old_bytes[static_cast<size_t>(old_pos + i)]));
    new_pos += add;
    // A position outside the old file is allowed, since the overlap test handles it; only leaving
    // the 64-bit range is an error.
    if (!CheckedAdd(old_pos, add, &old_pos)) return Corrupt("bad control entry");

    if (copy > new_size - new_pos) return Corrupt("bad control entry");
    if (Error err = extra.Read(out.data() + new_pos, static_cast<size_t>(copy)); !err.ok()) return err;
    new_pos += copy;
    if (!CheckedAdd(old_pos, seek, &old_pos)) return Corrupt("bad control entry");
  }
  return R(std::move(out));
}

}  // namespace vesk
