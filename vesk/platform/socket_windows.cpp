/*
 * Maps Winsock's per-thread error onto errno values, so that callers can compare and print socket
 * failures as on POSIX systems.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "vesk/platform/socket.h"

namespace vesk::platform {

void SetListenerOptions(NativeSocket sock) {
  const SOCKET s = static_cast<SOCKET>(sock);
  int yes = 1, no = 0;
  // SO_REUSEADDR would let a second listener take the port over: hold it exclusively.
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no), sizeof no);
}

// Both are cleared because LastSocketError falls back to errno when Winsock has no error; a stale
// errno would otherwise be reported.
void ClearSocketError() {
  errno = 0;
  ::WSASetLastError(0);
}

int LastSocketError() {
  switch (::WSAGetLastError()) {
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEACCES:
      return EACCES;
    case 0:
      return errno;
    // Other Winsock codes, such as WSAECONNRESET, lose their detail here and become EIO.
    default:
      return EIO;
  }
}

std::string SocketErrorText(int err) {
  // The C runtime has no texts for the socket errors.
  if (err == EADDRINUSE) return "address already in use";
  if (err == EADDRNOTAVAIL) return "cannot assign requested address";
  if (err == EAFNOSUPPORT) return "address family not supported by protocol";
  std::string s = err ? std::strerror(err) : "unknown error";
  // Only the first letter changes: "Permission denied" becomes "permission denied".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

void IgnoreBrokenPipe() {}

}  // namespace vesk::platform
