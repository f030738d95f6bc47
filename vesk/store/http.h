// Plain HTTP on libcurl: request/response values, a case-insensitive header map, body sources
// (an open file's byte range, bytes in memory, or a producer of bytes) and URL escaping.
// HttpDo may be called from any thread, by many at once; idle connections are kept in a
// process-wide pool and reused by later requests, whichever thread makes them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "vesk/base/error.h"
#include "vesk/base/format.h"
#include "vesk/base/strings.h"
#include "vesk/base/token_bucket.h"

namespace vesk {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Header name -> value; names compare without regard to case.
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

// The headers as the plain map the log lines print.
inline StringMap ToStringMap(const Headers& headers) { return StringMap(headers.begin(), headers.end()); }

// A producer of a request body, read by the thread that performs the request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Copies the next bytes of the body into `out` (at most `size`, at least 1 while the body
  // has bytes left); 0 once every byte was handed over. An error ends the request.
  [[nodiscard]] virtual Result<size_t> Read(char* out, size_t size) = 0;
  // The body starts again from its first byte (the request is sent again).
  virtual void Rewind() = 0;
};

// What a request sends. A byte range of an open file (fd >= 0, streamed with pread, never
// held whole in memory), `length` bytes drawn from a `source`, or `data` in memory. `on_bytes` sees every byte as it is
// sent, in order; when an attempt is repeated (re-authentication) `on_restart` is called before the bytes start again
// from the beginning.
struct Body {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  BodySource* source = nullptr;  // not owned; outlives the request
  std::string_view data;
  std::function<void(const char*, size_t)> on_bytes;
  std::function<void()> on_restart;

  static Body File(int fd, int64_t offset, int64_t length) {
    Body b;
    b.fd = fd;
    b.offset = offset;
    b.length = length;
    return b;
  }
  static Body Source(BodySource* source, int64_t length) {
    Body b;
    b.source = source;
    b.length = length;
    return b;
  }
  static Body Bytes(std::string_view data) {
    Body b;
    b.data = data;
    b.length = static_cast<int64_t>(data.size());
    return b;
  }
  int64_t size() const { return fd >= 0 || source ? length : static_cast<int64_t>(data.size()); }
};

// Where the body of a successful (2xx) answer goes instead of HttpResponse::body, as it
// arrives: large downloads are streamed, never held in memory. `write` returning an error ends
// the transfer with that error (code kept). The answers of other statuses (refusals, 401 before
// a re-authentication) still go to HttpResponse::body. `restart` is called by a caller that
// sends the request again (Connection's retries) before the first byte of the new attempt.
struct ResponseSink {
  std::function<Error(const char*, size_t)> write;
  std::function<void()> restart;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  bool has_body = false;
  Body body;
  // 0 = no limit. Time allowed until the response begins (bodiless requests), per body chunk
  // and until the response begins after the body, and for a stalled body read.
  long connect_timeout_ms = 0;
  long transfer_timeout_ms = 0;
  bool follow_redirects = false;
  // Upper bound on the response body kept; 0 = unbounded. Longer bodies are cut and
  // HttpResponse::truncated is set.
  size_t max_body = 0;
  // Not owned; outlives the request. nullptr: every body goes to HttpResponse::body.
  const ResponseSink* sink = nullptr;
  // When set (not owned; outlives the request), every body byte is taken from it before it is
  // handed to the connection, and reads are cut to its largest take.
  TokenBucket* send_limit = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "200 OK"
  Headers headers;
  std::string body;
  bool truncated = false;
};

// Performs one request. A transport failure is an error; any HTTP status is a response.
// Bodies of 1 MiB and more wait for "100 Continue" before they are sent; smaller ones are sent
// at once. Timeouts report "Timeout when reading or writing data". When the failure came after
// the answer began (a body cut short or stalled), the error's http_status() is the answer's
// status; otherwise it is 0.
//
// `failure`, when given, receives the kind of a transport failure, for callers that explain it
// in their own words (the self-update download).
enum class TransportKind {
  kNone,
  kConnect,
  kTimeout,
  kTlsHandshake,
  kCertificate,
  kTrustStore,
  kSend,
  kReceive,
  kOther
};
struct TransportFailure {
  TransportKind kind = TransportKind::kNone;
  std::string detail;  // libcurl's own words
};
[[nodiscard]] Result<HttpResponse> HttpDo(const HttpRequest& request, TransportFailure* failure = nullptr);

// Certificates (PEM) of the authorities that HTTPS servers are checked against instead of the
// system's store, for every later request of the process; empty (the default): the system's
// store. For tests that serve HTTPS with an authority of their own.
void SetTrustedCaFile(std::string path);

// Reads one line of a response's head as libcurl hands it over, with its line end: a status
// line ("HTTP/1.1 200 OK") starts the answer afresh (headers cleared), any other line with a
// ":" adds a header (the first occurrence of a name wins). True for a final status (>= 200).
bool ReadHeaderLine(std::string_view line, HttpResponse& response);

// Connections opened by HttpDo in this process so far (all threads); a request that reused an
// open connection adds nothing.
uint64_t HttpConnectionsOpened();

// "Content-Type" registered for the name's extension in the system's mime.types, else
// "application/octet-stream".
std::string ContentTypeFor(std::string_view object_name);

}  // namespace vesk
