#include "vesk/store/upload_util.h"

#include <algorithm>
#include <cctype>

#include "vesk/store/md5.h"

namespace vesk {

std::string NormalizeEtag(std::string etag) {
  etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
  std::transform(etag.begin(), etag.end(), etag.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return etag;
}

Result<Headers> PutVerified(Connection& conn, const std::string& container, const std::string& object,
                            const Body& body, const std::string& md5, const std::string& content_type,
                            const Headers& headers) {
  StorageRequest req;
  req.method = "PUT";
  req.container = container;
  req.object = object;
  req.headers = headers;
  req.headers["Content-Type"] = content_type.empty() ? ContentTypeFor(object) : content_type;
  req.has_body = true;
  req.body = body;
  Md5 sent;
  if (md5.empty()) {
    req.body.on_bytes = [&sent, outer = body.on_bytes](const char* p, size_t n) {
      sent.Update(p, n);
      if (outer) outer(p, n);
    };
    req.body.on_restart = [&sent, outer = body.on_restart] {
      sent = Md5();
      if (outer) outer();
    };
  } else {
    req.headers["Etag"] = md5;
  }
  auto res = conn.Do(req);
  Result<Headers> out;
  if (res.value.status != 0) out.value = res.value.headers;
  out.err = res.err;
  if (!res.ok()) return out;
  auto etag = res.value.headers.find("Etag");
  const std::string want = md5.empty() ? sent.HexDigest() : md5;
  if (NormalizeEtag(etag == res.value.headers.end() ? std::string() : etag->second) != want) {
    out.err = Error("Object Corrupted");
  }
  return out;
}

}  // namespace vesk
