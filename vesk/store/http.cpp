// HTTP on libcurl. Easy handles live in one process-wide pool: a request borrows the handle
// returned last (and with it that handle's idle connections) and gives it back when it ends, so
// successive requests, from one thread or from threads that come and go, reuse connections. A
// handle serves one request at a time; libcurl allows a handle to move between threads, not to
// be used by two at once. DNS answers and TLS sessions are shared through one share handle.
//
// The pool is owned by the process and never destroyed: a handle is never tied to a thread's
// lifetime, so nothing of libcurl runs at thread exit (where thread-local destructors may run
// after the thread's own storage is gone, as with mingw's winpthreads).
#include "vesk/store/http.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "vesk/base/format.h"
#include "vesk/platform/socket.h"

namespace vesk {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

namespace {

constexpr const char* kTimeoutText = "Timeout when reading or writing data";
// Bodies from this size on ask the server first ("Expect: 100-continue"), so that an upload
// refused at once (an expired token) is not sent in vain. Smaller ones go at once: servers that
// never answer "100 Continue" (Keystone under uwsgi) would cost each a second of waiting.
constexpr int64_t kExpectContinueFrom = 1 << 20;
using Clock = std::chrono::steady_clock;

// --- process-wide libcurl state -------------------------------------------------------------

// Locks handed to libcurl for the data kinds kept in the share handle.
std::mutex g_share_locks[CURL_LOCK_DATA_LAST];

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void*) { g_share_locks[data].lock(); }
void ShareUnlock(CURL*, curl_lock_data data, void*) { g_share_locks[data].unlock(); }

// Initialises libcurl once and returns the share handle (DNS cache and TLS sessions). Lives
// until the process ends.
CURLSH* SharedState() {
  static CURLSH* share = [] {
    // A peer that closes a connection while TLS data is written must fail that request, not
    // end the process.
    platform::IgnoreBrokenPipe();
    curl_global_init(CURL_GLOBAL_ALL);
    CURLSH* s = curl_share_init();
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, ShareLock);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }();
  return share;
}

// Idle easy handles, the most recently returned last. Bounded: a handle given back to a full
// pool is cleaned up (with its connections).
class HandlePool {
 public:
  static constexpr size_t kMaxIdle = 64;

