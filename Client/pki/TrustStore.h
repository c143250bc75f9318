// Trust stores per kind, built from the system stores and the embedded authorities, and the
// installation of missing authorities into the platform's stores.
#pragma once
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "pki/Kind.h"
#include "pki/PkiSite.h"
#include "platform/certstore/CertStore.h"

namespace kovrax::pki {

// At worker start: adds to the current user's "Root"/"CA" stores each embedded authority that
// neither the machine's nor the user's store holds byte for byte. Raises nothing.
void CheckRoots(PkiSite& site);

// Copies the permitted certificates of one system store into the trust store and clears the
// RootFlags of the authorities found. Raises 1009 (store not opened), 1011, 1014.
void LoadFromStore(PkiSite& site, X509_STORE* store, const std::vector<std::string>& permitted,
                   const std::string& storeName, StoreLocation location);

// The trust store for the kind (kKindUser or kKindServer): a reference the caller owns to a store
// that the site's TrustCache keeps and shares, so the caller only reads it. It is built again
// when one of the six system stores' certificates, the permitted list or the authority table
// changed, or a root was installed; each run shows the notices of the embedded authorities it
// holds and tries their installation again. Raises; frees what it built.
X509StorePtr LoadCerts(PkiSite& site, char kind);

// Adds the certificate to the local machine's store of that name; a store that cannot be opened
// or written is passed over.
void InstallRoot(PkiSite& site, const std::vector<unsigned char>& der, const std::string& storeName);

}  // namespace kovrax::pki
