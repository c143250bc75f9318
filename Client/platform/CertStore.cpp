// Certificate stores: directory-backed system stores, the personal store on the key storage and
// in-memory candidate stores.
#include "platform/CertStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "base/SslOwners.h"
#include "base/Text.h"
#include "platform/FdWrite.h"
#include "platform/KeyStorage.h"

namespace kovrax {
namespace {

// Parses exactly one DER certificate; trailing bytes make it something else.
X509Ptr ParseDer(const std::vector<unsigned char>& der) {
  // Same strict parse as in CertContext.cpp: length must fit a long, OpenSSL errors are discarded,
  // and bytes left over give null.
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.data();
  ERR_set_mark();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_pop_to_mark();
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

// Only Der is set; the token fields stay empty because directory and memory stores hold no keys.
CertContextPtr MakeContext(std::vector<unsigned char> der) {
  auto ctx = std::make_shared<CertContext>();
  ctx->Der = std::move(der);
  return ctx;
}

// Every candidate is parsed afresh on each call; candidates that do not parse are passed over, and
// the first subject match in list order is returned, which for a self-signed certificate in the
// list can be the certificate itself.
CertContextPtr FindIssuerIn(const std::vector<CertContextPtr>& certs, const CertContext& cert) {
  X509Ptr subject = ParseDer(cert.Der);
  if (!subject) return nullptr;
  const X509_NAME* issuerName = X509_get_issuer_name(subject.get());
  for (const auto& candidate : certs) {
    X509Ptr c = ParseDer(candidate->Der);
    if (c && X509_NAME_cmp(X509_get_subject_name(c.get()), issuerName) == 0) return candidate;
  }
  return nullptr;
}

// Accepts regular files only, up to limit bytes; the loop resumes after EINTR and short reads, and
// a file that yields fewer bytes than fstat reported gives false.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& out, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= limit;
  out.clear();
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok = done == out.size();
  }
  close(fd);
  return ok;
}

// mkdir -p with world-readable folders: the machine stores are read by every user.
bool MakeFolders(const std::string& path) {
  // Creates missing parents first by recursing on the path up to the last slash; slash > 0 stops
  // at the root folder.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  // EEXIST counts as success so that another process creating the same folder at the same moment
  // does no harm.
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// 1 MiB cap on a single certificate file, both when listing and when comparing a name collision in
// AddNew.
constexpr size_t kMaxCertFile = 1 << 20;

// Candidate store held only in memory: AddNew refuses bytes that are no certificate and exact
// duplicates, while AddAlways keeps the given shared context even when it duplicates one.
class MemoryStore : public ICertStore {
 public:
  std::vector<CertContextPtr> Enumerate() override { return certs_; }
  AddResult AddNew(const std::vector<unsigned char>& der) override {
    if (!ParseDer(der)) return AddResult::Failed;
    for (const auto& c : certs_)
      if (c->Der == der) return AddResult::Exists;
    certs_.push_back(MakeContext(der));
    return AddResult::Added;
  }
  bool AddAlways(const CertContextPtr& cert) override {
    if (!cert) return false;
    certs_.push_back(cert);
    return true;
  }
  CertContextPtr FindIssuer(const CertContext& cert) override { return FindIssuerIn(certs_, cert); }

 private:
  std::vector<CertContextPtr> certs_;
};

// Read-only view of the token certificates; keys_ is not owned, so the key storage has to outlive
// the store.
class PersonalStore : public ICertStore {
 public:
  explicit PersonalStore(KeyStorage* keys) : keys_(keys) {}
  std::vector<CertContextPtr> Enumerate() override { return keys_->PersonalCertificates(); }
  AddResult AddNew(const std::vector<unsigned char>&) override { return AddResult::Failed; }
  bool AddAlways(const CertContextPtr&) override { return false; }
  CertContextPtr FindIssuer(const CertContext& cert) override { return FindIssuerIn(Enumerate(), cert); }

 private:
  KeyStorage* keys_;
};

class DirectoryStore : public ICertStore {
 public:
  // inherited: a store whose certificates this one also lists, after its own, and never writes.
  DirectoryStore(std::string folder, std::string bundle, std::unique_ptr<ICertStore> inherited = nullptr)
      : folder_(std::move(folder)), bundle_(std::move(bundle)), inherited_(std::move(inherited)) {}

  // Lists the bundle first, then the folder's files in name order, then the inherited store; seen
  // drops later copies with identical bytes, so a certificate present in both the bundle and a
  // file appears once, from the bundle.
  std::vector<CertContextPtr> Enumerate() override {
    std::vector<CertContextPtr> out;
    std::set<std::vector<unsigned char>> seen;
    auto keep = [&](std::vector<unsigned char> der) {
      if (seen.insert(der).second) out.push_back(MakeContext(std::move(der)));
    };
    if (!bundle_.empty()) {
      for (auto& der : ReadBundle()) keep(std::move(der));
    }
    for (const auto& name : FileNames()) {
      std::vector<unsigned char> der;
      if (ReadWholeFile(folder_ + "/" + name, der, kMaxCertFile) && ParseDer(der)) keep(std::move(der));
    }
    if (inherited_) {
      // Inherited contexts are passed on as they are, so their cached parse and thumbprint are
      // shared rather than rebuilt.
      for (const CertContextPtr& c : inherited_->Enumerate())
        if (seen.insert(c->Der).second) out.push_back(c);
    }
    return out;
  }

  AddResult AddNew(const std::vector<unsigned char>& der) override {
    if (!ParseDer(der)) return AddResult::Failed;
    // Checks the full listing, bundle and inherited store included, so a certificate the machine
    // already holds gives Exists and is not copied into the user's folder.
    for (const auto& c : Enumerate())
      if (c->Der == der) return AddResult::Exists;
    if (!MakeFolders(folder_)) return AddResult::Failed;

    std::string tmp = folder_ + "/.tmp-XXXXXX";
    // mkostemp fills in the XXXXXX; the leading dot keeps the half-written file out of FileNames.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return AddResult::Failed;
    // mkostemp creates the file mode 0600; 0644 lets every user read it, and fsync makes the bytes
    // durable before the name appears.
    bool written = fchmod(fd, 0644) == 0 && WriteAll(fd, der.data(), der.size()) && fsync(fd) == 0;
    // close runs even when writing failed, and its own error counts as well.
    written = (close(fd) == 0) && written;
    AddResult result = AddResult::Failed;
    if (written) {
      // link() never replaces an existing file, so nothing already in the store can be lost,
      // also when another process adds the same certificate at the same moment.
      const std::string base = folder_ + "/" + text::HexLower(Sha1Thumbprint(der));
      // Tries base.der, then base-1.der up to base-15.der: a name held by other bytes moves on to
      // the next suffix, identical bytes give Exists, and any error other than EEXIST ends with
      // Failed.
      for (int k = 0; k < 16; ++k) {
        std::string target = base + (k == 0 ? std::string() : "-" + std::to_string(k)) + ".der";
        if (link(tmp.c_str(), target.c_str()) == 0) {
          result = AddResult::Added;
          break;
        }
        if (errno != EEXIST) break;
        std::vector<unsigned char> there;
        if (ReadWholeFile(target, there, kMaxCertFile) && there == der) {
          result = AddResult::Exists;
          break;
        }
      }
    }
    // The temporary name goes in every case; after a successful link the data stays reachable
    // under the target name.
    unlink(tmp.c_str());
    if (result == AddResult::Added) {
      // Syncing the directory makes the new name itself survive a crash.
      int dfd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
      }
    }
    return result;
  }

  bool AddAlways(const CertContextPtr&) override { return false; }
  CertContextPtr FindIssuer(const CertContext& cert) override { return FindIssuerIn(Enumerate(), cert); }

 private:
  // A missing or unreadable folder lists as empty; sorting gives the stable order Enumerate
  // promises.
  std::vector<std::string> FileNames() const {
    std::vector<std::string> names;
    DIR* dir = opendir(folder_.c_str());
    if (!dir) return names;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;  // ".", "..", temporary files of AddNew
      names.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Reads PEM certificates one after another until the first that fails or the end of the bundle
  // (64 MiB at most), then re-encodes each to DER so it compares byte for byte with the folder's
  // files.
  std::vector<std::vector<unsigned char>> ReadBundle() const {
    std::vector<std::vector<unsigned char>> out;
    std::vector<unsigned char> pem;
    if (!ReadWholeFile(bundle_, pem, 64u << 20)) return out;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return out;
    // Reaching the end of the PEM data leaves an error on the queue; the mark and pop remove it
    // along with any other parse error.
    ERR_set_mark();
    while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
      int len = i2d_X509(cert.get(), nullptr);
      if (len <= 0) continue;
      std::vector<unsigned char> der(static_cast<size_t>(len));
      unsigned char* p = der.data();
      if (i2d_X509(cert.get(), &p) == len) out.push_back(std::move(der));
    }
    ERR_pop_to_mark();
    return out;
  }

  std::string folder_;
  std::string bundle_;
  std::unique_ptr<ICertStore> inherited_;
};

// Maps any letter case to the upper-case folder name, so "Root" and "root" both give "ROOT"; any
// other name, "MY" included, gives null.
const char* CanonicalStoreName(const std::string& name) {
  const std::string u = text::UpperAscii(name);
  if (u == "ROOT") return "ROOT";
  if (u == "CA") return "CA";
  if (u == "AUTHROOT") return "AUTHROOT";
  return nullptr;
}

}  // namespace

