// One ballot to the server: sign the posted form, send it, then read and check the reply.
#include <openssl/err.h>

#include <chrono>
#include <thread>

#include "ballot/Ballot.h"
#include "base/Messages.h"
#include "base/RaiseSites.h"
#include "net/TlsClient.h"
#include "pki/Kind.h"
#include "submission/ReceiptCheck.h"
#include "submission/ReplyReader.h"
#include "submission/ServerRequest.h"
#include "submission/SignedBallot.h"

namespace kovrax {
namespace {

}  // namespace

int ExchangeDeadlineSeconds(const TSettings& settings) {
  const int seconds = TSettings::ToInt(settings.ExchangeDeadline, kDefaultExchangeDeadline);
  return seconds > 0 ? seconds : kDefaultExchangeDeadline;
}

BallotOutcome Ballot::Cmd_TxSIG(const BallotRequest& request, const std::string& body) {
  try {
    ERR_clear_error();
    std::vector<unsigned char> der = SignBallot(request, body);
    SendBallot(request, der);
    BallotOutcome outcome = ReadServerReply(request);
    outcome.Ballot = std::move(der);
    return outcome;
  } catch (...) {
    // A failed submission leaves nothing to download, whatever the failure was; it passes on.
    progress_.Notify(NotifySendEnd, 0);
    ballotCms_.reset();
    throw;
  }
}

std::vector<unsigned char> Ballot::SignBallot(const BallotRequest& request, const std::string& body) {
  // The body is always present here (an empty form is an empty text), so the "no data"
  // failure of a missing body cannot arise.
  if (submission::HasReservedField(body)) KOVRA_RAISE(MsgReservedField, site::kCmdTxSIGReservedField);
  // The profile goes into a header line of the request: a CR or LF would forge headers.
  if (!request.ProfileUsable) KOVRA_RAISE(MsgBadProfile, site::kCmdTxSIGBadProfile);

  submission::SignedBallot ballot =
      submission::SignContent(submission::BuildSignedContent(body, request.Server.Text, request.Profile), key_.get(),
                              cert_.get(), request.Profile);
  ballotCms_ = std::move(ballot.cms);
  progress_.Notify(NotifySendStart, static_cast<long long>(ballot.der.size()));
  receiptNotBefore_ =
      std::chrono::system_clock::now() - std::chrono::seconds(TSettings::ToInt(ctx_.Settings.TimeTolerance, 30));
  return std::move(ballot.der);
}

void Ballot::SendBallot(const BallotRequest& request, const std::vector<unsigned char>& der) {
  // Keeps the server's receipt time clear of the ballot's own second.
  const int pause = TSettings::ToInt(ctx_.Settings.SendPause, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(pause >= 0 ? pause : 1000));
  const std::string header =
      submission::BuildRequestHeader(request.Server.Path, request.Server.Endpoint.Host, der.size(), request.Profile);
  // A failed header write shows up in the body's first piece.
  BIO_write(sslBio_.get(), header.data(), static_cast<int>(header.size()));
  progress_.PostText("B: " + LoadStr(MsgSending));
  submission::SendInPieces(
      sslBio_.get(), der, [this](long long sent) { progress_.Notify(NotifySendProgress, sent); },
      [this] { return ctx_.Stopped.load(); }, waits_.get());
  // From the ballot's last byte the whole reply has this long, however the server sends it.
  if (waits_) waits_->SetDeadline(std::chrono::seconds(ExchangeDeadlineSeconds(ctx_.Settings)));
  progress_.Notify(NotifySendEnd, 0);
  progress_.PostText("B: " + LoadStr(MsgAwaitingConfirmation));
}

BallotOutcome Ballot::ReadServerReply(const BallotRequest& request) {
  std::string serverStatus;
  CmsPtr receipt = submission::ReadReceipt(sslBio_.get(), serverStatus, waits_.get());
  progress_.PostText("B: " + LoadStr(MsgCheckingReply));
  BallotOutcome outcome;
  outcome.Document = submission::ReceiptDocumentOf(serverStatus);

  X509StorePtr store = LoadCerts(request, kKindServer);
  submission::VerifyReceipt(receipt.get(), ballotCms_.get(), store.get(),
                            TSettings::ToInt(ctx_.Settings.VerifyFlags, 3), ctx_.Settings.ReceiptSignerUnit,
                            ctx_.Settings.ReceiptSignerOrganization);
  store.reset();
  submission::CheckReceiptTime(receipt.get(), ballotCms_.get(), receiptNotBefore_,
                               TSettings::ToInt(ctx_.Settings.TimeTolerance, 30));

  outcome.Receipt = submission::EncodeReceipt(receipt.get());
  receiptRead_ = true;
  receipt.reset();
  ballotCms_.reset();
  progress_.PostText("B: " + LoadStr(MsgTransferred));
  outcome.Target = request.OkUrl;
  return outcome;
}

}  // namespace kovrax
