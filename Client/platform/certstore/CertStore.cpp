// Certificate stores: directory-backed system stores, the personal store on the key storage and
// in-memory candidate stores.
#include "platform/certstore/CertStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/asn1.h>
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
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "base/SslOwners.h"
#include "base/Text.h"
#include "platform/FdWrite.h"
#include "platform/pkcs11/KeyStorage.h"

namespace kovrax {
namespace {

// A context over DER bytes that were parsed already (parsed may be null: no certificate).
CertContextPtr MakeContext(std::vector<unsigned char> der, X509Ptr parsed) {
  auto ctx = std::make_shared<CertContext>();
  ctx->Der = std::move(der);
  ctx->Derived.Keep(std::move(parsed));
  return ctx;
}

CertContextPtr FindIssuerIn(const std::vector<CertContextPtr>& certs, const CertContext& cert) {
  X509* subject = ParsedX509(cert);
  if (!subject) return nullptr;
  const X509_NAME* issuerName = X509_get_issuer_name(subject);
  for (const auto& candidate : certs) {
    X509* c = ParsedX509(*candidate);
    if (c && X509_NAME_cmp(X509_get_subject_name(c), issuerName) == 0) return candidate;
  }
  return nullptr;
}

// Reads a regular file whole, relative to dirFd (AT_FDCWD for a plain path); st is what the open
// file was when read.
bool ReadWholeFileAt(int dirFd, const std::string& path, std::vector<unsigned char>& out, size_t limit,
                     struct stat& st) {
  // Non-blocking, so that a FIFO put into a store folder cannot hold the worker.
  int fd = openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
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

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& out, size_t limit) {
  struct stat st {};
  return ReadWholeFileAt(AT_FDCWD, path, out, limit, st);
}

// mkdir -p with world-readable folders: the machine stores are read by every user.
bool MakeFolders(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

constexpr size_t kMaxCertFile = 1 << 20;
constexpr size_t kMaxBundle = 64u << 20;

// The bytes are one DER SEQUENCE and nothing more: the outward form of a certificate, told
// without decoding it.
bool OneDerSequence(const std::vector<unsigned char>& der) {
  if (der.size() > static_cast<size_t>(LONG_MAX)) return false;
  const unsigned char* p = der.data();
  long len = 0;
  int tag = 0, cls = 0;
  const int r = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size()));
  return r == V_ASN1_CONSTRUCTED && tag == V_ASN1_SEQUENCE && cls == V_ASN1_UNIVERSAL &&
         p + len == der.data() + der.size();
}

// Certificates of a PEM text. A system bundle holds well over a hundred certificates of which a
// ballot trusts a few, so plain blocks are kept as DER and parsed only when used; the
// trusted-certificate form carries trailing trust settings and is parsed at once to drop them.
std::vector<CertContextPtr> ParsePemBundle(const std::vector<unsigned char>& pem) {
  std::vector<CertContextPtr> out;
  if (pem.empty() || pem.size() > static_cast<size_t>(INT_MAX)) return out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  ERR_set_mark();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    const std::string block = name;
    const bool plain = header[0] == '\0';  // an encrypted block is no certificate of a trust bundle
    std::vector<unsigned char> der(data, data + (len > 0 ? len : 0));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!plain || der.empty()) continue;
    if (block == PEM_STRING_X509 || block == PEM_STRING_X509_OLD) {
      if (!OneDerSequence(der)) continue;
      auto ctx = std::make_shared<CertContext>();
      ctx->Der = std::move(der);
      out.push_back(std::move(ctx));
    } else if (block == PEM_STRING_X509_TRUSTED) {
      const unsigned char* p = der.data();
      X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      const int n = cert ? i2d_X509(cert.get(), nullptr) : 0;
      if (n <= 0) continue;
      std::vector<unsigned char> plainDer(static_cast<size_t>(n));
      unsigned char* q = plainDer.data();
      if (i2d_X509(cert.get(), &q) == n) out.push_back(MakeContext(std::move(plainDer), std::move(cert)));
    }
  }
  ERR_pop_to_mark();
  return out;
}

// Orders DER bytes held elsewhere, for the "each DER once" rule.
struct DerLess {
  bool operator()(const std::vector<unsigned char>* a, const std::vector<unsigned char>* b) const { return *a < *b; }
};
using DerSet = std::set<const std::vector<unsigned char>*, DerLess>;

// What tells that a file is still the one that was read.
struct FileId {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  timespec Mtime{};
  timespec Ctime{};

  static FileId Of(const struct stat& st) { return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const FileId& o) const {
    return Dev == o.Dev && Ino == o.Ino && Size == o.Size && Mtime.tv_sec == o.Mtime.tv_sec &&
           Mtime.tv_nsec == o.Mtime.tv_nsec && Ctime.tv_sec == o.Ctime.tv_sec && Ctime.tv_nsec == o.Ctime.tv_nsec;
  }
};

