/*
 * Streams one object through a sink that hashes, counts and optionally writes each piece as it
 * arrives, so the object is never held whole in memory here.
 */
#include "vesk/maint/object_read.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesk/base/format.h"
#include "vesk/store/md5.h"

namespace vesk {

Result<ObjectRead> ReadObject(Connection& connection, const std::string& container, const std::string& object,
                              const int* fd, const std::function<void(int64_t)>& on_bytes) {
  Md5 md5;
  int64_t bytes = 0;
  ResponseSink sink;
  sink.write = [&](const char* data, size_t n) -> Error {
    md5.Add(data, n);
    bytes += static_cast<int64_t>(n);
    if (on_bytes) on_bytes(static_cast<int64_t>(n));
    if (fd) {
      // write may take only part of the piece or be interrupted by a signal, so it is repeated
      // until all n bytes are out.
      for (size_t done = 0; done < n;) {
        const ssize_t w = ::write(*fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Error(ErrorCode::kIo, Format("write: %s", std::strerror(errno)));
        done += static_cast<size_t>(w);
      }
    }
    return Error();
  };
  // Undoes the failed attempt: after 300 bytes on_bytes gets -300, which brings a caller's running
  // sum back to 0.
  sink.restart = [&] {
    md5.Reset();
    if (on_bytes) on_bytes(-bytes);
    bytes = 0;
    if (fd) {
      (void)::ftruncate(*fd, 0);
      (void)::lseek(*fd, 0, SEEK_SET);
    }
  };
  StorageRequest req = StorageRequest::To("GET", container, object);
  req.sink = &sink;
  auto resp = connection.Do(req);
  if (!resp.ok()) return resp.error();
  ObjectRead out;
  out.bytes = bytes;
  out.md5 = md5.Hex();
  out.headers = std::move(resp.value().headers);
  return out;
}

}  // namespace vesk
