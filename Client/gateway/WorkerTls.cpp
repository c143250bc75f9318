// The worker's TLS session: context, opening on the connected server socket, and close.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/VoterCancel.h"
#include "gateway/ActiveXThreadUnit.h"
#include "net/ServerConnection.h"
#include "net/TlsClient.h"
#include "pki/Kind.h"
#include "net/LineReader.h"

namespace kovrax {
namespace {

constexpr const char* kInitFunc = "TActiveXThread::Init_SSL";

// Fixed raise sites of Init_SSL (the context's own are in net/TlsClient).
enum Site : int { kLineNoSigner = 1708, kLineTerminated = 1731 };

// The page's own text goes to the log only cut short and printable.
constexpr size_t kAskedShown = 80;

std::string PrintableCut(const std::string& text, size_t most) {
  std::string out;
  for (char c : text.substr(0, most)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > most) out += "...";
  return out;
}

}  // namespace

SslCtxPtr TActiveXThread::Init_SSL() {
  ERR_clear_error();
  if (!SignerCert || !SignerKey) KOVRA_RAISE(MsgNoSigner, kLineNoSigner, kInitFunc);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  TlsContextOptions options;
  options.Protocol = GetParam("Protocol", Settings.Protocol);
  options.CipherSetting = !Settings.Cipher.empty();
  // The setting is the parameter's default, like every other request parameter's.
  if (options.CipherSetting) options.Cipher = GetParam("Cipher", Settings.Cipher);
  std::string raised;
  SslCtxPtr ctx = NewTlsClientContext(
      options, [this] { return LoadCerts(kKindServer); }, &raised);
  if (!raised.empty()) PostText("O: " + FmtLoadStr(MsgTlsFloor, {PrintableCut(raised, kAskedShown)}));
  if (Terminated.load()) KOVRA_RAISE(MsgTerminated, kLineTerminated, kInitFunc);
  return ctx;
}

void TActiveXThread::OpenSession() {
  TlsSessionOptions options;
  options.Ctx = SslCtx.get();
  options.Socket = ServerSocket;
  options.ServerHost = ServerHost;
  options.VerifyServer = VerifyServerCertificate(Settings.VerifyFlags);
  options.ChainTrusted = [this](X509* cert) { return VerifyCert(cert, kKindServer); };
  options.NewLineReader = [] { return BioPtr(NewLineReaderBio()); };
  ServerWait = std::make_shared<ServerWaits>(WakeFd(), kServerIoTimeout);
  options.Waits = ServerWait;
  OpenTlsSession(options, Ssl, PeerCert, SslBio);
}

void TActiveXThread::Exit_SSL() {
  // A worker being stopped does not wait for the server's close notify.
  const std::chrono::milliseconds wait = Terminated.load() ? std::chrono::milliseconds(0) : std::chrono::seconds(2);
  // The session of this submission and its receipt, read whole and verified (a failure empties it).
  const bool replyDone = Ssl && ServerWait && ServerWait->ReplyRead() && !Receipt.empty();
  // After the voter's cancel the server is left mid-request: how it closes is no news for the log.
  CloseTlsSession(
      Ssl, SslCtx, PeerCert, SslBio,
      [this](const std::string& text) {
        if (!VoterCancelled()) PostText(text);
      },
      wait, replyDone);
}

}  // namespace kovrax
