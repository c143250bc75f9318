// GET: the receipt and ballot downloads, the status page, the icon, and the error reply otherwise.
#include <openssl/err.h>

#include "base/Messages.h"
#include "base/RaiseSites.h"
#include "base/Text.h"
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/HTTPHeaderUnit.h"

namespace kovrax {
namespace {

}  // namespace

void TActiveXThread::HTTP_Get(const BallotRequest& request, const std::string& path) {
  replyPending_ = true;
  ERR_clear_error();
  progress_.Notify(NotifyRequest, 0);
  // The 404 reply answers an unknown path, but the 500 reply stays the default of later requests.
  std::string error404;
  const std::string* defaultTarget = &settings_.ErrorPage;
  std::string receiptPath, ballotPath, lastErrUrl;
  {
    std::lock_guard<std::mutex> lock(keptMutex_);
    receiptPath = kept_.ReceiptFetchPath;
    ballotPath = kept_.BallotFetchPath;
    lastErrUrl = kept_.LastErrUrl;
  }
  const bool served = HandleRequest(
      [&] {
        if (!receiptPath.empty() && text::EqualsNoCase(path, receiptPath)) {
          GetReceipt(request);
        } else if (!ballotPath.empty() && text::EqualsNoCase(path, ballotPath)) {
          GetBallot(request);
        } else if (path == "/") {
          GetStatus(request);
        } else {
          error404 = LoadTextResource("Error404");
          defaultTarget = &error404;
          if (!text::EqualsNoCase(path, "/favicon.ico")) KOVRA_RAISE(MsgBadUrl, site::kHttpGetUnknownPath);
        }
      },
      [&](const KovraException& e) {
        if (!replyPending_) return;
        // The ballot's own error target, else this request's or the default; a GET never keeps
        // a target of its own, which any page could have chosen.
        SendError(request, e, lastErrUrl.empty() ? *defaultTarget : lastErrUrl);
      });
  progress_.Notify(NotifyDone, served ? 1 : 0);
}

}  // namespace kovrax
