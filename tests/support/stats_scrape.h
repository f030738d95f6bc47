// Test helpers for the metrics endpoint: a plain HTTP GET on the loopback address and the
// exposition checker shipped with Prometheus (promtool). Safe from any thread.
#pragma once

#include <string>

namespace vesk::test {

struct ScrapeResult {
  int status = 0;  // 0 when the request failed
  std::string content_type;
  std::string body;
};
ScrapeResult Scrape(int port, const std::string& path = "/metrics");

struct PromtoolResult {
  int exit_code = -1;  // 0 clean, 3 lint remarks only, 1 the text does not parse
  std::string output;  // what promtool printed (both streams)
};
// Runs "promtool check metrics" on `text`.
PromtoolResult PromtoolCheck(const std::string& text);

}  // namespace vesk::test
