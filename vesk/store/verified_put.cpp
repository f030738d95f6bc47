#include "vesk/store/verified_put.h"

#include <algorithm>
#include <cctype>

#include "vesk/base/logging.h"

namespace vesk {

std::string NormalizeEtag(std::string etag) { return AsciiLower(UnquoteEtag(etag)); }

Result<Headers> PutVerified(Connection& conn, const std::string& container, const std::string& object, const Body& body,
                            const std::string& md5, const std::string& content_type, const Headers& headers,
                            Headers* answered) {
  // Without a digest the client hashes the bytes it sends and checks the returned Etag.
  if (md5.empty()) return conn.PutObject(container, object, body, true, "", content_type, headers, answered);
  // With one, nothing is hashed again: the cluster checks the bytes against the Etag sent,
  // and the Etag it returns must be that digest.
  StorageRequest req = StorageRequest::To("PUT", container, object);
  req.headers = headers;
  req.headers["Content-Type"] = content_type.empty() ? ContentTypeFor(object) : content_type;
  req.headers["Etag"] = md5;
  req.has_body = true;
  req.body = body;
  auto res = conn.Send(req);
  if (!res.ok()) return res.error();
  if (answered) *answered = res.value().headers;
  if (Error e = StatusError(res.value(), false); !e.ok()) return e;
  auto etag = res.value().headers.find("Etag");
  if (etag == res.value().headers.end() || NormalizeEtag(etag->second) != md5) {
    return Error(ErrorCode::kCorrupted, "Object Corrupted");
  }
  return std::move(res.value().headers);
}

}  // namespace vesk
