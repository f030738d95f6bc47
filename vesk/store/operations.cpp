// The catalogue of cluster operations on containers and objects, built on Connection::Do and
// Connection::Send, and the parsing of their answers.
#include <strings.h>

#include <cstdint>
#include <ctime>
#include <memory>

#include "vesk/base/format.h"
#include "vesk/store/connection.h"
#include "vesk/store/connection_internal.h"
#include "vesk/store/md5.h"

namespace vesk {

using nlohmann::json;
using store_internal::ToInt;

namespace {

constexpr int kPageSize = 1000;

// "Sun, 06 Nov 1994 08:49:37 GMT" -> seconds since the epoch; 0 when unreadable.
int64_t ParseHttpDate(const std::string& text) {
  struct tm tm {};
  if (!::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return 0;
  return static_cast<int64_t>(::timegm(&tm));
}

// "2024-01-02T03:04:05.123456" -> seconds since the epoch (UTC, fraction dropped).
bool ParseListingTime(const std::string& text, int64_t* out) {
  std::string whole = text.substr(0, text.find('.'));
  struct tm tm {};
  const char* end = ::strptime(whole.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || *end != '\0') return false;
  *out = static_cast<int64_t>(::timegm(&tm));
  return true;
}

}  // namespace

namespace {

// One page of a container listing after `marker` ("" for the first), in JSON or as plain names.
Result<HttpResponse> ListPage(Connection& connection, const std::string& container, bool json_format,
                              const std::string& marker, const std::string& prefix = {}) {
  std::string query = (json_format ? "format=json&limit=" : "limit=") + std::to_string(kPageSize);
  if (!marker.empty()) query += "&marker=" + PercentEncode(marker);
  if (!prefix.empty()) query += "&prefix=" + PercentEncode(prefix);
  return connection.Do(StorageRequest::To("GET", container, "", std::move(query)));
}

}  // namespace

Error Connection::PutContainer(const std::string& container, const Headers& headers) {
  StorageRequest req = StorageRequest::To("PUT", container);
  req.headers = headers;
  return Do(req).error();
}

Result<ContainerHead> Connection::HeadContainer(const std::string& container) {
  StorageRequest req = StorageRequest::To("HEAD", container);
  auto r = Do(req);
  if (!r.ok()) return r.error();
  ContainerHead out;
  out.object_count = ToInt(HeaderValue(r.value().headers, "X-Container-Object-Count"));
  out.bytes_used = ToInt(HeaderValue(r.value().headers, "X-Container-Bytes-Used"));
  out.headers = std::move(r.value().headers);
  return out;
}

Result<ObjectHead> Connection::HeadObject(const std::string& container, const std::string& object) {
  StorageRequest req = StorageRequest::To("HEAD", container, object);
  auto r = Do(req);
  if (!r.ok()) return r.error();
  ObjectHead out;
  const Headers& h = r.value().headers;
  out.size = ToInt(HeaderValue(h, "Content-Length"));
  out.content_type = HeaderValue(h, "Content-Type");
  out.last_modified = ParseHttpDate(HeaderValue(h, "Last-Modified"));
  out.etag = UnquoteEtag(HeaderValue(h, "Etag"));
  if (h.count("X-Object-Manifest"))
    out.kind = LargeObjectKind::Dynamic;
  else if (!HeaderValue(h, "X-Static-Large-Object").empty())
    out.kind = LargeObjectKind::Static;
  out.headers = h;
  return out;
}

Result<std::vector<ObjectEntry>> ParseListingPage(std::string_view body) {
  std::vector<ObjectEntry> out;
  if (body.empty()) return out;
  json page = json::parse(body, nullptr, false);
  if (page.is_discarded() || !page.is_array()) return Error(ErrorCode::kInvalidInput, "invalid container listing");
  out.reserve(page.size());
  for (const auto& item : page) {
    // Every field is read by its type: a null, a text where a number belongs or a number
    // beyond 63 bits makes the page invalid instead of throwing.
    if (!item.is_object()) return Error(ErrorCode::kInvalidInput, "invalid container listing entry");
    ObjectEntry e;
    auto text = [&](const char* key, std::string* field) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      *field = it->get<std::string>();
      return true;
    };
    if (auto sub = item.find("subdir"); sub != item.end()) {
      if (!sub->is_string()) return Error(ErrorCode::kInvalidInput, "invalid subdir in a container listing");
      e.name = sub->get<std::string>();
      e.pseudo_dir = true;
      out.push_back(std::move(e));
      continue;
    }
    std::string modified;
    if (!text("name", &e.name) || e.name.empty() || !text("content_type", &e.content_type) || !text("hash", &e.hash) ||
        !text("slo_etag", &e.slo_etag) || !text("last_modified", &modified)) {
      return Error(ErrorCode::kInvalidInput, Format("invalid entry %q in a container listing", e.name));
    }
    if (auto bytes = item.find("bytes"); bytes != item.end()) {
      if (bytes->is_number_unsigned() && bytes->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        e.bytes = static_cast<int64_t>(bytes->get<uint64_t>());
      } else if (bytes->is_number_integer() && bytes->get<int64_t>() >= 0) {
        e.bytes = bytes->get<int64_t>();
      } else {
        return Error(ErrorCode::kInvalidInput, Format("invalid bytes of %q in a container listing", e.name));
      }
    }
    e.slo_etag = UnquoteEtag(e.slo_etag);
    if (!modified.empty() && !ParseListingTime(modified, &e.last_modified)) {
      return Error(ErrorCode::kInvalidInput, Format("invalid last_modified %q of %q", modified, e.name));
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> ParseNameListingPage(std::string_view body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    out.emplace_back(body.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

Error Connection::ListObjectsEach(const std::string& container, const std::function<void(ObjectEntry&&)>& on_entry) {
  return ListObjectsEach(container, std::string(), on_entry);
}

Error Connection::ListObjectsEach(const std::string& container, const std::string& prefix,
                                  const std::function<void(ObjectEntry&&)>& on_entry) {
  std::string marker;
  for (;;) {
    auto r = ListPage(*this, container, true, marker, prefix);
    if (!r.ok()) return r.error();
    auto page = ParseListingPage(r.value().body);
    r.value().body = std::string();  // the parsed page is all that is kept
    if (!page.ok()) return page.error();
    const size_t count = page.value().size();
    std::string last;
    for (auto& e : page.value()) {
      last = e.name;
      on_entry(std::move(e));
    }
    if (count < static_cast<size_t>(kPageSize)) break;
    marker = std::move(last);
  }
  return Error();
}

Result<std::vector<ObjectEntry>> Connection::ListObjects(const std::string& container) {
  std::vector<ObjectEntry> entries;
  if (Error e = ListObjectsEach(container, [&](ObjectEntry&& entry) { entries.push_back(std::move(entry)); });
      !e.ok()) {
    return e;
  }
  return entries;
}

Result<std::vector<std::string>> Connection::ListObjectNames(const std::string& container) {
  std::vector<std::string> out;
  std::string marker;
  for (;;) {
    auto r = ListPage(*this, container, false, marker);
    if (!r.ok()) return r.error();
    std::vector<std::string> names = ParseNameListingPage(r.value().body);
    size_t count = names.size();
    for (std::string& name : names) out.push_back(std::move(name));
    if (count < static_cast<size_t>(kPageSize)) break;
    marker = out.back();
  }
  return out;
}

Result<Headers> Connection::PutObject(const std::string& container, const std::string& object, const Body& body,
                                      bool check_hash, const std::string& hash, const std::string& content_type,
                                      const Headers& headers, Headers* answered) {
  StorageRequest req = StorageRequest::To("PUT", container, object);
  req.headers = headers;
  std::string type = content_type;
  if (type.empty()) type = HeaderValue(headers, "Content-Type");
  if (type.empty()) type = ContentTypeFor(object);
  req.headers["Content-Type"] = type;
  if (!hash.empty()) req.headers["Etag"] = hash;

  auto md5 = std::make_shared<Md5>();
  req.has_body = true;
  req.body = body;
  auto on_bytes = body.on_bytes;
  auto on_restart = body.on_restart;
  req.body.on_bytes = [md5, on_bytes](const char* p, size_t n) {
    md5->Add(p, n);
    if (on_bytes) on_bytes(p, n);
  };
  req.body.on_restart = [md5, on_restart] {
    md5->Reset();
    if (on_restart) on_restart();
  };

  auto r = Send(req);
  if (!r.ok()) return r.error();
  if (answered) *answered = r.value().headers;
  if (Error e = StatusError(r.value(), false); !e.ok()) return e;
  if (check_hash && hash.empty()) {
    std::string etag = AsciiLower(UnquoteEtag(HeaderValue(r.value().headers, "Etag")));
    if (etag != md5->Hex()) return Error(ErrorCode::kCorrupted, "Object Corrupted");
  }
  return std::move(r.value().headers);
}

Error Connection::DeleteObject(const std::string& container, const std::string& object) {
  StorageRequest req = StorageRequest::To("DELETE", container, object);
  return Do(req).error();
}

Error Connection::PostObject(const std::string& container, const std::string& object, const Headers& headers) {
  StorageRequest req = StorageRequest::To("POST", container, object);
  req.headers = headers;
  return Do(req).error();
}

std::map<std::string, std::string> MetadataByPrefix(const Headers& headers, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    if (name.size() >= prefix.size() && ::strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) == 0) {
      out[AsciiLower(name.substr(prefix.size()))] = value;
    }
  }
  return out;
}

}  // namespace vesk