// The clock that file times are taken from: a change after this moment gets a change time at
// or after it.
timespec FileClockNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// True when a later change of the file is bound to show in its identity: its last change lies
// before `now` (sampled before the file was looked at). A change time without nanoseconds may
// come from a file system that keeps whole or even seconds; such a file settles two seconds later.
bool Settled(const timespec& ctime, const timespec& now) {
  const time_t grain = ctime.tv_nsec == 0 ? 2 : 0;
  if (ctime.tv_sec + grain != now.tv_sec) return ctime.tv_sec + grain < now.tv_sec;
  return grain == 0 && ctime.tv_nsec < now.tv_nsec;
}

}  // namespace

struct CertFileCache::State {
  struct File {
    FileId Id;
    bool Settled = false;
    CertContextPtr Cert;  // null: not one DER certificate
  };
  struct Bundle {
    bool Exists = false;
    FileId Id;
    bool Settled = false;
    std::vector<CertContextPtr> Certs;
    std::size_t Version = 0;  // new with each change of Certs
  };
  struct Folder {
    bool Listed = false;
    std::string BundlePath;  // the bundle Own was made with, and its version
    std::size_t BundleVersion = 0;
    std::vector<std::pair<std::string, File>> Files;  // in name order, as last listed
    std::vector<CertContextPtr> Own;
  };

  std::map<std::string, Bundle> Bundles;
  std::map<std::string, Folder> Folders;
  std::size_t FilesRead = 0;
  std::size_t Versions = 0;

  // The bundle as it is now.
  const Bundle& ReadBundle(const std::string& path, const timespec& now) {
    Bundle& b = Bundles[path];
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      if (b.Exists || b.Version == 0) b = Bundle{false, {}, false, {}, ++Versions};
      return b;
    }
    if (b.Exists && b.Settled && b.Id == FileId::Of(st)) return b;
    std::vector<unsigned char> pem;
    b.Exists = true;
    b.Certs.clear();
    b.Version = ++Versions;
    ++FilesRead;
    if (ReadWholeFileAt(AT_FDCWD, path, pem, kMaxBundle, st)) b.Certs = ParsePemBundle(pem);
    b.Id = FileId::Of(st);
    b.Settled = Settled(st.st_ctim, now);
    return b;
  }

  // One file of a folder, read and parsed.
  File ReadFile(int dirFd, const std::string& name, const struct stat& listed, const timespec& now) {
    File f;
    struct stat st = listed;
    std::vector<unsigned char> der;
    if (S_ISREG(listed.st_mode)) {
      ++FilesRead;
      if (ReadWholeFileAt(dirFd, name, der, kMaxCertFile, st)) {
        if (X509Ptr parsed = ParseDer(der)) f.Cert = MakeContext(std::move(der), std::move(parsed));
      }
    }
    f.Id = FileId::Of(st);
    f.Settled = Settled(st.st_ctim, now);
    return f;
  }

  std::vector<CertContextPtr> Listing(const std::string& path, const std::string& bundlePath) {
    const timespec now = FileClockNow();
    const Bundle* bundle = bundlePath.empty() ? nullptr : &ReadBundle(bundlePath, now);
    const std::size_t bundleVersion = bundle ? bundle->Version : 0;
    Folder& folder = Folders[path];
    bool changed = !folder.Listed || folder.BundlePath != bundlePath || folder.BundleVersion != bundleVersion;

    std::vector<std::pair<std::string, File>> files;
    if (DIR* dir = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;  // ".", "..", temporary files of AddNew
        names.emplace_back(e->d_name);
      }
      std::sort(names.begin(), names.end());
      auto old = folder.Files.begin();
      for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(dirfd(dir), name.c_str(), &st, 0) != 0) continue;  // gone meanwhile
        while (old != folder.Files.end() && old->first < name) ++old;
        if (old != folder.Files.end() && old->first == name && old->second.Settled &&
            old->second.Id == FileId::Of(st)) {
          files.emplace_back(name, old->second);
        } else {
          changed = true;
          files.emplace_back(name, ReadFile(dirfd(dir), name, st, now));
        }
      }
      closedir(dir);
    }
    if (files.size() != folder.Files.size()) changed = true;
    for (std::size_t i = 0; !changed && i < files.size(); ++i) changed = files[i].first != folder.Files[i].first;
    folder.Files = std::move(files);
    if (!changed) return folder.Own;

    std::vector<CertContextPtr> own;
    DerSet seen;
    auto keep = [&](const CertContextPtr& c) {
      if (c && seen.insert(&c->Der).second) own.push_back(c);
    };
    if (bundle) {
      for (const CertContextPtr& c : bundle->Certs) keep(c);
    }
    for (const auto& [name, file] : folder.Files) keep(file.Cert);
    folder.Own = std::move(own);
    folder.BundlePath = bundlePath;
    folder.BundleVersion = bundleVersion;
    folder.Listed = true;
    return folder.Own;
  }
};

CertFileCache::CertFileCache() : state_(std::make_unique<State>()) {}
CertFileCache::~CertFileCache() = default;