// For example, base "/s" and name "ca" give "/s/CA"; an unknown name or an unset base gives empty.
std::string StoreFolder(const TSettings& settings, const std::string& name, StoreLocation location) {
  const char* canonical = CanonicalStoreName(name);
  if (!canonical) return {};
  const std::string& base = location == StoreLocation::CurrentUser ? settings.UserStoreDir : settings.MachineStoreDir;
  if (base.empty()) return {};
  return base + "/" + canonical;
}

std::unique_ptr<ICertStore> OpenSystemStore(const TSettings& settings, KeyStorage* keys, const std::string& name,
                                            StoreLocation location) {
  // "MY" is decided before the folder mapping because it has no folder.
  if (text::EqualsNoCase(name, "MY")) {
    // The local machine has no personal store.
    if (location != StoreLocation::CurrentUser || !keys) return nullptr;
    return std::make_unique<PersonalStore>(keys);
  }
  const char* canonical = CanonicalStoreName(name);
  const std::string folder = StoreFolder(settings, name, location);
  if (!canonical || folder.empty()) return nullptr;

  // A missing folder is an empty store that AddNew will create; an existing path that is no
  // directory, or one that cannot be read and searched, gives null, and so does any stat error
  // other than ENOENT.
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || access(folder.c_str(), R_OK | X_OK) != 0) return nullptr;
  } else if (errno != ENOENT) {
    return nullptr;
  }
  const bool root = std::strcmp(canonical, "ROOT") == 0;
  // Only the machine's "ROOT" lists the system bundle; the machine stores inherit nothing.
  if (location == StoreLocation::LocalMachine)
    return std::make_unique<DirectoryStore>(folder, root ? settings.SystemTrustBundle : std::string());
  // The user's "Root" and "CA" also show what an administrator installed for the whole machine;
  // a machine store that cannot be read only adds nothing.
  std::unique_ptr<ICertStore> machine;
  // AUTHROOT does not inherit; when the machine store cannot be opened, machine stays null and the
  // user's store lists only its own folder.
  if (root || std::strcmp(canonical, "CA") == 0)
    machine = OpenSystemStore(settings, keys, name, StoreLocation::LocalMachine);
  return std::make_unique<DirectoryStore>(folder, std::string(), std::move(machine));
}

