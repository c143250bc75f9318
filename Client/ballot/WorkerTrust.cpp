// The ballot's view for the certificate code: the worker's settings and trust material, and the
// parts of the request that choose a signer or permit issuers.
#include "ballot/Ballot.h"
#include "pki/SignerChoice.h"
#include "pki/TrustStore.h"
#include "pki/VerifyCert.h"

namespace kovrax {

pki::PkiSite Ballot::Site(const BallotRequest& request) {
  return pki::PkiSite{ctx_.Settings,
                      ctx_.Services,
                      ctx_.RootFlags,
                      request.Issuers,
                      [this](const std::string& text) { progress_.PostText(text); },
                      ssl_.get(),
                      &ctx_.Trust,
                      {},
                      {},
                      request.Thumbprint};
}

bool Ballot::VerifyCert(const BallotRequest& request, X509* cert, char kind) {
  pki::PkiSite site = Site(request);
  return pki::VerifyCert(site, cert, kind);
}

X509StorePtr Ballot::LoadCerts(const BallotRequest& request, char kind) {
  pki::PkiSite site = Site(request);
  return pki::LoadCerts(site, kind);
}

}  // namespace kovrax
