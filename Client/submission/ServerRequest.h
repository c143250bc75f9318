// The HTTP/1.1 request that carries a signed ballot to the ballot server.
#pragma once
#include <openssl/bio.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kovrax {
class ServerWaits;  // net/TlsClient.h
}

namespace kovrax::submission {

// Bytes per write of the ballot; progress is reported and the stop request polled after each.
inline constexpr size_t kPieceSize = 512;

// "POST <path> HTTP/1.1", "Host: <host>", "Connection: close", "Content-Length: <length>",
// "Kovra-Profil: <profile>" and the empty line, each ending in CR LF. Backslashes in path
// become "/". The one request of its connection: a front with keep-alive then ends it after the
// reply, rather than leaving the agent to wait for the close.
std::string BuildRequestHeader(const std::string& path, const std::string& host, size_t length,
                               const std::string& profile);

// Writes data to out in pieces of kPieceSize bytes; after each piece, raises 1014 "BIO_write"
// on a short write (1003 instead when waits ended it by a stop, 1070 when by its time-out), 1003
// when stopRequested() holds, and otherwise calls progress(bytes sent so far). Raises as
// site::kCmdTxSIG.
void SendInPieces(BIO* out, const std::vector<unsigned char>& data, const std::function<void(long long)>& progress,
                  const std::function<bool()>& stopRequested, const ServerWaits* waits = nullptr);

}  // namespace kovrax::submission
