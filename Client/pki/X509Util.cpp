/*
 * Turns DER bytes into OpenSSL certificates, raising the site's errors when they are no
 * certificate, and renders a certificate's SHA-1 thumbprint as hex.
 */
#include "pki/X509Util.h"

#include <climits>

#include "base/KovraException.h"
#include "base/RaiseSites.h"
#include "base/Text.h"

namespace kovrax::pki {

namespace {}  // namespace

X509* GetX509(const unsigned char* der, std::size_t len) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) KOVRA_RAISE_CALL("BIO_new", site::kGetX509Bio);
  X509* cert = nullptr;
  // BIO_write takes an int length, so longer input and a short write both leave cert null and end
  // in the 1011 raise.
  if (len > 0 && len <= static_cast<std::size_t>(INT_MAX) &&
      BIO_write(bio.get(), der, static_cast<int>(len)) == static_cast<int>(len)) {
    cert = d2i_X509_bio(bio.get(), nullptr);
  }
  if (cert == nullptr) KOVRA_RAISE(MsgUserCertAccess, site::kGetX509NotACertificate);
  return cert;
}

X509Ptr GetX509(const CertContext& cert) {
  // The context keeps its own reference, so the up_ref gives the returned pointer one of its own
  // that it may free.
  if (X509* parsed = ParsedX509(cert)) {
    X509_up_ref(parsed);
    return X509Ptr(parsed);
  }
  // Reached when Der is no strict DER certificate, for example one with trailing bytes; the BIO
  // path then gets its chance or raises.
  return X509Ptr(GetX509(cert.Der));
}

std::string CertThumbprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha1(), md, &n) != 1) return {};
  return text::HexUpper(std::vector<unsigned char>(md, md + n));
}

}  // namespace kovrax::pki
