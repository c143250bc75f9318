/*
 * Encodes an ESS signing-certificate-v2 value to DER, wraps the bytes in an ASN.1 string and adds
 * that string as a signed attribute of one CMS signer. It returns 0 at the first step that fails.
 */
#include "submission/my_CMS.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "base/SslOwners.h"

namespace kovrax {

int ossl_cms_add1_signing_cert_v2(CMS_SignerInfo* si, const ESS_SIGNING_CERT_V2* value) {
  if (si == nullptr || value == nullptr) return 0;
  int len = i2d_ESS_SIGNING_CERT_V2(value, nullptr);
  if (len <= 0) return 0;
  OpenSslBytesPtr buf(static_cast<unsigned char*>(OPENSSL_malloc(len)));
  if (!buf) return 0;
  unsigned char* p = buf.get();
  // A length that differs from the sizing pass means the encoding is incomplete.
  if (i2d_ESS_SIGNING_CERT_V2(value, &p) != len) return 0;
  Asn1StringPtr str(ASN1_STRING_new());
  if (!str || !ASN1_STRING_set(str.get(), buf.get(), len)) return 0;
  // The attribute copies the string; ours is freed either way.
  return CMS_signed_add1_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE, str.get(), -1) ? 1 : 0;
}

}  // namespace kovrax
