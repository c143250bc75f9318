// One ballot submission on the worker: targets checked, signer chosen, TLS to the ballot server
// (directly or through a proxy), the exchange of Cmd_TxSIG, teardown. Any failure sends the one
// error reply the browser is still owed and releases everything the submission opened.
#include <cxxabi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/Messages.h"
#include "base/Text.h"
#include "base/VoterCancel.h"
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/GatewayText.h"
#include "pki/Kind.h"
#include "platform/pkcs11/PlatformKeys.h"
#include "submission/ReceiptCheck.h"
#include "submission/ReplyReader.h"

namespace kovrax {
namespace {

constexpr const char* kDriver = "TActiveXThread::Pravi_Kovra";

// Fixed raise sites of Pravi_Kovra. kLineHostTooLong: a host part that would not fit ServerHost;
// kLineForeignFailure: a failure of another type than the program's own.
// clang-format off
enum Site : int {
  kLineServerNotAllowed = 1099, kLineTargetsNotAllowed = 1101, kLineNoSigner = 1104, kLineNotHttps = 1110,
  kLineNoPath = 1113, kLineHostTooLong = 1114, kLineSocket = 1125, kLineLinger = 1131,
  kLineStoppedBeforeConnect = 1134, kLineStoppedAfterConnect = 1139, kLineStoppedAfterExchange = 1177,
  kLineForeignFailure = 1179, kLineForeignPage = 3100, kLineBrowserGone = 3101
};
// clang-format on

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

KovraException ForeignFailure(const std::string& typeName) {
  return KovraException(__FILE__, FmtArgs{typeName}, MsgCriticalError, kLineForeignFailure, kDriver);
}

}  // namespace

void TActiveXThread::Pravi_Kovra(const std::string& /*path*/, const std::string& body) {
  ReplyPending = true;
  ERR_clear_error();
  try {
    CheckTargets();
    // Nobody but the ballot service's page may have the voter asked, a key touched or the server called.
    if (!FromBallotPage()) KOVRA_RAISE(MsgForeignPage, kLineForeignPage, kDriver);
    EnsureBrowserWaiting();
    ChooseSigner();
    EnsureBrowserWaiting();
    SslCtx = Init_SSL();
    const ServerAddress server = ParseServerAddress();
    PostText("B: " + FmtLoadStr(MsgConnectingTo, {server.HostPort}));
    Notify(NotifyConnecting, 0);
    Notify(NotifyShow, ShowConnecting);
    OpenServerSocket();
    ConnectServer(server.HostPort);
    OpenSession();
    Cmd_TxSIG(server.Path, body);
    if (Terminated.load()) KOVRA_RAISE(MsgTerminated, kLineStoppedAfterExchange, kDriver);
    CloseSubmission();
  } catch (const KovraException& e) {
    FailSubmission(e);
    throw;
  } catch (const std::exception& e) {
    // Not the program's own failure (a library's, out of memory): the same way out, so the
    // browser is not left waiting and nothing stays open until the next submission.
    const KovraException own = ForeignFailure(TypeName(typeid(e)));
    FailSubmission(own);
    throw own;
  } catch (...) {
    // Not even a standard exception: still the same way out.
    const KovraException own = ForeignFailure("unknown");
    FailSubmission(own);
    throw own;
  }
}

void TActiveXThread::CheckTargets() {
  if (!IsAllowedUrl(GetParam("Server", Settings.ServerUrl)))
    KOVRA_RAISE(MsgServerNotAllowed, kLineServerNotAllowed, kDriver);
  if (!IsValidTarget(TargetParam("OkURL", Settings.OkUrl)) || !IsValidTarget(TargetParam("ErrUrl", Settings.ErrorPage)))
    KOVRA_RAISE(MsgTargetsNotAllowed, kLineTargetsNotAllowed, kDriver);
}

void TActiveXThread::EnsureBrowserWaiting() {
  if (BrowserWaiting()) return;
  // No reply can reach anybody; the voter is not asked for a ballot nobody waits for. A PIN
  // prompt skipped for that reason is no cancel of the voter's.
  ReplyPending = false;
  ClearVoterCancelled();
  KOVRA_RAISE(MsgBrowserGone, kLineBrowserGone, kDriver);
}

void TActiveXThread::ChooseSigner() {
  // The previous submission's certificate and key stay until here; the choice replaces them.
  SignerCert.reset();
  SignerKey.reset();
  if (!LoadFromCAPI(SignerKey, SignerCert)) KOVRA_RAISE(MsgNoCertAccess, kLineNoSigner, kDriver);
}

TActiveXThread::ServerAddress TActiveXThread::ParseServerAddress() {
  const std::string server = GetParam("Server", Settings.ServerUrl);
  if (!text::StartsWithNoCase(server, "https://")) KOVRA_RAISE(MsgHttpsOnly, kLineNotHttps, kDriver);
  // The host part exactly as the address check saw it; a "?" or "#" right after it leaves no
  // path, rather than a longer host part than the one that was checked.
  const size_t end = http::UrlHostEnd(server);
  if (end == server.size() || server[end] != '/') KOVRA_RAISE(MsgBadServerParam, kLineNoPath, kDriver);
  ServerAddress address{http::UrlHostPart(server), server.substr(end)};
  // The host name is sent as server name and "Host"; one that does not fit is refused, not cut.
  if (address.HostPort.size() >= 256) KOVRA_RAISE(MsgBadServerParam, kLineHostTooLong, kDriver);
  return address;
}

void TActiveXThread::OpenServerSocket() {
  ServerSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ServerSocket < 0) {
    ServerSocket = kInvalidSocket;
    KOVRA_RAISE_CALL("socket", kLineSocket, kDriver);
  }
  const linger lingerOn{1, 3};
  if (setsockopt(ServerSocket, SOL_SOCKET, SO_LINGER, &lingerOn, sizeof lingerOn) != 0)
    KOVRA_RAISE_CALL("setsockopt", kLineLinger, kDriver);
  // The request goes out in small TLS records, header first: without this every record after
  // the first waits for the server's delayed acknowledgement.
  const int noDelay = 1;
  setsockopt(ServerSocket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
}

void TActiveXThread::ConnectServer(const std::string& hostport) {
  if (Terminated.load()) KOVRA_RAISE(MsgTerminated, kLineStoppedBeforeConnect, kDriver);
  Connect_socket(hostport);
  if (Terminated.load()) KOVRA_RAISE(MsgTerminated, kLineStoppedAfterConnect, kDriver);
  Notify(NotifyConnected, 0);
  Notify(NotifyShow, ShowConnected);
  PostText("B: " + FmtLoadStr(MsgConnectedTo, {hostport}));
}

void TActiveXThread::CloseSubmission() {
  Exit_SSL();
  if (ServerSocket != kInvalidSocket) {
    shutdown(ServerSocket, SHUT_RDWR);
    close(ServerSocket);
    ServerSocket = kInvalidSocket;
  }
  SignerKey.reset();
}

void TActiveXThread::FailSubmission(const KovraException& e) {
  // The browser gets its error reply first; the release must happen even when the reply fails.
  if (ReplyPending) {
    ReplyPending = false;
    Quietly([&] { SendError(e, Settings.ErrorPage); });
  }
  CloseSubmission();
}

void TActiveXThread::ReadServerReply(const std::string& /*path*/) {
  std::string serverStatus;
  CmsPtr receipt = submission::ReadReceipt(SslBio.get(), serverStatus, ServerWait.get());
  PostText("B: " + LoadStr(MsgCheckingReply));
  Settings.ReceiptDocument = submission::ReceiptDocumentOf(serverStatus);

  X509StorePtr store = LoadCerts(kKindServer);
  submission::VerifyReceipt(receipt.get(), BallotCms.get(), store.get(), TSettings::ToInt(Settings.VerifyFlags, 3),
                            Settings.ReceiptSignerUnit, Settings.ReceiptSignerOrganization);
  store.reset();
  submission::CheckReceiptTime(receipt.get(), BallotCms.get(), ReceiptNotBefore,
                               TSettings::ToInt(Settings.TimeTolerance, 30));

  Receipt = submission::EncodeReceipt(receipt.get());
  receipt.reset();
  BallotCms.reset();
  PostText("B: " + LoadStr(MsgTransferred));

  ReplyPending = false;
  Redirect(ClientSocket, TargetParam("OkURL", Settings.OkUrl), 1);
  Settings.ReceiptDocument.clear();
  ReceiptFetchPath = GetParam("Povratnica", Settings.ReceiptPath);
  BallotFetchPath = GetParam("Glasovnica", Settings.BallotPath);
  LastErrUrl = TargetParam("ErrUrl", Settings.ErrorPage);
  KeepDownloadsFor(DownloadLifetime(Settings));
}

}  // namespace kovrax