  // A handle with no options set; nullptr when libcurl cannot make one.
  CURL* Take() {
    {
      std::lock_guard<std::mutex> lock(idle_mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // Takes a handle back. Its options (pointers into the finished request) are cleared first;
  // its connections stay open for the next request.
  void Give(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard<std::mutex> lock(idle_mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  std::mutex idle_mu_;
  std::vector<CURL*> idle_;
};

HandlePool& Pool() {
  static HandlePool* pool = new HandlePool();  // lives as long as the process
  return *pool;
}

// One request's handle, given back to the pool when the request ends.
class BorrowedHandle {
 public:
  BorrowedHandle() : h_(Pool().Take()) {}
  ~BorrowedHandle() {
    if (h_) Pool().Give(h_);
  }
  BorrowedHandle(const BorrowedHandle&) = delete;
  BorrowedHandle& operator=(const BorrowedHandle&) = delete;
  CURL* get() const { return h_; }

 private:
  CURL* h_;
};

// Reason phrases for status lines that carry none (HTTP/2).
std::string ReasonPhrase(int status) {
  static const std::unordered_map<int, const char*> kReasons = {{100, "Continue"},
                                                                {200, "OK"},
                                                                {201, "Created"},
                                                                {202, "Accepted"},
                                                                {204, "No Content"},
                                                                {206, "Partial Content"},
                                                                {301, "Moved Permanently"},
                                                                {302, "Found"},
                                                                {304, "Not Modified"},
                                                                {307, "Temporary Redirect"},
                                                                {400, "Bad Request"},
                                                                {401, "Unauthorized"},
                                                                {403, "Forbidden"},
                                                                {404, "Not Found"},
                                                                {405, "Method Not Allowed"},
                                                                {408, "Request Timeout"},
                                                                {409, "Conflict"},
                                                                {411, "Length Required"},
                                                                {412, "Precondition Failed"},
                                                                {413, "Request Entity Too Large"},
                                                                {416, "Requested Range Not Satisfiable"},
                                                                {422, "Unprocessable Entity"},
                                                                {429, "Too Many Requests"},
                                                                {499, "Client Disconnect"},
                                                                {500, "Internal Server Error"},
                                                                {501, "Not Implemented"},
                                                                {502, "Bad Gateway"},
                                                                {503, "Service Unavailable"},
                                                                {504, "Gateway Timeout"},
                                                                {507, "Insufficient Storage"}};
  auto it = kReasons.find(status);
  return it == kReasons.end() ? std::string() : std::string(it->second);
}

// State of one transfer, shared by the callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  int64_t body_size = 0;
  int64_t sent = 0;  // body bytes handed to libcurl so far
  Clock::time_point last_activity = Clock::now();
  bool response_started = false;  // a final (non-1xx) status line arrived
  bool timed_out = false;
  std::string body_error;
  Error sink_error;  // what the response sink refused with

  void Touch() { last_activity = Clock::now(); }
};

size_t ReadBody(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  t->Touch();
  const Body& body = t->request->body;
  int64_t want = static_cast<int64_t>(size * nitems);
  int64_t left = t->body_size - t->sent;
  if (want > left) want = left;
  TokenBucket* limit = t->request->send_limit;
  if (limit) want = std::min<int64_t>(want, static_cast<int64_t>(limit->MaxTake()));
  if (want <= 0) return 0;
  size_t got = 0;
  if (body.source) {
    auto n = body.source->Read(buffer, static_cast<size_t>(want));
    if (!n.ok()) {
      t->body_error = n.error().message();
      return CURL_READFUNC_ABORT;
    }
    if (n.value() == 0) {
      t->body_error = Format("the body ended before the expected %d bytes", t->body_size);
      return CURL_READFUNC_ABORT;
    }
    got = n.value();
  } else if (body.fd >= 0) {
    ssize_t n;
    do {
      n = ::pread(body.fd, buffer, static_cast<size_t>(want), body.offset + t->sent);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      t->body_error = Format("read error: %s", std::strerror(errno));
      return CURL_READFUNC_ABORT;
    }
    if (n == 0) {
      // The file got shorter than the announced length: never send a partial body.
      t->body_error = Format("file is shorter than the expected %d bytes", t->body_size);
      return CURL_READFUNC_ABORT;
    }
    got = static_cast<size_t>(n);
  } else {
    std::memcpy(buffer, body.data.data() + t->sent, static_cast<size_t>(want));
    got = static_cast<size_t>(want);
  }
  if (limit) {
    // The wait for the rate is not a stalled body.
    limit->Take(got);
    t->Touch();
  }
  if (body.on_bytes) body.on_bytes(buffer, got);
  t->sent += static_cast<int64_t>(got);
  return got;
}

// libcurl rewinds the body only to resend it from the start (after a redirect or an
// authentication round); the observers then start again too.
int SeekBody(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  t->sent = 0;
  if (t->request->body.source) t->request->body.source->Rewind();
  if (t->request->body.on_restart) t->request->body.on_restart();
  return CURL_SEEKFUNC_OK;
}

size_t ReceiveHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  t->Touch();
  size_t n = size * nitems;
  if (ReadHeaderLine(std::string_view(buffer, n), *t->response)) t->response_started = true;
  return n;
}

size_t ReceiveBody(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  t->Touch();
  size_t n = size * nitems;
  HttpResponse* r = t->response;
  if (const ResponseSink* sink = t->request->sink; sink && r->status >= 200 && r->status < 300) {
    if (Error e = sink->write(buffer, n); !e.ok()) {
      t->sink_error = std::move(e);
      return 0;  // libcurl ends the transfer
    }
    return n;
  }
  size_t max = t->request->max_body;
  if (max == 0 || r->body.size() < max) {
    size_t take = max == 0 ? n : std::min(n, max - r->body.size());
    r->body.append(buffer, take);
    if (take < n) r->truncated = true;
  } else {
    r->truncated = true;
  }
  return n;
}

// Called by libcurl at least once a second: enforces the idle limits.
int Progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  const HttpRequest& req = *t->request;
  long limit_ms;
  if (t->response_started || req.has_body) {
    limit_ms = req.transfer_timeout_ms;
  } else {
    limit_ms = req.connect_timeout_ms;
  }
  if (limit_ms <= 0) return 0;
  auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->last_activity);
  if (idle.count() >= limit_ms) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

TransportKind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransportKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
      return TransportKind::kTlsHandshake;
    case CURLE_PEER_FAILED_VERIFICATION:
      return TransportKind::kCertificate;
    case CURLE_SSL_CACERT_BADFILE:
      return TransportKind::kTrustStore;
    case CURLE_SEND_ERROR:
      return TransportKind::kSend;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return TransportKind::kReceive;
    default:
      return TransportKind::kOther;
  }
}

std::atomic<uint64_t> g_connections_opened{0};

std::mutex g_ca_mu;
std::string g_ca_file;  // under g_ca_mu

std::string TrustedCaFile() {
  std::lock_guard<std::mutex> lock(g_ca_mu);
  return g_ca_file;
}

}  // namespace

void SetTrustedCaFile(std::string path) {
  std::lock_guard<std::mutex> lock(g_ca_mu);
  g_ca_file = std::move(path);
}

uint64_t HttpConnectionsOpened() { return g_connections_opened.load(std::memory_order_relaxed); }

