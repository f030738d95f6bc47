/*
 * Runs the built agent against a generated folder and configuration and watches it through its
 * metrics port. The constructor settles the paths and a unique container name; that name links the
 * configuration, the label looked for in the metrics and the removal at the end. Start has to come
 * before WaitForFolderSamples, because it picks the port that is scraped. The state of process_
 * also lets that wait end early when the agent dies.
 */
#include "tests/support/agent_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "tests/support/stats_scrape.h"
#include "tests/support/swift_support.h"
#include "vesk/base/format.h"

namespace vesk::test {

// Binds to port 0 so that the kernel picks an unused port, reads the choice back with getsockname
// and closes the socket. Nothing reserves the port afterwards, so another process can take it
// before the caller binds. 0 means failure.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC on macOS: set below
  if (fd < 0) return 0;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

AgentProcess::AgentProcess(AgentOptions options)
    : options_(std::move(options)),
      folder_(dir_ / "data"),
      config_(dir_ / "agent.conf"),
      container_(UniqueName("vesk-agent")) {}

AgentProcess::~AgentProcess() {
  Stop();
  auto conn = LocalSwiftConnection();
  if (conn.ok()) {
    RemoveContainer(conn.value(), container_);
    // The prefix has to match segment_container_prefix in the configuration that Start writes.
    RemoveContainer(conn.value(), ".segment_" + container_);
  }
}

Error AgentProcess::Start() {
  // mkdir also fails when the folder exists, so a second Start on the same object ends here.
  if (::mkdir(folder_.c_str(), 0755) != 0) return Error("cannot create the agent's folder");
  for (int i = 0; i < options_.files; ++i)
    WriteFile(folder_ + "/file-" + std::to_string(i) + ".txt", "content of file " + std::to_string(i) + "\n");
  SwiftEnv swift = LocalSwift();
  WriteFile(config_, Format("[global]\n"
                            "user = %s\n"
                            "auth = %s\n"
                            "key = %s\n"
                            "concurrency = 2\n"
                            "segment_size = 100MB\n"
                            "segment_container_prefix = .segment_\n"
                            "checker_interval = %s\n"
                            "hash_cache = %s\n"
                            "\n"
                            "[%s]\n"
                            "container = %s\n"
                            "mode = sync\n",
                            swift.user, swift.auth, swift.key, options_.checker_interval, dir_ / "hashcache.db",
                            folder_, container_));
  port_ = FreePort();
  if (port_ == 0) return Error("no free port for the metrics endpoint");

  std::vector<std::string> argv = {VESK_BINARY,        "--config",        config_,
                                   "--log-file",       log_path(),        "--log-level",
                                   options_.log_level, "--exporter-port", std::to_string(port_)};
  if (!process_.Start(argv, dir_.path(), dir_ / "agent.out")) return Error("cannot start " + argv[0]);
  return Error();
}

Result<std::string> AgentProcess::WaitForFolderSamples(int seconds) {
  const std::string marker = "container=\"" + container_ + "\"";
  std::string body;
  bool served = WaitUntil(
      [&] {
        // Ends the wait at once rather than using up the limit; body stays empty, which separates
        // this case from served samples below.
        if (!Alive()) return true;
        ScrapeResult r = Scrape(port_);
        // A 200 is not enough: the page must already carry this container's label.
        if (r.status != 200 || r.body.find(marker) == std::string::npos) return false;
        body = r.body;
        return true;
      },
      std::chrono::seconds(seconds));
  if (body.empty() && !Alive()) return Error("the agent ended: " + Output());
  if (!served) return Error("the endpoint never served the folder's samples; agent output: " + Output());
  return body;
}

}  // namespace vesk::test
