// Small OpenSSL helpers of the certificate code: DER parsing and thumbprints.
#pragma once
#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/SslOwners.h"
#include "platform/certstore/CertStore.h"

namespace kovrax::pki {

// Parses one DER certificate (PEM is not accepted), owned by the caller. Raises 1014 "BIO_new"
// when the memory stream cannot be made, 1011 when the bytes are no certificate. Never null.
X509* GetX509(const unsigned char* der, std::size_t len);
inline X509* GetX509(const std::vector<unsigned char>& der) { return GetX509(der.data(), der.size()); }
// The context's certificate, shared with the context that keeps it parsed; bytes that are no
// strict DER certificate go through GetX509, with its failures. Never null.
X509Ptr GetX509(const CertContext& cert);

// SHA-1 of the DER encoding as 40 uppercase hex digits; empty when it cannot be computed.
std::string CertThumbprint(X509* cert);

}  // namespace kovrax::pki
