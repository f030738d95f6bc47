// The socket calls of the metrics endpoint's listener and of the HTTP client, in one form for
// every system: listener options, the last socket error as an errno value and its text, and
// the broken-pipe signal. Safe from any thread; the last error is the calling thread's.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::platform {

// A socket as the system knows it (a descriptor, or a Windows SOCKET).
using NativeSocket = std::uintptr_t;

// Options of a listening socket: the port is held exclusively (SO_REUSEADDR only where that
// does not let a second listener share a taken port, SO_EXCLUSIVEADDRUSE on Windows) and an
// IPv6 socket also accepts IPv4 connections.
void SetListenerOptions(NativeSocket sock);

// Forgets the calling thread's last socket error, so that LastSocketError tells the next
// failure.
void ClearSocketError();
// The errno value of the calling thread's last failed socket call (EADDRINUSE, EADDRNOTAVAIL,
// EAFNOSUPPORT, EACCES; EIO for other socket failures on Windows).
int LastSocketError();
// The text of errno value `err` in lower case, socket errors included: "address already in
// use"; "unknown error" for 0.
std::string SocketErrorText(int err);

// A peer that closes a connection while data is written fails that write instead of ending
// the process: SIGPIPE is ignored unless the program installed a handler of its own. Nothing
// to do on Windows.
void IgnoreBrokenPipe();

}  // namespace vesk::platform
