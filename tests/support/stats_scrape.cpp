#include "tests/support/stats_scrape.h"

#include <sys/wait.h>

#include <cstdio>

#include <httplib.h>

#include "tests/support/support.h"

namespace vesk::testing {

ScrapeResult Scrape(int port, const std::string& path) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(10, 0);
  auto res = cli.Get(path.c_str());
  ScrapeResult out;
  if (!res) return out;
  out.status = res->status;
  out.content_type = res->get_header_value("Content-Type");
  out.body = res->body;
  return out;
}

PromtoolResult PromtoolCheck(const std::string& text) {
  TempDir dir;
  std::string file = dir / "metrics.txt";
  WriteFile(file, text);
  PromtoolResult out;
  std::string cmd = "promtool check metrics < '" + file + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.output.append(buf, n);
  int st = ::pclose(p);
  out.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace vesk::testing
