// The ballot's TLS session: context, opening on the connected server socket, and close.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ballot/Ballot.h"
#include "base/RaiseSites.h"
#include "base/VoterCancel.h"
#include "net/LineReader.h"
#include "net/ServerConnection.h"
#include "net/TlsClient.h"
#include "pki/Kind.h"

namespace kovrax {
namespace {

// The page's own text goes to the log only cut short and printable.
constexpr size_t kAskedShown = 80;

std::string PrintableCut(const std::string& text, size_t most) {
  std::string out;
  for (char c : text.substr(0, most)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > most) out += "...";
  return out;
}

}  // namespace

void Ballot::Init_SSL(const BallotRequest& request) {
  ERR_clear_error();
  if (!cert_ || !key_) KOVRA_RAISE(MsgNoSigner, site::kInitSSLNoSigner);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  TlsContextOptions options;
  options.Protocol = request.Protocol;
  // The setting is the parameter's default, like every other request parameter's.
  options.CipherSetting = request.Cipher.has_value();
  if (request.Cipher) options.Cipher = *request.Cipher;
  std::string raised;
  sslCtx_ = NewTlsClientContext(
      options, [this, &request] { return LoadCerts(request, kKindServer); }, &raised);
  if (!raised.empty()) progress_.PostText("O: " + FmtLoadStr(MsgTlsFloor, {PrintableCut(raised, kAskedShown)}));
  if (ctx_.Stopped.load()) KOVRA_RAISE(MsgTerminated, site::kInitSSLTerminated);
}

void Ballot::OpenSession(const BallotRequest& request) {
  TlsSessionOptions options;
  options.Ctx = sslCtx_.get();
  options.Socket = socket_;
  options.ServerHost = request.Server.Endpoint.Host;
  options.VerifyServer = VerifyServerCertificate(ctx_.Settings.VerifyFlags);
  options.ChainTrusted = [this, &request](X509* cert) { return VerifyCert(request, cert, kKindServer); };
  options.NewLineReader = [] { return BioPtr(NewLineReaderBio()); };
  waits_ = std::make_shared<ServerWaits>(ctx_.WakeFd, kServerIoTimeout);
  options.Waits = waits_;
  OpenTlsSession(options, ssl_, peerCert_, sslBio_);
}

void Ballot::Exit_SSL() {
  // A worker being stopped does not wait for the server's close notify.
  const std::chrono::milliseconds wait = ctx_.Stopped.load() ? std::chrono::milliseconds(0) : std::chrono::seconds(2);
  // The session of this ballot and its receipt, read whole and verified (a failure empties it).
  const bool replyDone = ssl_ && waits_ && waits_->ReplyRead() && receiptRead_;
  // After the voter's cancel the server is left mid-request: how it closes is no news for the log.
  CloseTlsSession(
      ssl_, sslCtx_, peerCert_, sslBio_,
      [this](const std::string& text) {
        if (!VoterCancelled()) progress_.PostText(text);
      },
      wait, replyDone);
}

}  // namespace kovrax
