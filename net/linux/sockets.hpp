#pragma once
// The POSIX socket headers, for the transport's portable sources (addresses, name
// lookup). Chosen by the build in place of the Winsock one.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vx::net {

// The POSIX socket layer needs no start-up; the Winsock build's does.
inline void ensure_socket_layer() {}

}  // namespace vx::net
