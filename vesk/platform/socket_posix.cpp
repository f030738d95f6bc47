/*
 * Applies listener options, reads and clears errno, and adjusts SIGPIPE through direct POSIX
 * calls.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "vesk/platform/socket.h"

namespace vesk::platform {

void SetListenerOptions(NativeSocket sock) {
  const int fd = static_cast<int>(sock);
  int yes = 1, no = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
}

void ClearSocketError() { errno = 0; }

int LastSocketError() { return errno; }

std::string SocketErrorText(int err) {
  std::string s = err ? std::strerror(err) : "unknown error";
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

void IgnoreBrokenPipe() {
  struct sigaction current {};
  // The first call only reads the current action. Just the default one is replaced, so a handler
  // or an ignore setting already in place survives.
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace vesk::platform
