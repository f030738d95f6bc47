// Downloads and decoding for the self-update: HTTP GET limited to verified or loopback
// channels, the information document, gzip, SHA-256. Internal to the update command; pure
// functions and blocking requests, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "vesk/base/error.h"
#include "vesk/base/strings.h"
#include "vesk/maint/update.h"

namespace vesk::update_detail {

struct Fetched {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::string body;
};

// Refuses a URL that is neither https (certificate and host name verified) nor plain http to
// a loopback host.
[[nodiscard]] Error CheckDownloadUrl(const std::string& url);

// GET with redirects followed (at most 10), every hop passing CheckDownloadUrl. A transport
// failure is an error; any status is a response.
[[nodiscard]] Result<Fetched> HttpGet(const std::string& url);

// endpoint + command + "/" + platform + ".json"
std::string InfoUrl(const std::string& endpoint, const std::string& command_name);

// The JSON information document: keys matched without regard to case, "Sha256" in base64.
[[nodiscard]] Result<UpdateInfo> DecodeInfo(std::string_view body);

// The largest executable an update may bring, for a running one of `old_size` bytes: four
// times that, at least 64 MiB and never more than 1 GiB. Bounds what a patch header or a
// compressed download can make the agent allocate.
size_t MaxNewExecutableSize(size_t old_size);

// Standard base64 (padding required, line ends skipped), as the information document uses it.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

// Where a signed release keeps the signature of its information document: beside it, with
// ".sig" appended. The object holds the 64-byte Ed25519 signature of the document's exact
// bytes, in base64.
std::string SignatureUrl(const std::string& info_url);

// Fetches the signature of the information document at `info_url` and checks it over
// `document` with `release_key` (the raw 32-byte public key). An error names what failed: no
// signature, a malformed one, or one that does not verify.
[[nodiscard]] Error VerifyInfoSignature(const std::string& info_url, std::string_view document,
                                        std::string_view release_key);

// Orders version strings: runs of digits compare as numbers, everything else byte by byte
// ("1.10.0" after "1.9.2", "1.2.0" after "1.2"). Negative, 0 or positive.
int CompareVersions(std::string_view a, std::string_view b);

// The raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);

}  // namespace vesk::update_detail
