#include "pki/SignerChoice.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "base/KovraException.h"
#include "base/RaiseSites.h"
#include "base/Text.h"
#include "base/VoterCancel.h"
#include "pki/IssuerList.h"
#include "pki/Kind.h"
#include "pki/VerifyCert.h"
#include "pki/X509Util.h"
#include "platform/pkcs11/KeyStorage.h"
#include "platform/pkcs11/PlatformKeys.h"

namespace kovrax::pki {

namespace {

// What the card said of the login: the voter's own reason, which the worker passes on to the
// page instead of the general 1028.
class LoginRefused : public KovraException {
 public:
  using KovraException::KovraException;
};

[[noreturn]] void RaiseLogin(TokenLogin result, const std::string& tokenLabel) {
  switch (result) {
    case TokenLogin::PinLocked:
      throw LoginRefused(__FILE__, FmtArgs{tokenLabel}, MsgPinLocked, site::kLoadFromCAPIPinLocked);
    case TokenLogin::PinNotAccepted:
      throw LoginRefused(__FILE__, FmtArgs{tokenLabel}, MsgPinNotAccepted, site::kLoadFromCAPIPinNotAccepted);
    case TokenLogin::TokenGone:
      throw LoginRefused(__FILE__, FmtArgs{tokenLabel}, MsgTokenGone, site::kLoadFromCAPITokenGone);
    default: KOVRA_RAISE(MsgPrivateKeyAccess, site::kLoadFromCAPILoginFailed);
  }
}

// The current user's stores the choice reads.
struct UserStores {
  std::unique_ptr<ICertStore> My, Root, Ca;
};

UserStores OpenUserStores(PkiSite& site) {
  auto open = [&](const char* name, const RaiseSite& at) {
    auto store = site.OpenStore(name, StoreLocation::CurrentUser);
    if (!store) KOVRA_RAISE(MsgUserStoreAccess, at);
    return store;
  };
  UserStores stores;
  stores.My = open("MY", site::kLoadFromCAPIOpenMy);
  stores.Root = open("Root", site::kLoadFromCAPIOpenRoot);
  stores.Ca = open("CA", site::kLoadFromCAPIOpenCa);
  return stores;
}

// By thumbprint: the "CertHash" parameter, the CertHash setting by default.
CertContextPtr ByThumbprint(PkiSite& site, ICertStore& my) {
  return FindByHash(my, site.Thumbprint.value_or(site.Settings.CertHash));
}

// The issuer's fingerprint text for the filter, or empty when the certificate is to be skipped.
std::string FingerprintFor(const CertContext& c, const UserStores& stores, bool melsaFallback,
                           const AuthoritySlot& melsa) {
  CertContextPtr issuer = stores.Root->FindIssuer(c);
  if (!issuer) issuer = stores.Ca->FindIssuer(c);
  if (issuer) {
    if (SimpleDisplayName(*issuer, false).empty()) return {};
    return text::HexLower(CertSha1(*issuer));
  }
  // The ballot service's own authority need not be installed for its voters' certificates.
  if (!melsaFallback || melsa.Prefix.empty()) return {};
  if (SimpleDisplayName(c, true) != melsa.Name) return {};
  return melsa.Prefix;
}

struct Candidates {
  std::unique_ptr<ICertStore> Store;
  int Counted = 0;  // those that passed an entry of the filter; without a filter none is counted
};

// By issuer filter: the certificates of "MY" whose issuer the voter's side permits, or all of
// them when nothing is permitted in particular.
Candidates ByIssuerFilter(PkiSite& site, const UserStores& stores) {
  Candidates out;
  out.Store = NewMemoryStore();
  if (!out.Store) KOVRA_RAISE(MsgUserStoreAccess, site::kLoadFromCAPICandidateStore);
  const std::vector<std::string> permitted = GetIssuerFPs(site.Settings.IssuerHashes, site.Issuers, kKindUser);
  const AuthoritySlot& melsa = site.Authorities().Slots[kMelsaCaG2];
  bool& melsaFallback = site.RootFlags[kMelsaCaG2];
  melsaFallback = !melsa.Prefix.empty() && std::any_of(permitted.begin(), permitted.end(), [&](const std::string& p) {
    return text::EqualsNoCase(p, melsa.Prefix);
  });

  for (const CertContextPtr& c : stores.My->Enumerate()) {
    if (permitted.empty()) {
      if (!out.Store->AddAlways(c)) KOVRA_RAISE(MsgUserStoreAccess, site::kLoadFromCAPIAddUnfiltered);
      continue;
    }
    const std::string fp = FingerprintFor(*c, stores, melsaFallback, melsa);
    if (fp.empty() || std::none_of(permitted.begin(), permitted.end(),
                                   [&](const std::string& p) { return text::StartsWithNoCase(fp, p); }))
      continue;
    if (!out.Store->AddAlways(c)) KOVRA_RAISE(MsgUserStoreAccess, site::kLoadFromCAPIAddFiltered);
    ++out.Counted;
  }
  return out;
}

// The candidates as the chooser sees them, parsed, in the candidate store's order.
struct Shown {
  std::vector<CertContextPtr> All;
  std::vector<X509Ptr> Parsed;
  std::vector<X509*> Certs;

