#include "pki/TrustStore.h"

#include <openssl/err.h>

#include "base/KovraException.h"
#include "base/RaiseSites.h"
#include "base/Text.h"
#include "pki/IssuerList.h"
#include "pki/TrustCache.h"
#include "pki/X509Util.h"

namespace kovrax::pki {

const AuthorityTable& PkiSite::Authorities() const {
  return Services.Authorities != nullptr ? *Services.Authorities : DefaultAuthorities();
}

std::unique_ptr<ICertStore> PkiSite::OpenStore(const std::string& name, StoreLocation location) const {
  return OpenSystemStore(Settings, Services.Keys, name, location, Trust != nullptr ? &Trust->Files() : nullptr);
}

const TrustCache::Built* TrustCache::Stored(char kind) const {
  auto it = stores_.find(kind);
  return it == stores_.end() ? nullptr : &it->second;
}

void TrustCache::Keep(char kind, Built built) {
  stores_[kind] = std::move(built);
  ++storesBuilt_;
}

namespace {

// The system stores a trust store is made of, in this order.
struct SourceStore {
  const char* Name;
  StoreLocation Location;
};
constexpr SourceStore kSources[] = {
    {"ROOT", StoreLocation::LocalMachine},     {"ROOT", StoreLocation::CurrentUser},
    {"AUTHROOT", StoreLocation::LocalMachine}, {"AUTHROOT", StoreLocation::CurrentUser},
    {"CA", StoreLocation::LocalMachine},       {"CA", StoreLocation::CurrentUser},
};
// The order in which embedded authorities stand in for missing ones.
constexpr std::size_t kFallbackOrder[] = {kIsrgRootX1, kMelsaCaG2, kSiTrustRoot, kSiTrustEidPodpis, kSigenCaG2};

// A certificate installed into a store the trust stores are made of: they are to be made afresh.
void Installed(PkiSite& site) {
  if (site.Trust != nullptr) site.Trust->Forget();
}

// Clears the flag of every authority the store already holds, compared byte for byte.
void ClearHeld(ICertStore& store, const AuthorityTable& auth, std::array<bool, 5>& flags,
               std::initializer_list<std::size_t> slots) {
  for (const CertContextPtr& c : store.Enumerate()) {
    for (std::size_t i : slots) {
      if (flags[i] && c->Der == auth.Slots[i].Der) flags[i] = false;
    }
  }
}

// One half of the root check: the machine's and the user's store of one name, then the
// user's store receives what neither holds.
void CheckPair(PkiSite& site, const std::string& storeName, std::initializer_list<std::size_t> slots) {
  const AuthorityTable& auth = site.Authorities();
  for (std::size_t i : slots) site.RootFlags[i] = auth.Slots[i].Present();

  if (auto machine = site.OpenStore(storeName, StoreLocation::LocalMachine)) {
    ClearHeld(*machine, auth, site.RootFlags, slots);
  }
  auto user = site.OpenStore(storeName, StoreLocation::CurrentUser);
  if (!user) return;
  ClearHeld(*user, auth, site.RootFlags, slots);
  for (std::size_t i : slots) {
    if (!site.RootFlags[i]) continue;
    const std::vector<unsigned char>& der = auth.Slots[i].Der;
    const unsigned char* p = der.data();
    X509Ptr parsed(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (parsed && user->AddNew(der) == AddResult::Added) Installed(site);
  }
}

// The certificates of one system store; 1009 when it cannot be opened.
std::vector<CertContextPtr> ReadStore(PkiSite& site, CertFileCache& files, const std::string& storeName,
                                      StoreLocation location) {
  std::unique_ptr<ICertStore> sys = OpenSystemStore(site.Settings, site.Services.Keys, storeName, location, &files);
  if (!sys) KOVRA_RAISE(MsgRootStoreAccess, site::kLoadFromStoreStoreNotOpened);
  return sys->Enumerate();
}

// LoadFromStore's walk over the certificates of one system store.
void AddPermitted(PkiSite& site, X509_STORE* store, const std::vector<std::string>& permitted,
                  std::vector<CertContextPtr>::const_iterator begin, std::vector<CertContextPtr>::const_iterator end) {
  const AuthorityTable& auth = site.Authorities();

  auto add = [&](X509* cert, const std::string& thumb) {
    for (std::size_t i = 0; i < kAuthorityCount; ++i) {
      const std::string& prefix = auth.Slots[i].Prefix;
      if (!prefix.empty() && text::StartsWithNoCase(thumb, prefix)) site.RootFlags[i] = false;
    }
    if (X509_STORE_add_cert(store, cert) == 0) {
      const unsigned long e = ERR_get_error();
      if (ERR_GET_LIB(e) != ERR_LIB_X509 || ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        KOVRA_RAISE_CALL("X509_STORE_add_cert", site::kLoadFromStoreAddCert);
      }
    }
  };

  for (auto it = begin; it != end; ++it) {
    const CertContext& c = **it;
    const std::vector<unsigned char>& sha1 = CertSha1(c);
    if (sha1.empty()) continue;
    const std::string thumb = text::HexLower(sha1);
    // Parsed only when trusted: the system bundle's other certificates stay undecoded.
    X509Ptr cert;
    auto parsed = [&]() {
      if (!cert) cert = GetX509(c);
      return cert.get();
    };
    if (permitted.empty()) {
      add(parsed(), thumb);
      continue;
    }
    for (const std::string& entry : permitted) {
      if (text::StartsWithNoCase(thumb, entry)) add(parsed(), thumb);
    }
  }
}

bool SameAuthorities(const AuthorityTable& a, const AuthorityTable& b) {
  for (std::size_t i = 0; i < kAuthorityCount; ++i) {
    const AuthoritySlot& x = a.Slots[i];
    const AuthoritySlot& y = b.Slots[i];
    if (x.Name != y.Name || x.Prefix != y.Prefix || x.StoreName != y.StoreName || x.Der != y.Der) return false;
  }
  return true;
}

// The trust store from built's permitted list and sources, with the embedded authorities that
// are still missing; RootFlags come in as set from the permitted list.
void Build(PkiSite& site, TrustCache::Built& built) {
  built.Store.reset(X509_STORE_new());
  if (!built.Store) KOVRA_RAISE_CALL("X509_STORE_new", site::kLoadCertsNewStore);
  auto begin = built.Sources.cbegin();
  for (auto it = begin; it != built.Sources.cend(); ++it) {
    if (*it) continue;
    AddPermitted(site, built.Store.get(), built.Permitted, begin, it);
    begin = it + 1;
  }
  built.RootFlags = site.RootFlags;
  for (std::size_t i : kFallbackOrder) {
    const AuthoritySlot& slot = built.Authorities.Slots[i];
    if (!site.RootFlags[i] || !slot.Present()) continue;
    X509Ptr cert(GetX509(slot.Der));
    if (X509_STORE_add_cert(built.Store.get(), cert.get()) == 0) ERR_clear_error();
    built.Fallbacks.push_back(i);
  }
}

}  // namespace

void CheckRoots(PkiSite& site) {
  try {
    CheckPair(site, "Root", {kIsrgRootX1, kMelsaCaG2, kSiTrustRoot});
    CheckPair(site, "CA", {kSiTrustEidPodpis, kSigenCaG2});
  } catch (const std::exception&) {
    // A failing store must not keep the gateway from starting.
  }
  ERR_clear_error();
}

void LoadFromStore(PkiSite& site, X509_STORE* store, const std::vector<std::string>& permitted,
                   const std::string& storeName, StoreLocation location) {
  CertFileCache local;
  const std::vector<CertContextPtr> certs =
      ReadStore(site, site.Trust != nullptr ? site.Trust->Files() : local, storeName, location);
  AddPermitted(site, store, permitted, certs.cbegin(), certs.cend());
}

void InstallRoot(PkiSite& site, const std::vector<unsigned char>& der, const std::string& storeName) {
  // Without the rights to the machine's stores nothing is installed; the trust store works anyway.
  if (auto machine = site.OpenStore(storeName, StoreLocation::LocalMachine)) {
    if (machine->AddNew(der) == AddResult::Added) Installed(site);
  }
}

X509StorePtr LoadCerts(PkiSite& site, char kind) {
  TrustCache local;
  TrustCache& cache = site.Trust != nullptr ? *site.Trust : local;
  site.RootFlags.fill(false);

  TrustCache::Built now;
  now.Permitted = GetIssuerFPs(site.Settings.IssuerHashes, site.Issuers, kind);
  const AuthorityTable& auth = site.Authorities();
  for (const std::string& entry : now.Permitted) {
    for (std::size_t i = 0; i < kAuthorityCount; ++i) {
      if (text::EqualsNoCase(entry, auth.Slots[i].Prefix)) site.RootFlags[i] = true;
    }
  }
  for (const SourceStore& source : kSources) {
    std::vector<CertContextPtr> certs = ReadStore(site, cache.Files(), source.Name, source.Location);
    now.Sources.insert(now.Sources.end(), std::make_move_iterator(certs.begin()), std::make_move_iterator(certs.end()));
    now.Sources.push_back(nullptr);
  }

  // Built again only when something it is made of changed; the certificates of unchanged files
  // are the very same objects as last time.
  const TrustCache::Built* built = cache.Stored(kind);
  if (built == nullptr || built->Permitted != now.Permitted || built->Sources != now.Sources ||
      !SameAuthorities(built->Authorities, auth)) {
    now.Authorities = auth;
    Build(site, now);
    cache.Keep(kind, std::move(now));
    built = cache.Stored(kind);
  }
  site.RootFlags = built->RootFlags;
  X509_STORE_up_ref(built->Store.get());
  X509StorePtr store(built->Store.get());

  // Each use of an embedded authority is told, and its installation tried, again.
  const std::vector<std::size_t> fallbacks = built->Fallbacks;  // an installation forgets `built`
  for (std::size_t i : fallbacks) {
    const AuthoritySlot& slot = auth.Slots[i];
    const std::string notice = InstallNotice(slot);
    if (site.Services.Notice != nullptr) {
      site.Services.Notice->Notice(LoadStr(MsgNoticeCaption), notice);
    } else if (site.PostText) {
      site.PostText("B: " + notice);
    }
    InstallRoot(site, slot.Der, slot.StoreName);
  }
  return store;
}

}  // namespace kovrax::pki
