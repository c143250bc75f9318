// GET: the receipt and ballot downloads, the status page, the icon, and the error reply otherwise.
#include <openssl/err.h>

#include "base/Messages.h"
#include "base/Text.h"
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/HTTPHeaderUnit.h"

namespace kovrax {
namespace {

constexpr const char* kHttpGet = "TActiveXThread::HTTP_Get";
constexpr int kLineUnknownPath = 1049;

}  // namespace

void TActiveXThread::HTTP_Get(const std::string& path) {
  ReplyPending = true;
  ERR_clear_error();
  Notify(NotifyRequest, 0);
  // The 404 reply answers an unknown path, but the 500 reply stays the default of later requests.
  std::string error404;
  const std::string* defaultTarget = &Settings.ErrorPage;
  const bool served = HandleRequest(
      [&] {
        if (!ReceiptFetchPath.empty() && text::EqualsNoCase(path, ReceiptFetchPath)) {
          GetReceipt();
        } else if (!BallotFetchPath.empty() && text::EqualsNoCase(path, BallotFetchPath)) {
          GetBallot();
        } else if (path == "/") {
          GetStatus();
        } else {
          error404 = LoadTextResource("Error404");
          defaultTarget = &error404;
          if (!text::EqualsNoCase(path, "/favicon.ico")) KOVRA_RAISE(MsgBadUrl, kLineUnknownPath, kHttpGet);
        }
      },
      [&](const KovraException& e) {
        if (!ReplyPending) return;
        // The ballot's own error target, else this request's or the default; a GET never keeps
        // a target of its own, which any page could have chosen.
        SendError(e, LastErrUrl.empty() ? *defaultTarget : LastErrUrl);
      });
  Notify(NotifyDone, served ? 1 : 0);
}

}  // namespace kovrax
