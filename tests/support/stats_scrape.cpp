/*
 * Fetches a page from a loopback port over a raw socket and splits the reply by hand into status,
 * content type and body; a failed request leaves status at 0. PromtoolCheck puts a text into a
 * temporary file and feeds it to promtool through the shell.
 */
#include "tests/support/stats_scrape.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/support/shell_support.h"
#include "tests/support/support.h"

namespace vesk::test {

ScrapeResult Scrape(int port, const std::string& path) {
  // A plain socket client (HTTP/1.0, one request per connection): keeps the client side free of
  // library code, so sanitizer reports can only come from the server.
  ScrapeResult out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC on macOS: set below
  if (fd < 0) return out;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Limits each recv, not the whole reply: after 20 s of silence the read loop ends with what has
  // arrived.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a SIGPIPE
    // that would end the test process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[16384];
      // No length header is consulted; the reply ends when the server closes the connection.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  auto head_end = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return out;
  // In "HTTP/1.1 200 OK" the first blank is at 8, so atoi reads from 9 and stops after 200.
  out.status = std::atoi(response.c_str() + response.find(' ') + 1);
  std::istringstream head(response.substr(0, head_end));
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive in HTTP.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-type") out.content_type = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  out.body = response.substr(head_end + 4);
  return out;
}

PromtoolResult PromtoolCheck(const std::string& text) {
  TempDir dir;
  std::string file = dir / "metrics.txt";
  WriteFile(file, text);
  ShellResult r = RunShell("promtool check metrics < '" + file + "'");
  return PromtoolResult{r.status, r.output};
}

}  // namespace vesk::test
