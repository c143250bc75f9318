// The worker's certificate methods: each runs the pki code over the worker's own state.
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/GatewayText.h"
#include "gateway/HTTPHeaderUnit.h"
#include "pki/IssuerList.h"
#include "pki/PkiSite.h"
#include "pki/SignerChoice.h"
#include "pki/TrustStore.h"
#include "pki/VerifyCert.h"
#include "pki/X509Util.h"

namespace kovrax {

namespace {
// The certificate code's view of this worker: its state and the request being served.
pki::PkiSite SiteOf(TActiveXThread& t) {
  return pki::PkiSite{t.Settings,
                      t.Services,
                      t.RootFlags,
                      [&t](const std::string& name, const std::string& def) { return t.GetParam(name, def); },
                      [&t](const std::string& text) { t.PostText(text); },
                      t.Ssl.get(),
                      &t.Trust,
                      {},
                      {}};
}
}  // namespace

// A fresh site is built on every call, so the site holds the Ssl pointer as it is now; VerifyCert
// also serves OpenSession's ChainTrusted check.
bool TActiveXThread::VerifyCert(X509* cert, char kind) {
  pki::PkiSite site = SiteOf(*this);
  return pki::VerifyCert(site, cert, kind);
}

// Init_SSL reaches this through NewTlsClientContext's loader with kKindServer, so the server trust
// store is built during context creation.
X509StorePtr TActiveXThread::LoadCerts(char kind) {
  pki::PkiSite site = SiteOf(*this);
  return pki::LoadCerts(site, kind);
}

void TActiveXThread::CheckRoots() {
  pki::PkiSite site = SiteOf(*this);
  pki::CheckRoots(site);
}

void TActiveXThread::LoadFromStore(X509_STORE* store, const std::vector<std::string>& permitted,
                                   const std::string& storeName, StoreLocation location) {
  pki::PkiSite site = SiteOf(*this);
  pki::LoadFromStore(site, store, permitted, storeName, location);
}

void TActiveXThread::InstallRoot(const std::vector<unsigned char>& der, const std::string& storeName) {
  pki::PkiSite site = SiteOf(*this);
  pki::InstallRoot(site, der, storeName);
}

// This one uses none of the worker's state, so no site is built.
std::vector<std::string> TActiveXThread::GetIssuerFPs(const std::string& builtIn, const std::string& param, char kind) {
  return pki::GetIssuerFPs(builtIn, param, kind);
}

X509Ptr TActiveXThread::GetX509(const unsigned char* der, std::size_t len) { return X509Ptr(pki::GetX509(der, len)); }

std::string TActiveXThread::CertThumbprint(X509* cert) { return pki::CertThumbprint(cert); }

// The Origin header and the Server parameter's host make up the Asker; without a Header the origin
// part is empty.
bool TActiveXThread::LoadFromCAPI(EvpPkeyPtr& key, X509Ptr& cert) {
  pki::PkiSite site = SiteOf(*this);
  site.Asker = {Header ? Header->GetField("Origin") : std::string(),
                http::UrlHostPart(GetParam("Server", Settings.ServerUrl))};
  // The key logs in now and may ask again when it signs: the prompt lives until the next ballot's.
  BallotPin = std::make_unique<pki::NamedPinPrompt>(Services.Pin, site.Asker, [this] { return BrowserWaiting(); });
  // The site gets only a raw pointer, while BallotPin keeps ownership, so the prompt stays alive
  // after this method returns.
  site.Pin = BallotPin.get();
  EVP_PKEY* chosenKey = nullptr;
  X509* chosen = nullptr;
  const bool loaded = pki::LoadFromCAPI(site, chosenKey, chosen);
  // The outputs are reset even when loading fails, so anything key and cert held before is
  // released either way.
  key.reset(chosenKey);
  cert.reset(chosen);
  return loaded;
}

}  // namespace kovrax
