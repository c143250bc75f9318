// Trust material a worker keeps between ballots: the system stores' certificates, parsed once per
// change of their files, and each kind's trust store, built again only when what it was built
// from changed.
#pragma once
#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/SslOwners.h"
#include "pki/TrustAnchors.h"
#include "platform/certstore/CertStore.h"

namespace kovrax::pki {

// One per worker, used by one thread at a time.
class TrustCache {
 public:
  // A kind's trust store and everything it was built from.
  struct Built {
    std::vector<std::string> Permitted;
    AuthorityTable Authorities;
    // The certificates of the six system stores in LoadCerts's order, each store closed by a null.
    std::vector<CertContextPtr> Sources;
    X509StorePtr Store;
    std::array<bool, 5> RootFlags{};     // as the walk over the system stores left them
    std::vector<std::size_t> Fallbacks;  // embedded authorities in the store, in notice order
  };

  CertFileCache& Files() { return files_; }

  // The store last built for the kind, or null.
  const Built* Stored(char kind) const;
  void Keep(char kind, Built built);
  // Forgets the trust stores (a root was installed): the next LoadCerts builds afresh.
  void Forget() { stores_.clear(); }

  // Trust stores built so far: what tests watch.
  std::size_t StoresBuilt() const { return storesBuilt_; }

 private:
  CertFileCache files_;
  std::map<char, Built> stores_;
  std::size_t storesBuilt_ = 0;
};

}  // namespace kovrax::pki
