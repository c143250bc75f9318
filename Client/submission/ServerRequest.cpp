// Writing the ballot request to the server's stream.
#include "submission/ServerRequest.h"

#include <algorithm>

#include "base/KovraException.h"
#include "base/RaiseSites.h"
#include "net/TlsClient.h"

namespace kovrax::submission {
namespace {

}  // namespace

std::string BuildRequestHeader(const std::string& path, const std::string& host, size_t length,
                               const std::string& profile) {
  std::string target = path;
  // For example, "\vote\cast" becomes "/vote/cast".
  std::replace(target.begin(), target.end(), '\\', '/');
  std::string text = "POST " + target + " HTTP/1.1\r\n";
  // Always, also for a name only a proxy resolves: an HTTP/1.1 front refuses a request without it.
  text += "Host: " + host + "\r\n";
  text += "Connection: close\r\n";
  // length is written as given; exactly that many body bytes are expected to follow the header.
  text += "Content-Length: " + std::to_string(length) + "\r\n";
  text += "Kovra-Profil: " + profile + "\r\n";
  text += "\r\n";
  return text;
}

void SendInPieces(BIO* out, const std::vector<unsigned char>& data, const std::function<void(long long)>& progress,
                  const std::function<bool()>& stopRequested, const ServerWaits* waits) {
  size_t sent = 0;
  while (sent < data.size()) {
    // For example, 1300 bytes go out as pieces of 512, 512 and 276; a piece never exceeds 512, so
    // the cast to int is exact.
    const int piece = static_cast<int>(std::min(kPieceSize, data.size() - sent));
    const int written = BIO_write(out, data.data() + sent, piece);
    // A partial write, 0 or -1 all raise; a partial write is never retried.
    if (written < piece) {
      const ServerWaits::End end = waits ? waits->Ended() : ServerWaits::End::None;
      if (end == ServerWaits::End::Stopped) KOVRA_RAISE(MsgTerminated, site::kCmdTxSIGSendStopped);
      if (end == ServerWaits::End::TimedOut)
        KOVRA_RAISE_ARGS(MsgServerSilent, site::kCmdTxSIGSendTimedOut, {WholeSeconds(waits->IoTimeout())});
      KOVRA_RAISE_CALL("BIO_write", site::kCmdTxSIGSendShortWrite);
    }
    // A stop is noticed only between pieces, so at most one more piece is written after it is
    // requested.
    if (stopRequested && stopRequested()) KOVRA_RAISE(MsgTerminated, site::kCmdTxSIGSendStopped);
    sent += static_cast<size_t>(piece);
    // progress receives the running total, for example 512, 1024, then 1300.
    if (progress) progress(static_cast<long long>(sent));
  }
}

}  // namespace kovrax::submission
