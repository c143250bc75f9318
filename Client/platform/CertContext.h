// One certificate as a store or a token holds it, what is derived from its bytes, and its names.
// Below both the certificate stores and the key storage.
#pragma once
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/SslOwners.h"

namespace kovrax {

// What is derived from a certificate's DER bytes: made at first use, then kept so that no caller
// decodes the same bytes again. A copy starts empty (the copy's bytes may still change). Contexts
// outlive a ballot and the chooser's side reads them too, so the first use is serialised.
class DerivedCert {
 public:
  DerivedCert() = default;
  DerivedCert(const DerivedCert&) noexcept {}
  DerivedCert& operator=(const DerivedCert&) noexcept;

  // The certificate der holds, parsed at the first call; null when der is not exactly one DER
  // certificate. Always the same bytes are to be passed.
  X509* X509Of(const std::vector<unsigned char>& der);
  const std::vector<unsigned char>& Sha1Of(const std::vector<unsigned char>& der);
  // Keeps what whoever made the bytes parsed already (null: they are no certificate).
  void Keep(X509Ptr parsed);

 private:
  std::mutex mutex_;
  bool parsed_ = false;
  X509Ptr x509_;
  std::vector<unsigned char> sha1_;
};

// One certificate as a store holds it. For certificates of "MY" it also says where the private
// key is (the token and the CKA_ID shared by certificate and key). Der must not change once the
// context was handed out.
struct CertContext {
  std::vector<unsigned char> Der;
  std::string TokenId;               // identifies the token (module and serial); empty off-token
  std::string TokenLabel;            // for prompts
  std::vector<unsigned char> KeyId;  // CKA_ID of certificate and private key
  mutable DerivedCert Derived{};     // reached through ParsedX509 and CertSha1
};
using CertContextPtr = std::shared_ptr<const CertContext>;

// The context's certificate, parsed from Der at the first call and kept with it; null when Der
// is not exactly one DER certificate. Not owned: X509_up_ref it to keep it beyond the context.
X509* ParsedX509(const CertContext& cert);
// SHA-1 of Der, computed at the first call and kept with the context.
const std::vector<unsigned char>& CertSha1(const CertContext& cert);

// Parses exactly one DER certificate; trailing bytes make it something else (null).
X509Ptr ParseDer(const std::vector<unsigned char>& der);

// SHA-1 of the DER bytes.
std::vector<unsigned char> Sha1Thumbprint(const std::vector<unsigned char>& der);
// The simple display name: the subject's (or with issuer=true the issuer's) CN, else OU, else O,
// else e-mail address; empty when none.
std::string SimpleDisplayName(const std::vector<unsigned char>& der, bool issuer);
std::string SimpleDisplayName(const CertContext& cert, bool issuer);

}  // namespace kovrax
