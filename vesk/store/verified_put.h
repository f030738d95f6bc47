// A PUT whose stored bytes are checked against their MD5, and the Etag form that check
// compares. Used on the uploading thread.
#pragma once

#include <string>

#include "vesk/base/error.h"
#include "vesk/store/connection.h"
#include "vesk/store/http.h"

namespace vesk {

// PUT of one object whose MD5 is checked. With `md5` given it travels as the Etag, so the
// cluster refuses bytes that differ from what was hashed, no second digest is taken, and the
// returned Etag must equal it; without it the connection's PutObject hashes the bytes as they
// are sent and checks the returned Etag. "Object Corrupted" on a mismatch. Empty
// `content_type`: derived from the object name. A "Content-Length" header sets the body
// length. The response headers come back also on failure when there was a response.
[[nodiscard]] Result<Headers> PutVerified(Connection& conn, const std::string& container, const std::string& object,
                                          const Body& body, const std::string& md5, const std::string& content_type,
                                          const Headers& headers, Headers* answered = nullptr);

// An Etag as returned by the cluster, without quotes, in lower case.
std::string NormalizeEtag(std::string etag);

}  // namespace vesk