  explicit Shown(ICertStore& candidates) : All(candidates.Enumerate()) {
    for (const CertContextPtr& c : All) {
      Parsed.push_back(GetX509(*c));
      Certs.push_back(Parsed.back().get());
    }
  }
};

// A voter who was asked before the card was in: the filter runs again when a token comes.
class LateTokens : public ICandidateSource {
 public:
  LateTokens(PkiSite& site, const UserStores& stores, std::unique_ptr<Shown>& shown)
      : site_(site), stores_(stores), shown_(shown) {}
  bool WaitForTokens(std::chrono::milliseconds limit) override {
    return site_.Services.Keys->WaitForTokenChange(limit);
  }
  std::vector<X509*> Candidates() override {
    // Called from the chooser's side while the worker waits for it: nothing may escape.
    try {
      auto found = ByIssuerFilter(site_, stores_);
      shown_ = std::make_unique<Shown>(*found.Store);
    } catch (...) {
      shown_ = std::make_unique<Shown>(*NewMemoryStore());  // nothing to offer yet
    }
    return shown_->Certs;
  }

 private:
  PkiSite& site_;
  const UserStores& stores_;
  std::unique_ptr<Shown>& shown_;
};

// Through the chooser: the voter picks one of the candidates, also of none. With none, and a key
// storage that can say when tokens come, the chooser waits for the voter's card.
CertContextPtr ThroughChooser(PkiSite& site, ICertStore& candidates, const UserStores& stores) {
  auto shown = std::make_unique<Shown>(candidates);
  int index = -1;
  ICertChooser* chooser = site.Services.Chooser;  // none: nobody can choose
  if (chooser != nullptr && shown->All.empty() && site.Services.Keys != nullptr) {
    LateTokens late(site, stores, shown);
    const std::vector<X509*> none;
    index = chooser->ChooseWaitingFor(none, late, site.Asker);
  } else if (chooser != nullptr) {
    index = chooser->ChooseFor(shown->Certs, site.Asker);
  }
  if (index < 0 && chooser != nullptr && chooser->CancelIsTheVotersAnswer()) NoteVoterCancelled();
  if (index < 0 || static_cast<std::size_t>(index) >= shown->All.size())
    KOVRA_RAISE(MsgCertChoiceFailed, site::kLoadFromCAPINoChoice);
  return shown->All[static_cast<std::size_t>(index)];
}

// One counted candidate is the choice; any other number goes to the chooser.
CertContextPtr PickCandidate(PkiSite& site, const Candidates& candidates, const UserStores& stores) {
  if (candidates.Counted != 1) return ThroughChooser(site, *candidates.Store, stores);
  const std::vector<CertContextPtr> one = candidates.Store->Enumerate();
  if (one.empty()) KOVRA_RAISE(MsgCertChoiceFailed, site::kLoadFromCAPIOneCandidate);
  return one.front();
}

// The chosen certificate, valid against the user-side trust store.
X509Ptr VerifiedForVoter(PkiSite& site, const CertContext& chosen) {
  X509Ptr cert = GetX509(chosen);
  if (!VerifyCert(site, cert.get(), kKindUser)) KOVRA_RAISE(MsgUserCertInvalid, site::kLoadFromCAPINotValid);
  return cert;
}

// The private key of the record's certificate, from its token, into the record.
void AcquireTokenKey(PkiSite& site, PlatformKeyContext& record) {
  record.KeySpec = AT_SIGNATURE;
  record.OwnsKey = false;
  std::unique_ptr<TokenKey> token;
  if (site.Services.Keys != nullptr)
    token = site.Services.Keys->AcquirePrivateKey(*record.Certificate, site.Pin ? site.Pin : site.Services.Pin);
  if (!token) KOVRA_RAISE(MsgPrivateKeyAccess, site::kLoadFromCAPINoTokenKey);
  const TokenLogin login = token->LogIn();
  // A PIN the voter did not give fails the signature as it always has (1015, the page's code for
  // it); the key then signs nothing and asks no more. The card's own refusals are reasons of their own.
  if (login != TokenLogin::Ready && login != TokenLogin::PinNotGiven) RaiseLogin(login, record.Certificate->TokenLabel);
  record.AcquiredKey = token.release();
  record.OwnsKey = true;
  record.KeySpec = CERT_NCRYPT_KEY_SPEC;
  record.KeyHandle = record.AcquiredKey;
}

}  // namespace

NamedPinPrompt::NamedPinPrompt(IPinPrompt* inner, TBallotAsker asker, std::function<bool()> stillWanted)
    : inner_(inner),
      asker_(std::move(asker)),
      stillWanted_(std::move(stillWanted)) {}

std::optional<std::string> NamedPinPrompt::AskPinFor(const PinRequest& request) {
  if (inner_ == nullptr || (stillWanted_ && !stillWanted_())) return std::nullopt;
  PinRequest named = request;
  named.Asker = asker_;
  return inner_->AskPinFor(named);
}

CertContextPtr FindByHash(ICertStore& store, const std::string& hash) {
  if (hash.empty()) return nullptr;
  for (const CertContextPtr& c : store.Enumerate()) {
    X509Ptr cert = GetX509(*c);
    if (CertThumbprint(cert.get()) == hash) return c;
  }
  return nullptr;
}

Signer ChooseSigner(PkiSite& site) {
  std::unique_ptr<PlatformKeyContext> record(new (std::nothrow) PlatformKeyContext());
  if (!record) KOVRA_RAISE(MsgOutOfMemory, site::kLoadFromCAPIRecord);
  Signer signer;
  {
    const UserStores stores = OpenUserStores(site);
    CertContextPtr chosen = ByThumbprint(site, *stores.My);
    if (!chosen) chosen = PickCandidate(site, ByIssuerFilter(site, stores), stores);
    record->Certificate = chosen;
    signer.Cert = VerifiedForVoter(site, *chosen);
  }  // the stores are closed before the token is asked for the key
  AcquireTokenKey(site, *record);
  signer.Key = BindTokenKey(signer.Cert.get(), std::move(record));
  return signer;
}

bool LoadFromCAPI(PkiSite& site, EVP_PKEY*& key, X509*& cert) {
  key = nullptr;
  cert = nullptr;
  try {
    Signer signer = ChooseSigner(site);
    key = signer.Key.release();
    cert = signer.Cert.release();
    return true;
  } catch (const LoginRefused&) {
    throw;  // the card's own answer reaches the page as it is
  } catch (...) {
    // The worker's contract: every other failure inside is a false result, which it reports as 1028.
    return false;
  }
}

}  // namespace kovrax::pki
