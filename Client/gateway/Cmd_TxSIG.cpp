// One ballot to the server: sign the posted form, send it, then hand over to the reply reader.
#include <openssl/err.h>

#include <chrono>
#include <thread>

#include "base/Messages.h"
#include "gateway/ActiveXThreadUnit.h"
#include "net/TlsClient.h"
#include "submission/ServerRequest.h"
#include "submission/SignedBallot.h"

namespace kovrax {
namespace {

constexpr const char* kFunc = "TActiveXThread::Cmd_TxSIG";

// Fixed raise sites of Cmd_TxSIG's own checks.
enum Site : int { kLineReservedField = 1405, kLineBadProfile = 1407 };

}  // namespace

int ExchangeDeadlineSeconds(const TSettings& settings) {
  const int seconds = TSettings::ToInt(settings.ExchangeDeadline, kDefaultExchangeDeadline);
  return seconds > 0 ? seconds : kDefaultExchangeDeadline;
}

void TActiveXThread::Cmd_TxSIG(const std::string& path, const std::string& body) {
  try {
    ERR_clear_error();
    const std::string profile = SignBallot(body);
    SendBallot(path, profile);
    ReadServerReply(path);
    BallotCms.reset();
  } catch (...) {
    // A failed submission leaves nothing to download, whatever the failure was; it passes on.
    Notify(NotifySendEnd, 0);
    std::vector<unsigned char>().swap(Receipt);
    std::vector<unsigned char>().swap(Ballot);
    BallotCms.reset();
    Settings.ReceiptDocument.clear();
    throw;
  }
}

std::string TActiveXThread::SignBallot(const std::string& body) {
  // The body is always present here (an empty form is an empty text), so the "no data"
  // failure of a missing body cannot arise.
  if (submission::HasReservedField(body)) KOVRA_RAISE(MsgReservedField, kLineReservedField, kFunc);
  const std::string server = GetParam("Server", Settings.ServerUrl);
  const std::string profile = GetParam("Profil", submission::kDefaultProfile);
  // The profile goes into a header line of the request: a CR or LF would forge headers.
  if (!submission::IsUsableProfile(profile)) KOVRA_RAISE(MsgBadProfile, kLineBadProfile, kFunc);

  submission::SignedBallot ballot = submission::SignContent(submission::BuildSignedContent(body, server, profile),
                                                            SignerKey.get(), SignerCert.get(), profile);
  Ballot = std::move(ballot.der);
  BallotCms = std::move(ballot.cms);
  Notify(NotifySendStart, static_cast<long long>(Ballot.size()));
  ReceiptNotBefore =
      std::chrono::system_clock::now() - std::chrono::seconds(TSettings::ToInt(Settings.TimeTolerance, 30));
  return profile;
}

void TActiveXThread::SendBallot(const std::string& path, const std::string& profile) {
  // Keeps the server's receipt time clear of the ballot's own second.
  const int pause = TSettings::ToInt(Settings.SendPause, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(pause >= 0 ? pause : 1000));
  const std::string header = submission::BuildRequestHeader(path, ServerHost, Ballot.size(), profile);
  // A failed header write shows up in the body's first piece.
  BIO_write(SslBio.get(), header.data(), static_cast<int>(header.size()));
  PostText("B: " + LoadStr(MsgSending));
  submission::SendInPieces(
      SslBio.get(), Ballot, [this](long long sent) { Notify(NotifySendProgress, sent); },
      [this] { return Terminated.load(); }, ServerWait.get());
  // From the ballot's last byte the whole reply has this long, however the server sends it.
  if (ServerWait) ServerWait->SetDeadline(std::chrono::seconds(ExchangeDeadlineSeconds(Settings)));
  Notify(NotifySendEnd, 0);
  PostText("B: " + LoadStr(MsgAwaitingConfirmation));
}

CmsReceiptRequestPtr TActiveXThread::GetReceiptRequest(const std::string& profile) {
  return submission::GetReceiptRequest(profile);
}

}  // namespace kovrax
