/*
 * Inflates gzip data through a 64 KiB stack buffer and checks the size limit before each chunk
 * joins the result. Further members reuse the same stream, and their output is appended to the
 * same string. The loop only records a fault; after inflateEnd has released the stream, that fault
 * becomes the returned Error and, when asked for, *why.
 */
#include "vesk/base/gzip.h"

#include <zlib.h>

#include "vesk/base/format.h"

namespace vesk {

Result<std::string> Gunzip(std::string_view data, GzipMembers members, GzipFailure* why, size_t max_size) {
  GzipFailure failure;
  std::string out;
  z_stream z{};
  // windowBits 15 + 16: the gzip wrapper only.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    if (why) *why = GzipFailure{GzipFault::kBadData, "cannot start decompression"};
    return Error(ErrorCode::kCorrupted, "gzip: cannot start decompression");
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[1 << 16];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof buf - z.avail_out;
    // Subtracting cannot wrap, because out never grows past max_size, while adding could with the
    // unbounded limit. With a limit of 100 and 90 bytes held, a chunk of 11 stops here.
    if (got > max_size - out.size()) {
      failure.fault = GzipFault::kTooLarge;
      break;
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      if (members == GzipMembers::kFirst || z.avail_in == 0) break;
      // The reset leaves next_in and avail_in alone, so decoding goes on right behind the finished
      // member.
      inflateReset(&z);  // another member follows
      continue;
    }
    if (rc == Z_OK) continue;
    // Each call gets an empty output buffer, so no progress means the input has run out.
    if (rc == Z_BUF_ERROR) {
      failure.fault = GzipFault::kTruncated;
    } else {
      // Damage within the first ten bytes, before any output: not a gzip header.
      const bool header = rc == Z_DATA_ERROR && z.total_out == 0 && z.total_in < 10;
      failure.fault = header ? GzipFault::kBadHeader : GzipFault::kBadData;
      if (z.msg) failure.zlib_text = z.msg;
    }
    break;
  }
  inflateEnd(&z);
  if (failure.fault == GzipFault::kNone) return out;
  if (failure.fault == GzipFault::kTooLarge) {
    if (why) *why = std::move(failure);
    return Error(ErrorCode::kInvalidInput,
                 Format("gzip: the content is larger than the %d bytes allowed", static_cast<uint64_t>(max_size)));
  }
  std::string message = failure.fault == GzipFault::kTruncated ? "gzip: unexpected end of data"
                        : failure.zlib_text.empty()            ? "gzip: invalid data"
                                                               : "gzip: " + failure.zlib_text;
  // Moved only now, because building the message reads zlib_text.
  if (why) *why = std::move(failure);
  return Error(ErrorCode::kCorrupted, std::move(message));
}

}  // namespace vesk