Result<HttpResponse> HttpDo(const HttpRequest& request, TransportFailure* failure) {
  CURLSH* share = SharedState();
  BorrowedHandle borrowed;
  CURL* h = borrowed.get();
  if (!h) return Error(ErrorCode::kTransport, "cannot create an HTTP handle");

  HttpResponse response;
  Transfer t;
  t.request = &request;
  t.response = &response;
  t.body_size = request.has_body ? request.body.size() : 0;

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The path goes as built: an object named "a/../b" or "./x" is a name of its own in the
  // cluster, and squashing its dot parts would address another object, or a container.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 16L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // HTTP and HTTPS only, for the request and any redirect: a URL from a catalogue or an answer
  // must never make the agent read a local file or speak another protocol with a token.
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  if (std::string ca = TrustedCaFile(); !ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReceiveHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ReceiveBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (request.connect_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);

  const std::string& method = request.method;
  // PUT and POST always carry a body, empty when none is given, so that a length is sent.
  bool send_body = request.has_body || method == "PUT" || method == "POST";
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body_size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  struct curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (::strcasecmp(name.c_str(), "Content-Length") == 0) continue;  // the body sets it
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (send_body && t.body_size < kExpectContinueFrom && !request.headers.count("Expect")) {
    list = curl_slist_append(list, "Expect:");  // libcurl then sends no Expect header
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  t.Touch();
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(list);
  long opened = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0) {
    g_connections_opened.fetch_add(static_cast<uint64_t>(opened), std::memory_order_relaxed);
  }
  curl_easy_setopt(h, CURLOPT_SHARE, nullptr);

  if (rc != CURLE_OK) {
    // A failure after the answer began (its body could not be read whole) keeps the status.
    const int status = t.response_started ? response.status : 0;
    if (failure) {
      failure->kind = t.timed_out ? TransportKind::kTimeout : KindOf(rc);
      failure->detail = errbuf[0] ? std::string(TrimSpace(errbuf)) : std::string(curl_easy_strerror(rc));
    }
    if (t.timed_out || rc == CURLE_OPERATION_TIMEDOUT) {
      return Error(ErrorCode::kTimeout, kTimeoutText, status);
    }
    if (!t.sink_error.ok()) return Error(t.sink_error.code(), t.sink_error.message(), status);
    if (!t.body_error.empty()) {
      return Error(ErrorCode::kIo, Format("%s %s: %s", method, request.url, t.body_error), status);
    }
    std::string detail = errbuf[0] ? std::string(TrimSpace(errbuf)) : std::string(curl_easy_strerror(rc));
    return Error(ErrorCode::kTransport, Format("%s %s: %s", method, request.url, detail), status);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  response.status = static_cast<int>(code);
  if (response.status_text.empty()) {
    response.status_text = std::string(TrimSpace(std::to_string(code) + " " + ReasonPhrase(static_cast<int>(code))));
  }
  return response;
}

namespace {

// Extension (without the dot, as written) -> media type, from the system's mime.types.
const std::unordered_map<std::string, std::string>& MimeTypes() {
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> m;
    for (const char* path :
         {"/etc/mime.types", "/usr/share/etc/mime.types", "/usr/local/etc/mime.types", "/etc/apache2/mime.types"}) {
      std::ifstream in(path);
      if (!in) continue;
      std::string line;
      while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string type, ext;
        if (!(fields >> type)) continue;
        while (fields >> ext) m.emplace(ext, type);  // the first registration wins
      }
      break;
    }
    return m;
  }();
  return table;
}

}  // namespace

std::string ContentTypeFor(std::string_view object_name) {
  size_t slash = object_name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? object_name : object_name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < base.size()) {
    std::string ext(base.substr(dot + 1));
    const auto& table = MimeTypes();
    auto it = table.find(ext);
    if (it == table.end()) {
      it = table.find(AsciiLower(ext));
    }
    if (it != table.end()) return it->second;
  }
  return "application/octet-stream";
}

bool ReadHeaderLine(std::string_view line, HttpResponse& response) {
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: earlier ones were interim (100 Continue) or redirects.
    std::string s(TrimSpace(line));
    size_t sp = s.find(' ');
    int status = 0;
    std::string rest;
    if (sp != std::string::npos) {
      rest = std::string(TrimSpace(std::string_view(s).substr(sp + 1)));
      status = std::atoi(rest.c_str());
    }
    response.status = status;
    response.status_text =
        rest.find(' ') == std::string::npos ? std::string(TrimSpace(rest + " " + ReasonPhrase(status))) : rest;
    response.headers.clear();
    return status >= 200;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string name(TrimSpace(line.substr(0, colon)));
    std::string value(TrimSpace(line.substr(colon + 1)));
    // The first occurrence wins, as a header lookup would find it.
    response.headers.emplace(std::move(name), std::move(value));
  }
  return false;
}

}  // namespace vesk
