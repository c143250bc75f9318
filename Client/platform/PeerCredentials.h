// Whose program is at the other end of a loopback connection: the kernel's socket diagnostics
// name the owner of the peer's socket, which a local TCP connection does not tell otherwise.
#pragma once
#include <sys/types.h>

#include <optional>

namespace kovrax::platform {

// The uid owning the peer socket of the connected IPv4 or IPv6 TCP socket, when both ends are on
// this machine and the kernel answers; nothing otherwise.
std::optional<uid_t> LoopbackPeerUid(int connectedSocket);

}  // namespace kovrax::platform
