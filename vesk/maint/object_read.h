// Reading an object back whole, streaming: single objects, Static Large Objects and dedup
// manifests alike (a GET of a manifest returns the whole object). Any thread; the connection
// may be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vesk/base/error.h"
#include "vesk/store/connection.h"

namespace vesk {

struct ObjectRead {
  int64_t bytes = 0;
  std::string md5;  // of the bytes read, 32 lower-case hexadecimal digits
  Headers headers;  // of the answer
};

// GETs `container`/`object` and takes the MD5 of its bytes as they arrive; with `fd` >= 0 the
// bytes are also written to that file from its start (a repeated attempt starts the file
// again). `on_bytes` sees the count of every piece (negative when an attempt starts again).
[[nodiscard]] Result<ObjectRead> ReadObject(Connection& connection, const std::string& container,
                                            const std::string& object, const int* fd,
                                            const std::function<void(int64_t)>& on_bytes);

}  // namespace vesk
