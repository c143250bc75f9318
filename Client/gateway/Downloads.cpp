// Downloads of the receipt and the signed ballot of the last submission.
#include <algorithm>
#include <vector>

#include "base/Messages.h"
#include "base/RaiseSites.h"
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/GatewayText.h"
#include "gateway/HTTPHeaderUnit.h"

namespace kovrax {
namespace {

// The raise sites of one download kind; kSites holds the receipt's at index 0 and the ballot's at
// index 1, matching SendDownload's which.
struct DownloadSites {
  RaiseSite nothing, header, piece, stopped;
};

const DownloadSites kSites[] = {
    {site::kGetReceiptNothing, site::kGetReceiptHeader, site::kGetReceiptPiece, site::kGetReceiptStopped},
    {site::kGetBallotNothing, site::kGetBallotHeader, site::kGetBallotPiece, site::kGetBallotStopped}};

// Bytes per send: a 2500-byte receipt goes out as 1024, 1024 and 452, with a stop check after each
// piece.
constexpr size_t kPiece = 1024;

}  // namespace

namespace http {

std::string DownloadHeader(const std::string& version, size_t length, const std::string& origin) {
  std::string header = version + " 200 OK\r\nContent-Length: " + std::to_string(length) +
                       "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nCache-Control: no-store\r\n";
  if (!origin.empty()) header += "Access-Control-Allow-Origin: " + origin + "\r\n";
  return header + "Vary: Origin\r\n\r\n";
}

}  // namespace http

// which must be 0 (receipt) or 1 (ballot), since it indexes kSites directly; empty data raises
// before anything is sent.
void TActiveXThread::SendDownload(const BallotRequest& request, const std::vector<unsigned char>& data, int which) {
  const DownloadSites& at = kSites[which];
  if (data.empty()) KOVRA_RAISE(MsgNothingSent, at.nothing);
  // The vote and its receipt are readable by the ballot service's pages only, never by any page
  // that happens to know the fetch path.
  const std::string header = http::DownloadHeader(request.Version, data.size(), request.ReadableBy);
  replyPending_ = false;
  if (!SendToClient(header)) KOVRA_RAISE_CALL("send", at.header);
  for (size_t offset = 0; offset < data.size(); offset += kPiece) {
    size_t n = std::min(kPiece, data.size() - offset);
    std::string piece(reinterpret_cast<const char*>(data.data()) + offset, n);
    if (!SendToClient(piece)) KOVRA_RAISE_CALL("send", at.piece);
    // Checked after every piece, including the last, so a stop that arrives after the final piece
    // still raises and the transferred text is not posted.
    if (terminated_) KOVRA_RAISE(MsgTerminated, at.stopped);
  }
  progress_.PostText("B: " + LoadStr(MsgTransferred));
}

void TActiveXThread::GetReceipt(const BallotRequest& request) {
  // keptMutex_ is held for the whole transfer, so no other holder of the lock can change
  // kept_.Receipt while it is being sent.
  std::lock_guard<std::mutex> lock(keptMutex_);
  SendDownload(request, kept_.Receipt, 0);
}

void TActiveXThread::GetBallot(const BallotRequest& request) {
  std::lock_guard<std::mutex> lock(keptMutex_);
  SendDownload(request, kept_.Ballot, 1);
}

}  // namespace kovrax
