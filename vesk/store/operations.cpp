// The catalogue of cluster operations on containers and objects, built on Connection::Do and
// Connection::Send, and the parsing of their answers.
#include <strings.h>

#include <cstdint>
#include <ctime>
#include <memory>

#include "vesk/base/format.h"
#include "vesk/store/connection.h"
#include "vesk/store/connection_internal.h"
#include "vesk/store/listing_page.h"
#include "vesk/store/md5.h"

namespace vesk {

using store_internal::ToInt;

namespace {

// Used both as the limit sent and as the test for the last page, so the two must stay the same
// number.
constexpr int kPageSize = 1000;

// "Sun, 06 Nov 1994 08:49:37 GMT" -> seconds since the epoch; 0 when unreadable.
int64_t ParseHttpDate(const std::string& text) {
  // Zeroed because strptime sets only the fields its format names.
  struct tm tm {};
  // The format stops before the zone, so the trailing " GMT" is ignored rather than checked.
  if (!::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return 0;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return static_cast<int64_t>(::timegm(&tm));
}

}  // namespace

namespace {

// One page of a container listing after `marker` ("" for the first), in JSON or as plain names.
Result<HttpResponse> ListPage(Connection& connection, const std::string& container, bool json_format,
                              const std::string& marker, const std::string& prefix = {}) {
  std::string query = (json_format ? "format=json&limit=" : "limit=") + std::to_string(kPageSize);
  // Names may hold characters such as '&' that would otherwise end the parameter.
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
  // Moved last: the two counters above are read from the same headers.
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
  // The presence of the manifest header is enough and wins over the static one, which must have a
  // value. With neither, kind keeps its default.
  if (h.count("X-Object-Manifest"))
    out.kind = LargeObjectKind::Dynamic;
  else if (!HeaderValue(h, "X-Static-Large-Object").empty())
    out.kind = LargeObjectKind::Static;
  out.headers = h;
  return out;
}

// Splits at newlines; a final newline adds no empty name, so "a\nb\n" and "a\nb" both give a and
// b. An empty line in the middle does give an empty name.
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

// Hands entries over page by page. If a later page fails, on_entry has already received those of
// the earlier pages, so the caller must be able to discard or tolerate a partial listing.
Error Connection::ListObjectsEach(const std::string& container, const std::string& prefix,
                                  const std::function<void(ObjectEntry&&)>& on_entry) {
  std::string marker;
  // The entries of a page; their texts are read into the same strings page after page.
  std::vector<ObjectEntry> page;
  for (;;) {
    auto r = ListPage(*this, container, true, marker, prefix);
    if (!r.ok()) return r.error();
    // A view into the response, valid only until its body is released below.
    const std::string_view body = r.value().body;
    if (body.empty()) {
      // Without this the previous page's entries, whose strings are reused, would be delivered
      // again.
      page.clear();
    } else if (!ReadPlainListingPage(body, &page)) {
      auto read = ParseListingDocument(body);
      if (!read.ok()) return read.error();
      // The failed plain read left page unspecified; the assignment replaces all of it.
      page = std::move(read.value());
    }
    r.value().body = std::string();  // the parsed page is all that is kept
    const size_t count = page.size();
    // The marker is copied before the loop below gives the entries away, since a callback may move
    // the name out.
    if (count > 0) marker = page.back().name;
    for (auto& e : page) on_entry(std::move(e));
    // A short page is the last. 2500 objects take pages of 1000, 1000 and 500; exactly 2000 take a
    // third request, which comes back empty.
    if (count < static_cast<size_t>(kPageSize)) break;
  }
  return Error();
}

Result<std::vector<ObjectEntry>> Connection::ListObjects(const std::string& container) {
  std::vector<ObjectEntry> entries;
  // All or nothing: an error on any page drops the entries collected so far.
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
    // The names have been moved into out, so the marker comes from there. A full page guarantees
    // that out is not empty.
    marker = out.back();
  }
  return out;
}

// Uploads the body while hashing the bytes as they pass. The content type is the argument if
// given, else the one in the headers, else one derived from the object name.
Result<Headers> Connection::PutObject(const std::string& container, const std::string& object, const Body& body,
                                      bool check_hash, const std::string& hash, const std::string& content_type,
                                      const Headers& headers, Headers* answered) {
  StorageRequest req = StorageRequest::To("PUT", container, object);
  req.headers = headers;
  std::string type = content_type;
  if (type.empty()) type = HeaderValue(headers, "Content-Type");
  if (type.empty()) type = ContentTypeFor(object);
  req.headers["Content-Type"] = type;
  // A hash the caller already knows goes with the request, and the comparison after the answer is
  // then skipped.
  if (!hash.empty()) req.headers["Etag"] = hash;

  // Shared because std::function needs copyable captures and Md5 cannot be copied; every copy of
  // the callbacks feeds the same digest.
  auto md5 = std::make_shared<Md5>();
  req.has_body = true;
  req.body = body;
  // The caller's callbacks are kept so that the wrappers below can still call them.
  auto on_bytes = body.on_bytes;
  auto on_restart = body.on_restart;
  req.body.on_bytes = [md5, on_bytes](const char* p, size_t n) {
    md5->Add(p, n);
    if (on_bytes) on_bytes(p, n);
  };
  req.body.on_restart = [md5, on_restart] {
    // A restarted body is sent from its beginning, so bytes hashed in the broken attempt must not
    // count.
    md5->Reset();
    if (on_restart) on_restart();
  };

  auto r = Send(req);
  if (!r.ok()) return r.error();
  // Filled before the status is judged, so the caller sees the headers of a refused upload too.
  if (answered) *answered = r.value().headers;
  if (Error e = StatusError(r.value(), false); !e.ok()) return e;
  if (check_hash && hash.empty()) {
    // Brought to the form of Md5::Hex, unquoted and lower-case. On a mismatch the request itself
    // has already succeeded, and nothing here deletes the object.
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

// Matches the prefix in any letter case and returns the rest of the name in lower case: with
// "x-object-meta-", the header "X-Object-Meta-Color" gives "color".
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
