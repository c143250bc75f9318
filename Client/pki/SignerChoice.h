// The choice of the voter's certificate in "MY" and its binding to the token key.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Dialogs.h"
#include "base/SslOwners.h"
#include "pki/PkiSite.h"
#include "platform/certstore/CertStore.h"

namespace kovrax::pki {

// The certificate of the store whose CertThumbprint equals hash exactly (uppercase), or null.
// An empty hash finds nothing. Raises 1011 when a certificate of the store cannot be parsed.
CertContextPtr FindByHash(ICertStore& store, const std::string& hash);

// The PIN prompt of one ballot: inner (nobody when null) told who asks; while stillWanted says
// no, the voter is not asked and the answer is a cancel.
class NamedPinPrompt : public IPinPrompt {
 public:
  NamedPinPrompt(IPinPrompt* inner, TBallotAsker asker, std::function<bool()> stillWanted);
  std::optional<std::string> AskPinFor(const PinRequest& request) override;
  void PinLocked(const PinRequest& request) override {
    if (inner_ != nullptr) inner_->PinLocked(request);
  }
  void PinPadWaiting(const PinRequest& request) override {
    if (inner_ != nullptr) inner_->PinPadWaiting(request);
  }
  void PinPadDone() override {
    if (inner_ != nullptr) inner_->PinPadDone();
  }

 private:
  IPinPrompt* inner_;
  TBallotAsker asker_;
  std::function<bool()> stillWanted_;
};

// The voter's signer: the chosen certificate and a key whose private operations go to the token
// (BindTokenKey: freeing the key releases the certificate context and the token key).
struct Signer {
  EvpPkeyPtr Key;
  X509Ptr Cert;
};

// Chooses the signer certificate (by "CertHash", by the issuer filter or through the chooser),
// verifies it for the voter's side and binds its token key. Raises KovraException; what it
// opened is released on the way out.
Signer ChooseSigner(PkiSite& site);

// ChooseSigner for the worker. True: both outputs set and owned by the caller. False: both
// null, nothing left open. A login the card refused (PIN locked, not accepted or not given,
// card gone) raises its own KovraException instead, outputs null as well.
bool LoadFromCAPI(PkiSite& site, EVP_PKEY*& key, X509*& cert);

}  // namespace kovrax::pki
