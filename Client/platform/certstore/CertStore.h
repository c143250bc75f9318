// Certificate stores: the voter's personal store "MY" (certificates on PKCS#11 tokens that have
// a private key), directory-backed "Root"/"CA"/"AUTHROOT" stores for the current user and the
// local machine, and in-memory stores.
#pragma once
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Settings.h"
#include "base/SslOwners.h"
#include "platform/CertContext.h"

namespace kovrax {

class KeyStorage;

enum class StoreLocation { CurrentUser, LocalMachine };

enum class AddResult { Added, Exists, Failed };

class ICertStore {
 public:
  virtual ~ICertStore() = default;
  // Every certificate once, in the store's own stable order.
  virtual std::vector<CertContextPtr> Enumerate() = 0;
  // Adds unless a certificate with identical DER bytes is present. Failed when it cannot be
  // written (nothing already there is damaged).
  virtual AddResult AddNew(const std::vector<unsigned char>& der) = 0;
  // Adds a copy whatever the store holds (candidate stores); false when not supported.
  virtual bool AddAlways(const CertContextPtr& cert) = 0;
  // The certificate of this store whose subject name equals the certificate's issuer name, or null.
  virtual CertContextPtr FindIssuer(const CertContext& cert) = 0;
};

// Certificates read from store folders and from the system bundle, kept between calls. A file is
// read and parsed again only when its identity changed (device, inode, size, modification and
// change times in nanoseconds), or while it is so recent that a change within the same clock
// tick could leave its identity as it was. A folder's listing and every file's identity are read
// on each call, so files added, removed or replaced are seen by the next call. Used by one
// thread at a time.
class CertFileCache {
 public:
  CertFileCache();
  ~CertFileCache();
  CertFileCache(const CertFileCache&) = delete;
  CertFileCache& operator=(const CertFileCache&) = delete;

  // A store folder's own certificates: those of the PEM bundle when one is named, then those of
  // the folder's files in name order that are one DER certificate each; each DER once. A missing
  // folder or bundle adds none.
  std::vector<CertContextPtr> Listing(const std::string& folder, const std::string& bundle);

  // Files read and parsed so far (a bundle counts once): what tests watch.
  std::size_t FilesRead() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Opens a system store: "MY" (current user only: the tokens of keys), "Root", "CA", "AUTHROOT"
// (names case-insensitive, "ROOT" is "Root"). Null when it cannot be opened (unknown name, no
// folder configured, unreadable folder, no key storage for "MY"); each caller has its own
// message for that. A directory-backed store reads its files through cache when one is given
// (it must outlive the store), else through one of its own.
//
// On disk a store is the folder StoreFolder(...) (UserStoreDir or MachineStoreDir, then "ROOT",
// "CA" or "AUTHROOT") holding one DER file per certificate, named by the lowercase SHA-1 hex of
// its bytes plus ".der". A folder that does not exist yet is an empty store; AddNew creates it.
// Files are listed in name order; files that are not one DER certificate are passed over. The
// local machine's "ROOT" lists the PEM bundle SystemTrustBundle first; the bundle is never written.
// The current user's "Root" and "CA" list the user's own certificates, then those of the local
// machine's store of that name (for "Root" with the bundle); AddNew writes the user's folder only,
// and finds Exists for a certificate the machine holds.
std::unique_ptr<ICertStore> OpenSystemStore(const TSettings& settings, KeyStorage* keys, const std::string& name,
                                            StoreLocation location, CertFileCache* cache = nullptr);

// The folder of a directory-backed store; empty for "MY" or an unknown name.
std::string StoreFolder(const TSettings& settings, const std::string& name, StoreLocation location);

// A new empty in-memory store.
std::unique_ptr<ICertStore> NewMemoryStore();

}  // namespace kovrax