std::unique_ptr<ICertStore> NewMemoryStore() { return std::make_unique<MemoryStore>(); }

// Same digest as in CertContext.cpp: 20 bytes, or empty when the digest fails.
std::vector<unsigned char> Sha1Thumbprint(const std::vector<unsigned char>& der) {
  std::vector<unsigned char> out(20);
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), out.data(), &len, EVP_sha1(), nullptr) != 1 || len != out.size()) return {};
  return out;
}

// Returns empty for bytes that are no strict DER certificate; otherwise the first non-empty CN,
// OU, O or emailAddress of the chosen name, then the first non-empty e-mail entry of the matching
// alternative-name extension.
std::string SimpleDisplayName(const std::vector<unsigned char>& der, bool issuer) {
  X509Ptr cert = ParseDer(der);
  if (!cert) return {};
  const X509_NAME* name = issuer ? X509_get_issuer_name(cert.get()) : X509_get_subject_name(cert.get());
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int idx = X509_NAME_get_index_by_NID(name, nid, -1);
    if (idx < 0) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) continue;
    const OpenSslBytesPtr owned(utf8);
    std::string shown(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    if (!shown.empty()) return shown;
  }
  // The last resort is an e-mail address in the alternative name.
  GeneralNamesPtr alt(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(alt.get(), i);
    if (gn->type != GEN_EMAIL) continue;
    const ASN1_IA5STRING* mail = gn->d.rfc822Name;
    std::string shown(reinterpret_cast<const char*>(ASN1_STRING_get0_data(mail)),
                      static_cast<size_t>(ASN1_STRING_length(mail)));
    if (!shown.empty()) return shown;
  }
  return {};
}

}  // namespace kovrax
