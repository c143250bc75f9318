// Fixture PKI for tests: keys, CAs and end-entity certificates made in memory, and temp folders.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/SslOwners.h"

namespace kovrax {
struct AuthorityTable;  // pki/TrustAnchors.h
}

namespace kovrax::test {

using KeyPtr = EvpPkeyPtr;
using CertPtr = X509Ptr;
using Bytes = std::vector<unsigned char>;

KeyPtr MakeRsaKey(int bits = 2048);
KeyPtr MakeEcKey();  // P-256

struct CertSpec {
  std::string cn;
  std::string o;
  std::string ou;
  std::string email;
  bool ca = false;
  long notBeforeOffset = -3600;            // seconds from now
  long notAfterOffset = 365L * 24 * 3600;  // seconds from now
  std::vector<std::string> dnsNames;       // subjectAltName DNS entries
  std::vector<std::string> ipAddresses;    // subjectAltName IP entries
  std::string keyUsage;                    // e.g. "digitalSignature,nonRepudiation"; empty: none
  std::string extKeyUsage;                 // e.g. "serverAuth"; empty: none
  long serial = 0;                         // 0: random
};

// Issues a certificate for subjectKey; issuer null makes it self-signed with subjectKey.
CertPtr IssueCert(const CertSpec& spec, EVP_PKEY* subjectKey, X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr);

// A CA with its key.
struct Authority {
  KeyPtr key;
  CertPtr cert;
};
// A CA with an EC P-256 key (fast to make), valid for ten years; self-signed without a parent.
Authority MakeCa(const std::string& cn, const std::string& o = "Test", const Authority* parent = nullptr);
inline Authority MakeRootCa(const std::string& cn, const std::string& o = "Test") { return MakeCa(cn, o); }
inline Authority MakeSubCa(const std::string& cn, const Authority& parent) { return MakeCa(cn, "Test", &parent); }
// Issues a certificate for subjectKey under issuer.
CertPtr IssueCert(const CertSpec& spec, EVP_PKEY* subjectKey, const Authority& issuer);

// A TLS server's certificate: host as common name and DNS name, 127.0.0.1, serverAuth.
CertSpec ServerSpec(const std::string& host);
// A server's chain: a root, an intermediate under it that issued the server's certificate, and
// a foreign root that issued a certificate of the same names with the same key.
struct ServerChain {
  explicit ServerChain(const std::string& host = "localhost");
  Authority root;
  Authority sub;
  Authority foreign;
  KeyPtr key;  // EC, of both server certificates
  CertPtr server;
  CertPtr foreignServer;
};

// Puts cert into a slot of an authority table, with its thumbprint prefix.
void PutInSlot(AuthorityTable& table, std::size_t slot, X509* cert);
// The first eight hex digits of the SHA-1 thumbprint, lowercase (as slots and issuer lists name it).
std::string ThumbprintPrefix(X509* cert);

// The DER of an OpenSSL object by its i2d function, and back by its d2i function into Ptr.
template <class T>
Bytes DerOf(const T* object, int (*i2d)(const T*, unsigned char**)) {
  unsigned char* buf = nullptr;
  const int len = i2d(object, &buf);
  if (len <= 0) throw std::runtime_error("test PKI: i2d");
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}
template <class Ptr, class T>
Ptr FromDerWith(const Bytes& der, T* (*d2i)(T**, const unsigned char**, long)) {
  const unsigned char* p = der.data();
  return Ptr(d2i(nullptr, &p, static_cast<long>(der.size())));
}

inline Bytes ToDer(X509* cert) { return DerOf<X509>(cert, i2d_X509); }
std::string ToPem(X509* cert);
std::string KeyToPem(EVP_PKEY* key);  // PKCS#8, unencrypted
Bytes KeyToPkcs8Der(EVP_PKEY* key);
inline CertPtr FromDer(const Bytes& der) { return FromDerWith<CertPtr>(der, d2i_X509); }
std::string Sha1Hex(X509* cert, bool upper = false);

void WriteFile(const std::string& path, const std::string& data);
void WriteFile(const std::string& path, const Bytes& data);
std::string ReadFile(const std::string& path);

// A private temporary folder removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kovrax-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command; its exit status, and its combined output in *output when given.
int RunCommand(const std::string& command, std::string* output = nullptr);

}  // namespace kovrax::test
