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

// The raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);

}  // namespace vesk::update_detail