std::vector<CertContextPtr> CertFileCache::Listing(const std::string& folder, const std::string& bundle) {
  return state_->Listing(folder, bundle);
}

std::size_t CertFileCache::FilesRead() const { return state_->FilesRead; }

namespace {

class MemoryStore : public ICertStore {
 public:
  std::vector<CertContextPtr> Enumerate() override { return certs_; }
  AddResult AddNew(const std::vector<unsigned char>& der) override {
    X509Ptr parsed = ParseDer(der);
    if (!parsed) return AddResult::Failed;
    for (const auto& c : certs_)
      if (c->Der == der) return AddResult::Exists;
    certs_.push_back(MakeContext(der, std::move(parsed)));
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
  // files: where the files are read through (outliving the store); null: a cache of its own.
  DirectoryStore(std::string folder, std::string bundle, CertFileCache* files,
                 std::unique_ptr<ICertStore> inherited = nullptr)
      : folder_(std::move(folder)),
        bundle_(std::move(bundle)),
        ownFiles_(files ? nullptr : std::make_unique<CertFileCache>()),
        files_(files ? files : ownFiles_.get()),
        inherited_(std::move(inherited)) {}

  std::vector<CertContextPtr> Enumerate() override {
    std::vector<CertContextPtr> out = files_->Listing(folder_, bundle_);
    if (inherited_) {
      DerSet seen;
      for (const CertContextPtr& c : out) seen.insert(&c->Der);
      for (const CertContextPtr& c : inherited_->Enumerate())
        if (seen.insert(&c->Der).second) out.push_back(c);
    }
    return out;
  }

  AddResult AddNew(const std::vector<unsigned char>& der) override {
    if (!ParseDer(der)) return AddResult::Failed;
    for (const auto& c : Enumerate())
      if (c->Der == der) return AddResult::Exists;
    if (!MakeFolders(folder_)) return AddResult::Failed;

    std::string tmp = folder_ + "/.tmp-XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return AddResult::Failed;
    bool written = fchmod(fd, 0644) == 0 && WriteAll(fd, der.data(), der.size()) && fsync(fd) == 0;
    written = (close(fd) == 0) && written;
    AddResult result = AddResult::Failed;
    if (written) {
      // link() never replaces an existing file, so nothing already in the store can be lost,
      // also when another process adds the same certificate at the same moment.
      const std::string base = folder_ + "/" + text::HexLower(Sha1Thumbprint(der));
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
    unlink(tmp.c_str());
    if (result == AddResult::Added) {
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
  std::string folder_;
  std::string bundle_;
  std::unique_ptr<CertFileCache> ownFiles_;
  CertFileCache* files_;
  std::unique_ptr<ICertStore> inherited_;
};

const char* CanonicalStoreName(const std::string& name) {
  const std::string u = text::UpperAscii(name);
  if (u == "ROOT") return "ROOT";
  if (u == "CA") return "CA";
  if (u == "AUTHROOT") return "AUTHROOT";
  return nullptr;
}

}  // namespace

std::string StoreFolder(const TSettings& settings, const std::string& name, StoreLocation location) {
  const char* canonical = CanonicalStoreName(name);
  if (!canonical) return {};
  const std::string& base = location == StoreLocation::CurrentUser ? settings.UserStoreDir : settings.MachineStoreDir;
  if (base.empty()) return {};
  return base + "/" + canonical;
}

std::unique_ptr<ICertStore> OpenSystemStore(const TSettings& settings, KeyStorage* keys, const std::string& name,
                                            StoreLocation location, CertFileCache* cache) {
  if (text::EqualsNoCase(name, "MY")) {
    // The local machine has no personal store.
    if (location != StoreLocation::CurrentUser || !keys) return nullptr;
    return std::make_unique<PersonalStore>(keys);
  }
  const char* canonical = CanonicalStoreName(name);
  const std::string folder = StoreFolder(settings, name, location);
  if (!canonical || folder.empty()) return nullptr;

  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || access(folder.c_str(), R_OK | X_OK) != 0) return nullptr;
  } else if (errno != ENOENT) {
    return nullptr;
  }
  const bool root = std::strcmp(canonical, "ROOT") == 0;
  if (location == StoreLocation::LocalMachine)
    return std::make_unique<DirectoryStore>(folder, root ? settings.SystemTrustBundle : std::string(), cache);
  // The user's "Root" and "CA" also show what an administrator installed for the whole machine;
  // a machine store that cannot be read only adds nothing.
  std::unique_ptr<ICertStore> machine;
  if (root || std::strcmp(canonical, "CA") == 0)
    machine = OpenSystemStore(settings, keys, name, StoreLocation::LocalMachine, cache);
  return std::make_unique<DirectoryStore>(folder, std::string(), cache, std::move(machine));
}

std::unique_ptr<ICertStore> NewMemoryStore() { return std::make_unique<MemoryStore>(); }

}  // namespace kovrax
