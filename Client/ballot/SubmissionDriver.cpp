// One ballot submission: targets checked, signer chosen, TLS to the ballot server (directly or
// through a proxy), the exchange of Cmd_TxSIG, teardown. Whatever fails, the connection stays
// until the worker has sent the browser the one reply it is owed.
#include <cxxabi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "ballot/Ballot.h"
#include "base/Messages.h"
#include "base/RaiseSites.h"
#include "base/Text.h"
#include "base/VoterCancel.h"
#include "net/TlsClient.h"
#include "pki/SignerChoice.h"

namespace kovrax {
namespace {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

KovraException ForeignFailure(const std::string& typeName) {
  return KovraException(__FILE__, FmtArgs{typeName}, MsgCriticalError, site::kPraviKovraForeignFailure);
}

// The server address of the request, or the failure of its cut.
void EnsureServerAddress(const ServerUrl& server) {
  switch (server.Cut) {
    case ServerUrl::Fault::None: return;
    case ServerUrl::Fault::NotHttps: KOVRA_RAISE(MsgHttpsOnly, site::kPraviKovraNotHttps);
    case ServerUrl::Fault::NoPath: KOVRA_RAISE(MsgBadServerParam, site::kPraviKovraNoPath);
    case ServerUrl::Fault::HostTooLong: KOVRA_RAISE(MsgBadServerParam, site::kPraviKovraHostTooLong);
  }
}

}  // namespace

Ballot::Ballot(BallotContext context) : ctx_(std::move(context)), progress_(ctx_.Services.Notify) {}

Ballot::~Ballot() { Close(); }

BallotOutcome Ballot::Run(const BallotRequest& request, const std::string& body) {
  ERR_clear_error();
  CheckTargets(request);
  // Nobody but the ballot service's page may have the voter asked, a key touched or the server called.
  if (!request.FromBallotPage) KOVRA_RAISE(MsgForeignPage, site::kPraviKovraForeignPage);
  EnsureBrowserWaiting();
  ChooseSigner(request);
  EnsureBrowserWaiting();
  Init_SSL(request);
  EnsureServerAddress(request.Server);
  progress_.PostText("B: " + FmtLoadStr(MsgConnectingTo, {request.Server.HostPort}));
  progress_.Notify(NotifyConnecting, 0);
  progress_.Notify(NotifyShow, ShowConnecting);
  OpenServerSocket();
  ConnectServer(request);
  OpenSession(request);
  return Cmd_TxSIG(request, body);
}

void Ballot::Finish() {
  if (ctx_.Stopped.load()) KOVRA_RAISE(MsgTerminated, site::kPraviKovraStoppedAfterExchange);
  Close();
}

KovraException Ballot::OwnFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const KovraException& e) {
    return e;
  } catch (const std::exception& e) {
    return ForeignFailure(TypeName(typeid(e)));
  } catch (...) {
    return ForeignFailure("unknown");
  }
}

void Ballot::CheckTargets(const BallotRequest& request) const {
  if (!request.Server.Allowed) KOVRA_RAISE(MsgServerNotAllowed, site::kPraviKovraServerNotAllowed);
  if (!request.TargetsValid) KOVRA_RAISE(MsgTargetsNotAllowed, site::kPraviKovraTargetsNotAllowed);
}

void Ballot::EnsureBrowserWaiting() {
  if (!ctx_.BrowserWaiting || ctx_.BrowserWaiting()) return;
  // No reply can reach anybody; the voter is not asked for a ballot nobody waits for. A PIN
  // prompt skipped for that reason is no cancel of the voter's.
  replyOwed_ = false;
  ClearVoterCancelled();
  KOVRA_RAISE(MsgBrowserGone, site::kPraviKovraBrowserGone);
}

void Ballot::ChooseSigner(const BallotRequest& request) {
  cert_.reset();
  key_.reset();
  pki::PkiSite site = Site(request);
  site.Asker = {request.Origin, request.Server.AskerHost};
  // The key logs in now and may ask again when it signs: the prompt lives as long as the ballot.
  const std::function<bool()> waiting = ctx_.BrowserWaiting;
  pin_ =
      std::make_unique<pki::NamedPinPrompt>(ctx_.Services.Pin, site.Asker, [waiting] { return !waiting || waiting(); });
  site.Pin = pin_.get();
  EVP_PKEY* chosenKey = nullptr;
  X509* chosen = nullptr;
  const bool loaded = pki::LoadFromCAPI(site, chosenKey, chosen);
  key_.reset(chosenKey);
  cert_.reset(chosen);
  if (!loaded) KOVRA_RAISE(MsgNoCertAccess, site::kPraviKovraNoSigner);
}

void Ballot::OpenServerSocket() {
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    socket_ = -1;
    KOVRA_RAISE_CALL("socket", site::kPraviKovraSocket);
  }
  const linger lingerOn{1, 3};
  if (setsockopt(socket_, SOL_SOCKET, SO_LINGER, &lingerOn, sizeof lingerOn) != 0)
    KOVRA_RAISE_CALL("setsockopt", site::kPraviKovraLinger);
  // The request goes out in small TLS records, header first: without this every record after
  // the first waits for the server's delayed acknowledgement.
  const int noDelay = 1;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
}

void Ballot::ConnectServer(const BallotRequest& request) {
  if (ctx_.Stopped.load()) KOVRA_RAISE(MsgTerminated, site::kPraviKovraStoppedBeforeConnect);
  Connect_socket(request);
  if (ctx_.Stopped.load()) KOVRA_RAISE(MsgTerminated, site::kPraviKovraStoppedAfterConnect);
  progress_.Notify(NotifyConnected, 0);
  progress_.Notify(NotifyShow, ShowConnected);
  progress_.PostText("B: " + FmtLoadStr(MsgConnectedTo, {request.Server.HostPort}));
}

void Ballot::Close() {
  Exit_SSL();
  if (socket_ >= 0) {
    shutdown(socket_, SHUT_RDWR);
    close(socket_);
    socket_ = -1;
  }
  key_.reset();
}

void Ballot::UseSigner(EvpPkeyPtr key, X509Ptr cert) {
  key_ = std::move(key);
  cert_ = std::move(cert);
}

void Ballot::UseServerSocket(int connected) {
  if (socket_ >= 0) close(socket_);
  socket_ = connected;
}

void Ballot::UseServerStream(BioChainPtr stream) { sslBio_ = std::move(stream); }

}  // namespace kovrax
