#pragma once
// The Winsock headers, for the transport's portable sources (addresses, name
// lookup). Chosen by the build in place of the POSIX one. Winsock needs starting
// once per process before its first call: ensure_socket_layer() does that.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

namespace vx::net {

// Starts Winsock on first call and keeps it started for the life of the process;
// safe from any thread.
void ensure_socket_layer();

}  // namespace vx::net
