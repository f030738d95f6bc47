/*
 * Reaches the release endpoint for the self-update and judges what comes back before it is used.
 * URLs are split by ParseUrl, and HttpGet puts each hop through the same check that
 * CheckDownloadUrl offers on its own. InfoUrl names the information document, DecodeInfo turns its
 * body into an UpdateInfo, and VerifyInfoSignature fetches the ".sig" beside it through HttpGet
 * and checks it over the undecoded body. The functions keep no state between calls and hand
 * failures back as Error values.
 */
#include "vesk/maint/update_fetch.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vesk/base/format.h"
#include "vesk/maint/release_signature.h"
#include "vesk/platform/hash.h"
#include "vesk/store/http.h"

namespace vesk::update_detail {

namespace {

// `host` decides the loopback rule, while `authority` keeps brackets and port so that Resolve can
// rebuild a URL on the same server.
struct Url {
  std::string scheme;     // lower case
  std::string authority;  // host[:port] as written, without user information
  std::string host;       // without brackets
  std::string path;       // path and query; "/" when empty
};

Result<Url> ParseUrl(const std::string& text) {
  Url u;
  auto colon = text.find("://");
  if (colon == std::string::npos || colon == 0) return Error(Format("invalid URL %q", text));
  u.scheme = AsciiLower(text.substr(0, colon));
  size_t start = colon + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The last '@' ends the user information, so "a@b@c" has the host "c". Cutting at the first one
  // would leave part of the user information in the host that the loopback rule looks at.
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  u.authority = authority;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return Error(Format("invalid URL %q", text));
    u.host = authority.substr(1, close - 1);
  } else {
    u.host = authority.substr(0, authority.find(':'));
  }
  if (u.host.empty()) return Error(Format("invalid URL %q", text));
  if (end != std::string::npos) {
    u.path = text.substr(end);
    auto hash = u.path.find('#');
    if (hash != std::string::npos) u.path.resize(hash);
  }
  if (u.path.empty() || u.path[0] != '/') u.path = "/" + u.path;
  return u;
}

bool LoopbackHost(const std::string& host) {
  const std::string h = AsciiLower(host);
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // Dotted IPv4 in 127.0.0.0/8.
  int parts = 0;
  int first = -1;
  size_t i = 0;
  // `<=` gives a trailing dot one more round with an empty part, so "127.0.0.1." is refused.
  while (i <= h.size()) {
    size_t j = h.find('.', i);
    if (j == std::string::npos) j = h.size();
    std::string part = h.substr(i, j - i);
    // One to three characters, all digits by the next check: std::stoi below can then neither
    // throw nor overflow.
    if (part.empty() || part.size() > 3) return false;
    for (char c : part)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    int v = std::stoi(part);
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

Error CheckParsed(const Url& u, const std::string& url) {
  if (u.scheme == "https") return Error();
  if (u.scheme == "http" && LoopbackHost(u.host)) return Error();
  return Error(
      Format("refusing to download %s: updates are fetched over https only "
             "(plain http only from this machine's loopback address)",
             url));
}

// Turns a Location header into a full URL; HttpGet checks the result before requesting it.
std::string Resolve(const Url& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  if (location.rfind("//", 0) == 0) return base.scheme + ":" + location;
  if (!location.empty() && location[0] == '/') return base.scheme + "://" + base.authority + location;
  // The query goes first, as it may hold slashes of its own: from path "/a/b?x=/y", location "c"
  // resolves to "/a/c".
  std::string dir = base.path.substr(0, base.path.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return base.scheme + "://" + base.authority + dir + location;
}

// Words the known kinds of failure for the operator; any other kind falls back to the transport's
// own detail.
std::string TransportError(const TransportFailure& failure) {
  switch (failure.kind) {
    case TransportKind::kConnect:
      return "cannot connect";
    case TransportKind::kTimeout:
      return "connection timed out";
    case TransportKind::kReceive:
      return "cannot read the response";
    case TransportKind::kSend:
      return "cannot send the request";
    case TransportKind::kTlsHandshake:
      return "TLS handshake failed";
    case TransportKind::kTrustStore:
      return "cannot load the trusted certificates";
    case TransportKind::kCertificate:
      return "the server's certificate is not trusted";
    default:
      return failure.detail;
  }
}

// Time limits of one download request: to connect, and for the answer to stall.
constexpr long kConnectTimeoutMs = 30000;
constexpr long kStallTimeoutMs = 300000;

const char* JsonKind(const nlohmann::ordered_json& v) { return v.type_name(); }

}  // namespace

Error CheckDownloadUrl(const std::string& url) {
  auto u = ParseUrl(url);
  if (!u.ok()) return u.error();
  return CheckParsed(u.value(), url);
}

Result<Fetched> HttpGet(const std::string& url) {
  std::string current = url;
  // Hop 0 is the URL asked for, hops 1 to 10 are redirects. A redirect answered at hop 10 ends the
  // loop and becomes the error below.
  for (int hop = 0; hop <= 10; ++hop) {
    auto u = ParseUrl(current);
    if (!u.ok()) return u.error();
    // Repeated for every hop because a redirect can change scheme and host: an https answer
    // pointing to plain http on another machine stops here, before a request is sent.
    if (Error err = CheckParsed(u.value(), current); !err.ok()) return err;
    HttpRequest request;
    request.url = current;
    request.connect_timeout_ms = kConnectTimeoutMs;
    request.transfer_timeout_ms = kStallTimeoutMs;
    TransportFailure failure;
    auto answer = HttpDo(request, &failure);
    if (!answer.ok()) return Error(Format("Get %q: %s", current, TransportError(failure)));
    HttpResponse& res = answer.value();
    int status = res.status;
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string location = HeaderValue(res.headers, "Location");
    // A redirect status without a Location is handed back like any other response, so callers have
    // to look at the status.
    if (redirect && !location.empty()) {
      current = Resolve(u.value(), location);
      continue;
    }
    Fetched f;
    f.status = status;
    f.status_text = res.status_text;
    f.body = std::move(res.body);
    return f;
  }
  return Error(Format("Get %q: stopped after 10 redirects", url));
}

// The endpoint is joined as it stands and must already end in "/".
std::string InfoUrl(const std::string& endpoint, const std::string& command_name) {
  return endpoint + QueryEscape(command_name) + "/" + QueryEscape(UpdatePlatformKey()) + ".json";
}

// Success does not mean that both fields are filled: a null document, an absent key or a null
// value leaves the field empty.
Result<UpdateInfo> DecodeInfo(std::string_view body) {
  using R = Result<UpdateInfo>;
  // The ordered type keeps the document's key order. With a sorted one, "Version" and "version" in
  // the same document would be visited by spelling, and the later one would not win.
  nlohmann::ordered_json doc;
  try {
    // A stream read takes the first JSON value and leaves what follows, as a decoder would.
    std::istringstream in{std::string(body)};
    in >> doc;
  } catch (const std::exception& e) {  // the parser's errors, and no memory for a hostile document
    return Error(Format("cannot decode the update information: %s", e.what()));
  }
  UpdateInfo info;
  if (doc.is_null()) return R(info);
  if (!doc.is_object())
    return Error(Format("cannot decode the update information: a JSON %s is not an object", JsonKind(doc)));
  // Later keys win, as they overwrite earlier ones when decoded in order.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string key = AsciiLower(it.key());
    const auto& v = it.value();
    if (key != "version" && key != "sha256") continue;
    // A null does not clear what an earlier spelling of the key has set.
    if (v.is_null()) continue;
    if (!v.is_string())
      return Error(
          Format("cannot decode the update information: %s is a JSON %s, not a string", it.key(), JsonKind(v)));
    if (key == "version") {
      info.Version = v.get<std::string>();
    } else {
      auto digest = Base64Decode(v.get<std::string>());
      if (!digest.ok()) return digest.error();
      info.Sha256 = digest.value();
    }
  }
  return R(info);
}

size_t MaxNewExecutableSize(size_t old_size) {
  constexpr size_t kFloor = size_t{64} << 20, kCeiling = size_t{1} << 30;
  // Tested before multiplying, so `old_size * 4` cannot overflow or pass the ceiling. 10 MiB gives
  // the 64 MiB floor, 100 MiB gives 400 MiB, and 256 MiB or more gives 1 GiB.
  if (old_size >= kCeiling / 4) return kCeiling;
  return std::max(kFloor, old_size * 4);
}

std::string Sha256(std::string_view data) { return platform::Digest::Of(platform::DigestKind::kSha256, data); }

// Decodes four characters at a time into 24 bits: "TWE=" has one pad and yields the two bytes
// "Ma".
Result<std::string> Base64Decode(std::string_view text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string clean;
  // Lets errors name the place in the caller's text: in "TW\n!=" the '!' is reported at byte 3,
  // not 2.
  std::vector<size_t> at;  // position in the input of every kept character
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean += text[i];
    at.push_back(i);
  }
  std::string out;
  auto illegal = [&](size_t k) {
    return Error(
        Format("illegal base64 data at input byte %d", static_cast<uint64_t>(k < at.size() ? at[k] : text.size())));
  };
  for (size_t q = 0; q < clean.size(); q += 4) {
    uint32_t acc = 0;
    int pads = 0;
    for (size_t k = q; k < q + 4; ++k) {
      // The length without line ends must be a multiple of four; a short last group is reported at
      // the end of the input.
      if (k >= clean.size()) return illegal(k);
      char c = clean[k];
      if (c == '=') {
        // Padding only in the last two places of the last quantum.
        if (q + 4 != clean.size() || k < q + 2) return illegal(k);
        ++pads;
        acc <<= 6;
        continue;
      }
      // Once a '=' was seen only '=' may follow, so "TW=E" is refused.
      if (pads) return illegal(k);
      auto v = kAlphabet.find(c);
      if (v == std::string::npos) return illegal(k);
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>((acc >> 16) & 0xff);
    if (pads < 2) out += static_cast<char>((acc >> 8) & 0xff);
    if (pads < 1) out += static_cast<char>(acc & 0xff);
  }
  return out;
}

std::string SignatureUrl(const std::string& info_url) { return info_url + ".sig"; }

// `document` must be the body exactly as received: parsing and writing the JSON again could change
// bytes and make a good signature fail.
Error VerifyInfoSignature(const std::string& info_url, std::string_view document, std::string_view release_key) {
  const std::string url = SignatureUrl(info_url);
  auto got = HttpGet(url);
  if (!got.ok()) return Error(Format("the release's signature cannot be read: %s", got.error().message()));
  if (got.value().status != 200)
    return Error(Format("the release is not signed: %s answered %v", url, got.value().status_text));
  std::string text = got.value().body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto signature = Base64Decode(text);
  // Bad base64 and a wrong length share one message; past this point the signature has exactly
  // kSignatureSize bytes.
  if (!signature.ok() || signature.value().size() != kSignatureSize)
    return Error(Format("the release's signature %s is not an Ed25519 signature in base64", url));
  if (!Ed25519Verify(release_key, document, signature.value()))
    return Error(Format("the release's signature %s does not verify with this build's release key", url));
  return Error();
}

int CompareVersions(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Leading zeros are dropped but one digit is kept, so "007" equals "7" and "00" equals "0".
      std::string_view na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, and runs of equal length order
      // as text. Nothing is converted, so a run of any length cannot overflow: "10" beats "9" by
      // length.
      if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
      if (int c = na.compare(nb); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i;
      ++j;
    }
  }
  // Equal up to the end of one string: the one with something left sorts later, whatever the rest
  // is.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace vesk::update_detail
